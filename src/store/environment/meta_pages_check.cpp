#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "store/environment/open_checks.h"
#include "store/environment/data_file_reads.h"
#include "store/environment/file_descriptor.h"
#include "store/environment/lmdb_file_layout.h"
#include "store/environment/regular_file.h"

namespace tarnu_vec {
namespace {

using namespace lmdb_file;

// A meta page that another process writes is whole again within these pauses.
constexpr std::array<std::chrono::milliseconds, 3> FAULT_REREAD_PAUSES{std::chrono::milliseconds(1),
                                                                       std::chrono::milliseconds(10),
                                                                       std::chrono::milliseconds(100)};

// Far more transactions than any store commits (a million a second for 140,000 years).
constexpr std::uint64_t MAX_TRANSACTION_ID = std::uint64_t{1} << 62;

// What in a meta page would stop mdb_env_open with a signal rather than an
// error, or nothing. LMDB reads the second meta at the first one's page size,
// takes the page size of the newer one, divides by it and maps both pages; a
// tree rooted at a meta page fails an assertion. Only fields that no commit of
// another process changes, or whose every value a commit may write passes, are
// judged, so that a meta read while being written is never held against a file.
std::optional<std::string> meta_fault(const Meta& meta, std::uint32_t first_page_size) {
  const std::uint32_t page_size = meta.page_size;
  if (page_size != first_page_size) {
    return "its meta pages give the page sizes " + std::to_string(first_page_size) + " and " +
           std::to_string(page_size);
  }
  if (page_size < MIN_PAGE_SIZE || page_size > MAX_PAGE_SIZE || (page_size & (page_size - 1)) != 0) {
    return "its page size " + std::to_string(page_size) + " is not a power of two from " +
           std::to_string(MIN_PAGE_SIZE) + " to " + std::to_string(MAX_PAGE_SIZE);
  }
  for (const std::uint64_t root : {meta.free_root, meta.main_root}) {
    if (root != NO_PAGE && root < 2) return "a tree's root is meta page " + std::to_string(root);
  }
  // Near 2^64 the next transaction ids wrap into the readers' "no snapshot"
  // mark, and LMDB reuses pages that are still in use.
  if (meta.txnid >= MAX_TRANSACTION_ID) return "its transaction id " + std::to_string(meta.txnid) + " is past any count";
  return std::nullopt;
}

// Both meta pages as LMDB 0.9 reads them before it opens a file, or nothing
// where LMDB itself stops: page 0 at offset 0, page 1 at the page size that
// page 0 gives, each taken only whole and with the meta flag, LMDB's magic and
// its data version, checked in that order. A file too short for either LMDB
// refuses (MDB_INVALID; an empty one it makes new), and so it does each page
// that fails a check (MDB_INVALID, MDB_VERSION_MISMATCH), or an error of a read.
std::optional<MetaPages> metas_lmdb_accepts(int fd) {
  MetaPages metas;
  std::uint64_t offset = 0;
  for (auto& meta : metas) {
    // LMDB keeps the offset in an int: past INT_MAX its read fails (EINVAL).
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    std::size_t got = 0;
    if (read_bytes(fd, meta.data(), META_SIZE, offset, &got) != 0 || got != META_SIZE) return std::nullopt;
    if ((read_page_header(meta.data()).flags & P_META) != P_META) return std::nullopt;
    const Meta fields = read_meta(meta.data());
    if (fields.magic != META_MAGIC || fields.version != DATA_VERSION) return std::nullopt;
    offset = fields.page_size;  // of page 0, where page 1 is read
  }
  return metas;
}

// The fault of a pair of meta pages that LMDB accepts, or nothing.
std::optional<std::string> metas_fault(const MetaPages& metas) {
  const Meta first = read_meta(metas[0].data()), second = read_meta(metas[1].data());
  if (std::optional<std::string> fault = meta_fault(first, first.page_size)) return fault;
  return meta_fault(second, first.page_size);
}

}  // namespace

// The pages are judged by themselves, never against a size read apart from
// them: another process may be writing a new file's meta pages meanwhile (LMDB
// makes them before this process's mdb_env_open can take the lock file). LMDB
// reads only the first META_SIZE bytes of each, so a file that ends inside the
// second page is LMDB's to open. A fault is held against the file only when
// reads some time apart agree, as a page being written may be read half new.
void check_meta_pages_before_open(const std::string& path) {
  const FileDescriptor file = open_regular_file(path + "/data.mdb", O_RDONLY);
  if (file.get() < 0) return;  // none yet, or LMDB's to report
  std::optional<MetaPages> metas = metas_lmdb_accepts(file.get());
  if (!metas) return;  // LMDB's to refuse, or a new file
  std::optional<std::string> fault = metas_fault(*metas);
  for (const auto pause : FAULT_REREAD_PAUSES) {
    if (!fault) return;
    std::this_thread::sleep_for(pause);
    const std::optional<MetaPages> again = metas_lmdb_accepts(file.get());
    if (!again || *again != *metas) return;  // changing: written by another process
  }
  throw damaged_data_file(path, *fault);
}

}  // namespace tarnu_vec
