// What a vector task reports about its shard when it could not do its work.
//
// Tasks return these instead of throwing, so the caller can raise the failure
// of the lowest-numbered shard after the loop, with the interpreter lock held.
#pragma once

#include <lmdb.h>

#include <vector>

namespace tarnu_vec {

struct VectorShardOutcome {
  int lmdb_code = MDB_SUCCESS;      // a storage failure: the shard's work was dropped
  bool dimension_mismatch = false;  // a page cannot have been written at the call's dimension
  bool failed() const { return lmdb_code != MDB_SUCCESS || dimension_mismatch; }
};

inline VectorShardOutcome storage_failure(int code) { return {code, false}; }
inline bool met_full_map(const VectorShardOutcome& outcome) { return outcome.lmdb_code == MDB_MAP_FULL; }
inline VectorShardOutcome dimension_mismatch() { return {MDB_SUCCESS, true}; }

// The outcome of the lowest-numbered shard that failed, or a success.
inline VectorShardOutcome first_failure(const std::vector<VectorShardOutcome>& outcomes) {
  for (const VectorShardOutcome& outcome : outcomes) {
    if (outcome.failed()) return outcome;
  }
  return {};
}

}  // namespace tarnu_vec
