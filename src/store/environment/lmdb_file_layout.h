// The layout of an LMDB 0.9 data file (data.mdb) on a 64-bit little-endian host,
// as far as a walk of its B-trees needs it. LMDB writes these structures in host
// order; the facts below were checked against LMDB's own definitions and against
// files that the lmdb package reads.
//
// Every page starts with a 16-byte header:
//
//   0         8       10       12       14       16
//   +---------+--------+--------+--------+--------+
//   | pgno    | pad    | flags  | lower  | upper  |  branch and leaf pages
//   +---------+--------+--------+--------+--------+
//   | pgno    | pad    | flags  | page count      |  first page of an overflow run
//   +---------+--------+--------+-----------------+
//
// A branch or leaf page then holds (lower - 16) / 2 node offsets, u16 each,
// counted from the start of the page. A node at such an offset:
//
//   0      2      4       6       8             8 + ksize
//   +------+------+-------+-------+-------------+---------------+
//   | lo   | hi   | flags | ksize | key         | data          |  leaf node
//   +------+------+-------+-------+-------------+---------------+
//   leaf:   data size = lo | hi << 16; flags say what the data is (F_*)
//   branch: child page = lo | hi << 16 | flags << 32, and no data
//
// Pages 0 and 1 are meta pages; the one with the larger txnid is current.
// After the page header:
//
//   16 magic u32 | 20 version u32 | 24 address u64 | 32 map size u64 |
//   40 free database (Database, 48) | 88 main database (Database, 48) |
//   136 last used page u64 | 144 txnid u64 | 152
//
//   Database: 0 pad u32 (the page size, in the free database of a meta) |
//   4 flags u16 | 6 depth u16 | 8 branch, 16 leaf, 24 overflow page counts u64 |
//   32 entries u64 | 40 root page u64 (NO_PAGE for an empty tree) | 48
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnu_vec::lmdb_file {

static_assert(std::endian::native == std::endian::little && sizeof(std::size_t) == 8,
              "this layout is LMDB's on 64-bit little-endian hosts");

inline constexpr std::size_t PAGE_HEADER_SIZE = 16;
inline constexpr std::size_t NODE_HEADER_SIZE = 8;
inline constexpr std::size_t DATABASE_SIZE = 48;
inline constexpr std::size_t META_SIZE = PAGE_HEADER_SIZE + 136;  // page header and meta fields
inline constexpr std::uint64_t NO_PAGE = ~std::uint64_t{0};
inline constexpr std::uint32_t META_MAGIC = 0xBEEFC0DE;
inline constexpr std::uint32_t DATA_VERSION = 1;  // a meta's version field
// The page sizes LMDB 0.9 can use: it makes the system's page size, within
// these bounds. A 65,536-byte page does not fit its 16-bit page offsets, and its
// first write to such a page fails an assertion.
inline constexpr std::uint32_t MIN_PAGE_SIZE = 512;
inline constexpr std::uint32_t MAX_PAGE_SIZE = 32768;

// Page flags.
inline constexpr std::uint16_t P_BRANCH = 0x01;
inline constexpr std::uint16_t P_LEAF = 0x02;
inline constexpr std::uint16_t P_OVERFLOW = 0x04;
inline constexpr std::uint16_t P_META = 0x08;
inline constexpr std::uint16_t P_DIRTY = 0x10;  // in memory only, but harmless if written
inline constexpr std::uint16_t P_LEAF2 = 0x20;  // leaf of fixed-size duplicates: no nodes
inline constexpr std::uint16_t P_SUBP = 0x40;   // sub-page inside a node, never a page of the file

// Leaf node flags.
inline constexpr std::uint16_t F_BIGDATA = 0x01;  // data is the number of an overflow run's first page
inline constexpr std::uint16_t F_SUBDATA = 0x02;  // data is a Database: a tree of its own
inline constexpr std::uint16_t F_DUPDATA = 0x04;  // duplicates: a sub-page, or with F_SUBDATA a tree

template <typename T>
T read_at(const unsigned char* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

struct PageHeader {
  std::uint64_t pgno;
  std::uint16_t flags;
  std::uint16_t lower;
  std::uint16_t upper;
  std::uint32_t overflow_pages;  // the same bytes as lower and upper
};
inline PageHeader read_page_header(const unsigned char* page) {
  return PageHeader{read_at<std::uint64_t>(page, 0), read_at<std::uint16_t>(page, 10),
                    read_at<std::uint16_t>(page, 12), read_at<std::uint16_t>(page, 14),
                    read_at<std::uint32_t>(page, 12)};
}

struct NodeHeader {
  std::uint16_t lo;
  std::uint16_t hi;
  std::uint16_t flags;
  std::uint16_t key_size;
  std::uint64_t data_size() const { return lo | std::uint64_t{hi} << 16; }
  std::uint64_t child_page() const { return lo | std::uint64_t{hi} << 16 | std::uint64_t{flags} << 32; }
};
inline NodeHeader read_node_header(const unsigned char* node) {
  return NodeHeader{read_at<std::uint16_t>(node, 0), read_at<std::uint16_t>(node, 2),
                    read_at<std::uint16_t>(node, 4), read_at<std::uint16_t>(node, 6)};
}

// The root page of a Database record.
inline std::uint64_t database_root(const unsigned char* database) { return read_at<std::uint64_t>(database, 40); }

// What LMDB's MDB_stat reports of a Database record.
struct DatabaseCounts {
  std::uint16_t depth;
  std::uint64_t branch_pages;
  std::uint64_t leaf_pages;
  std::uint64_t overflow_pages;
  std::uint64_t entries;
  bool operator==(const DatabaseCounts&) const = default;
};
inline DatabaseCounts read_database_counts(const unsigned char* database) {
  return DatabaseCounts{read_at<std::uint16_t>(database, 6), read_at<std::uint64_t>(database, 8),
                        read_at<std::uint64_t>(database, 16), read_at<std::uint64_t>(database, 24),
                        read_at<std::uint64_t>(database, 32)};
}

// Where a meta page holds its two Database records.
inline constexpr std::size_t META_FREE_DATABASE = 40;
inline constexpr std::size_t META_MAIN_DATABASE = META_FREE_DATABASE + DATABASE_SIZE;

struct Meta {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t page_size;
  std::uint64_t map_size;
  std::uint64_t free_root;
  std::uint64_t main_root;
  std::uint64_t last_page;
  std::uint64_t txnid;
};
// `page` holds at least META_SIZE bytes.
inline Meta read_meta(const unsigned char* page) {
  return Meta{read_at<std::uint32_t>(page, 16),              read_at<std::uint32_t>(page, 20),
              read_at<std::uint32_t>(page, META_FREE_DATABASE), read_at<std::uint64_t>(page, 32),
              database_root(page + META_FREE_DATABASE),
              database_root(page + META_MAIN_DATABASE),       read_at<std::uint64_t>(page, 136),
              read_at<std::uint64_t>(page, 144)};
}

// Pages an overflow run of `data_size` bytes takes: the header, then the data.
inline std::uint64_t overflow_run_pages(std::uint64_t data_size, std::uint64_t page_size) {
  return (PAGE_HEADER_SIZE - 1 + data_size) / page_size + 1;
}

}  // namespace tarnu_vec::lmdb_file
