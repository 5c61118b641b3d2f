// Routing of index terms to shards: the MD5 digest of the term's UTF-8 bytes,
// read as an unsigned 128-bit big-endian number, modulo the shard count. Every
// writer, deleter and Term lookup of one term meets in the same shard.
#pragma once

#include <cstdint>
#include <string_view>

#include "index/md5.h"
#include "store/fault.h"

namespace tarnu_vec {

inline std::uint64_t shard_for_term(std::string_view term, std::uint64_t num_shards) {
  const Md5Digest digest = md5_digest(term);
  if (num_shards == 0) raise_fault(REMAINDER_BY_ZERO_FAULT);
  __extension__ using U128 = unsigned __int128;
  U128 value = 0;
  for (std::uint8_t byte : digest) value = (value << 8) | byte;
  return static_cast<std::uint64_t>(value % num_shards);
}

}  // namespace tarnu_vec
