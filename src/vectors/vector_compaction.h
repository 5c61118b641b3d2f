// Compaction: pages rebuilt from their live records, in order and under the
// same key; a page left with no live record is deleted.
#pragma once

#include <cstdint>
#include <vector>

#include "store/store.h"
#include "vectors/vector_shard_outcome.h"

namespace tarnu_vec {

struct ShardCompaction {
  std::uint64_t removed = 0;  // deleted records taken out of the shard's pages
  VectorShardOutcome outcome;
};
inline bool met_full_map(const ShardCompaction& compaction) { return met_full_map(compaction.outcome); }

// One write transaction per shard. The rewrites and deletes are applied after
// the walk, in ascending key order. A storage failure of the transaction,
// cursor, walk, puts or commit is a fault (failed deletes are not); a shard
// with a page that record_len does not fit (page_fits_records) reports a
// dimension mismatch and is left unchanged.
std::vector<ShardCompaction> compact_shard_pages(const Store& store, std::uint64_t record_len);

}  // namespace tarnu_vec
