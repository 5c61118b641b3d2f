// ShardBatch: the items of one call that belong to one shard.
//
// A routing method makes exactly num_shards batches, empty ones included, and
// appends each item to its shard's batch in input order; the position of a
// batch in the list is its shard index.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnu_vec {

template <class Item>
using ShardBatches = std::vector<std::vector<Item>>;

template <class Item>
ShardBatches<Item> make_shard_batches(std::uint64_t num_shards) {
  return ShardBatches<Item>(num_shards);
}

}  // namespace tarnu_vec
