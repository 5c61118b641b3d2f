// Deleting vector records by tombstone: TOMBSTONE_ID is written over the
// identifier of every matching record of every shard (identifiers are not
// routed), in place; the vector bytes stay until compaction.
#pragma once

#include <cstdint>
#include <vector>

#include "index/id_set.h"
#include "store/store.h"
#include "vectors/vector_shard_outcome.h"

namespace tarnu_vec {

// One write transaction per shard. The changed pages are put back after the
// walk, in ascending key order. A storage failure of the transaction, cursor,
// walk, puts or commit is a fault; a shard with a page that record_len does
// not fit (page_fits_records) reports a dimension mismatch and is left unchanged.
std::vector<VectorShardOutcome> tombstone_shard_vectors(const Store& store, const IdSet& ids,
                                                        std::uint64_t record_len);

}  // namespace tarnu_vec
