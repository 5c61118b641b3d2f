// Reading a shard's data file with pread, beside LMDB and never through its map.
#pragma once

#include <lmdb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "store/environment/lmdb_file_layout.h"
#include "store/store_error.h"

namespace tarnu_vec {

// Reads up to `size` bytes at `offset`; fewer only at the file's end. 0 or an errno.
int read_bytes(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset, std::size_t* got);

// Both meta pages of the data file open as `fd`, as the file holds them, or
// nothing when they cannot be read.
using MetaPages = std::array<std::array<unsigned char, lmdb_file::META_SIZE>, 2>;
std::optional<MetaPages> read_metas(int fd, std::uint32_t page_size);

// The meta page that the data file open as `fd` holds for the committed
// snapshot `txnid`, when it is that snapshot's and records the main database
// as a transaction of it holds it (`main`, from mdb_stat): LMDB copied it when
// the transaction began, but a later commit may have overwritten it since, and
// a file copied over the open one brings meta pages of its own. Nothing when
// the page says otherwise or cannot be read.
inline lmdb_file::DatabaseCounts database_counts(const MDB_stat& stat) {
  return {static_cast<std::uint16_t>(stat.ms_depth), stat.ms_branch_pages, stat.ms_leaf_pages, stat.ms_overflow_pages,
          stat.ms_entries};
}
using MetaPage = std::array<unsigned char, lmdb_file::META_SIZE>;
std::optional<MetaPage> read_snapshot_meta(int fd, std::uint32_t page_size, std::uint64_t txnid,
                                           const lmdb_file::DatabaseCounts& main);

// The open's refusal of the data file of the shard directory `path`:
// "<path>/data.mdb is damaged: <why>".
StoreError damaged_data_file(const std::string& path, const std::string& why);

}  // namespace tarnu_vec
