#include "store/environment/map_place.h"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "store/environment/data_file_reads.h"
#include "store/environment/lmdb_file_layout.h"

namespace tarnu_vec {
namespace {

using namespace lmdb_file;

constexpr unsigned MAX_PATH_PAGES = 32;  // LMDB's cursor stack: the root and 31 levels below it

// Where the main tree's first key lies, as MDB_FIRST finds it.
struct FirstKey {
  std::uint64_t page;
  std::uint16_t node;  // the offset of its node in the page
  unsigned char node_header[NODE_HEADER_SIZE];
};

// The path of mdb_page_search with MDB_PS_FIRST: from the root, the first
// child of every branch (a page whose branch flag is set), down to a leaf. Each
// page must lie below the snapshot's next page (else LMDB answers
// MDB_PAGE_NOTFOUND) and in the file; a branch must have two keys at least and
// the first node must fit its page, or LMDB would fail an assertion or read
// past the page. Nothing when the path is not one to follow.
std::optional<FirstKey> find_first_key(int fd, std::uint32_t page_size, const Meta& meta) {
  std::vector<unsigned char> page(page_size);
  std::uint64_t number = meta.main_root;
  if (number < 2) return std::nullopt;  // LMDB asserts a root past the meta pages
  for (unsigned depth = 0; depth < MAX_PATH_PAGES; ++depth) {
    std::uint64_t at = 0;
    std::size_t got = 0;
    if (number > meta.last_page || __builtin_mul_overflow(number, page_size, &at) ||
        read_bytes(fd, page.data(), page_size, at, &got) != 0 || got != page_size) {
      return std::nullopt;
    }
    const PageHeader header = read_page_header(page.data());
    if (header.lower < PAGE_HEADER_SIZE || header.lower > page_size) return std::nullopt;
    const std::size_t keys = (header.lower - PAGE_HEADER_SIZE) / 2;
    const bool branch = header.flags & P_BRANCH;
    if (keys < (branch ? 2u : 1u)) return std::nullopt;
    const std::uint16_t offset = read_at<std::uint16_t>(page.data(), PAGE_HEADER_SIZE);
    if (offset + NODE_HEADER_SIZE > page_size) return std::nullopt;
    const NodeHeader node = read_node_header(page.data() + offset);
    if (branch) {
      number = node.child_page();
      continue;
    }
    // A leaf of fixed-size keys has no nodes, and a node of duplicates sends
    // LMDB to a cursor that the main database does not have.
    if (!(header.flags & P_LEAF) || (header.flags & P_LEAF2) || (node.flags & F_DUPDATA)) return std::nullopt;
    FirstKey first{number, offset, {}};
    std::memcpy(first.node_header, page.data() + offset, NODE_HEADER_SIZE);
    return first;
  }
  return std::nullopt;
}

std::uintptr_t system_page_size() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

MapPlace find_map_place(MDB_txn* txn, MDB_dbi dbi, int fd, std::uint32_t page_size) {
  MDB_stat stat;
  if (mdb_stat(txn, dbi, &stat) != MDB_SUCCESS) return {MapPlace::Kind::Unfollowable};
  const std::uint64_t snapshot = mdb_txn_id(txn);
  const std::optional<MetaPage> meta_page = read_snapshot_meta(fd, page_size, snapshot, database_counts(stat));
  if (!meta_page) return {MapPlace::Kind::Overwritten};
  const Meta meta = read_meta(meta_page->data());
  if (meta.main_root == NO_PAGE) return {MapPlace::Kind::EmptyTree};
  // The snapshot's pages stay as they are while txn lives; its meta page, read
  // again, shows that the path was not read from one half written.
  const std::optional<FirstKey> first = find_first_key(fd, page_size, meta);
  if (read_snapshot_meta(fd, page_size, snapshot, database_counts(stat)) != meta_page) {
    return {MapPlace::Kind::Overwritten};
  }
  if (!first) return {MapPlace::Kind::Unfollowable};
  // LMDB itself, not through the checked Cursor, which is what asks for the place.
  MDB_cursor* cursor = nullptr;
  if (mdb_cursor_open(txn, dbi, &cursor) != MDB_SUCCESS) return {MapPlace::Kind::Unfollowable};
  MDB_val key{};
  const int rc = mdb_cursor_get(cursor, &key, nullptr, MDB_FIRST);  // no data: LMDB reads only the node
  mdb_cursor_close(cursor);
  if (rc != MDB_SUCCESS) return {MapPlace::Kind::Unfollowable};
  const auto at = reinterpret_cast<std::uintptr_t>(key.mv_data);
  const std::uint64_t offset = first->page * page_size + first->node + NODE_HEADER_SIZE;
  if (at < offset) return {MapPlace::Kind::Unfollowable};
  const std::uintptr_t start = at - offset;
  // A map begins on a page of the system, and the node LMDB read is the one
  // read from the file.
  if (start % system_page_size() != 0 ||
      std::memcmp(static_cast<const unsigned char*>(key.mv_data) - NODE_HEADER_SIZE, first->node_header,
                  NODE_HEADER_SIZE) != 0) {
    return {MapPlace::Kind::Unfollowable};
  }
  return {MapPlace::Kind::Found, start};
}

}  // namespace tarnu_vec
