/*
 * Finds which of this process's mappings holds an address by reading /proc/self/maps, and, for a
 * shared file mapping, where the file's byte 0 lies or would lie. find_mapping_at reads the list
 * in 4096-byte chunks and keeps up to 128 bytes of each line's start. It hands each whole line to
 * parse_mapping_line, which takes its start, end, shared flag and file offset. Lines come in
 * address order, so reading stops at the first line that reaches the address.
 */
#include "store/environment/process_mappings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "store/environment/file_descriptor.h"

namespace tarnu_vec {
namespace {

using Kind = MappingAtAddress::Kind;

struct MappingLine {
  std::uintptr_t start;
  std::uintptr_t end;
  bool shared;
  std::uintptr_t offset;
};

// "start-end perms offset ...", the numbers in hex.
std::optional<MappingLine> parse_mapping_line(std::string_view line) {
  MappingLine mapping{};
  const char* at = line.data();
  const char* const end = line.data() + line.size();
  auto hex = [&](std::uintptr_t* value, char after) {
    const auto [next, error] = std::from_chars(at, end, *value, 16);
    if (error != std::errc() || next == end || *next != after) return false;
    at = next + 1;
    return true;
  };
  if (!hex(&mapping.start, '-') || !hex(&mapping.end, ' ')) return std::nullopt;
  // The permissions field is four characters and a space; its fourth is 's' for a shared mapping.
  if (end - at < 5 || at[4] != ' ') return std::nullopt;  // "r--s "
  mapping.shared = at[3] == 's';
  at += 5;
  if (!hex(&mapping.offset, ' ')) return std::nullopt;
  return mapping;
}

}  // namespace

MappingAtAddress find_mapping_at(std::uintptr_t address) {
  const FileDescriptor maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (maps.get() < 0) {
    const bool absent = errno == ENOENT || errno == EACCES || errno == EPERM;
    return {absent ? Kind::Unavailable : Kind::Unreadable};
  }
  char chunk[4096];
  char head[128];  // a line's start: its fields before the path
  std::size_t head_size = 0;
  for (;;) {
    const ssize_t got = ::read(maps.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {Kind::Unreadable};
    if (got == 0) return {Kind::Other};
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] != '\n') {
        // Bytes past the 128th belong to the path, which is not needed; the numeric fields end
        // well before that.
        if (head_size < sizeof head) head[head_size++] = chunk[i];
        continue;
      }
      const std::optional<MappingLine> mapping = parse_mapping_line(std::string_view(head, head_size));
      head_size = 0;
      if (!mapping) return {Kind::Unreadable};
      if (address < mapping->start) return {Kind::Other};  // in address order: no later line holds it
      if (address < mapping->end) {
        // An offset past the start would put byte 0 below address zero. For example, start
        // 0x7f0000002000 with offset 0x1000 gives a file_start of 0x7f0000001000.
        if (!mapping->shared || mapping->offset > mapping->start) return {Kind::Other};
        return {Kind::SharedFile, mapping->start - mapping->offset};
      }
    }
  }
}

}  // namespace tarnu_vec
