// Index entries on native values: routing to shards by term and the per-shard
// writers. None of this touches Python; the writers run with the lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/shard_batch.h"
#include "store/store.h"

namespace tarnu_vec {

struct IndexEntry {
  std::string term;  // UTF-8 bytes
  std::int64_t id;
};

// The position of the first entry whose term is too long to be stored.
std::optional<std::size_t> first_overlong_term(const std::vector<IndexEntry>& entries);

// Routes each entry by its term and turns its term buffer into its IndexKey.
// Entries whose term is too long to be stored are routed and then left out (a
// delete of them has nothing to remove). Faults when the store has no shards.
ShardBatches<std::string> route_index_entries(std::vector<IndexEntry> entries, std::uint64_t num_shards);

// Each shard's keys are sorted and written in one write transaction; a key
// already stored is kept unchanged. Returns each shard's LMDB result: 0 when
// committed, else the first failure, after which that shard's transaction was
// aborted.
std::vector<int> insert_index_entries(const Store& store, ShardBatches<std::string> batches);

// As above, deleting; a key that is not stored is no failure.
std::vector<int> delete_index_keys(const Store& store, ShardBatches<std::string> batches);

}  // namespace tarnu_vec
