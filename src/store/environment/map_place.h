// Where LMDB maps a data file in this process, worked out from a key it hands
// back and the pages the file holds: no descriptor of its own, no /proc.
#pragma once

#include <lmdb.h>

#include <cstdint>

namespace tarnu_vec {

struct MapPlace {
  enum class Kind {
    Found,      // `start` is where the map holds the file's byte 0
    EmptyTree,     // the snapshot's main tree holds no key to go by
    Overwritten,   // the file no longer holds the snapshot's meta page: a later commit wrote over it
    Unfollowable,  // LMDB's path to the first key cannot be followed, or is not the one the file shows
  };
  Kind kind;
  std::uintptr_t start = 0;
};

// From the read-only transaction `txn` on `dbi`, the main database of the data
// file open as `fd`, of `page_size`-byte pages. The path from the main tree's
// root to its first key is read from the file with pread and checked to be one
// that LMDB follows without reading past a page or failing an assertion; only
// then is LMDB asked for that key (MDB_FIRST), which lies at a known offset of
// a known page of the map.
MapPlace find_map_place(MDB_txn* txn, MDB_dbi dbi, int fd, std::uint32_t page_size);

}  // namespace tarnu_vec
