// Reading a shard's data file with pread, beside LMDB and never through its map.
#pragma once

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

// The open's refusal of the data file of the shard directory `path`:
// "<path>/data.mdb is damaged: <why>".
StoreError damaged_data_file(const std::string& path, const std::string& why);

}  // namespace tarnu_vec
