// Routing of identifiers to shards: the magnitude of the identifier modulo the
// shard count. An identifier and its negation share a shard; the minimum value
// routes by 2^63. Index terms route by their digest instead (index/term_routing.h).
#pragma once

#include <cstdint>

#include "store/fault.h"

namespace tarnu_vec {

inline std::uint64_t shard_for_id(std::int64_t id, std::uint64_t num_shards) {
  if (num_shards == 0) raise_fault(REMAINDER_BY_ZERO_FAULT);
  const std::uint64_t magnitude = id < 0 ? 0 - static_cast<std::uint64_t>(id) : static_cast<std::uint64_t>(id);
  return magnitude % num_shards;
}

}  // namespace tarnu_vec
