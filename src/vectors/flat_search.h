// Exhaustive similarity search over every shard's vector pages.
//
// Each shard is read in one read transaction, on the thread of its task; the
// task walks the shard's pages and hands runs of them to a nested parallel
// loop that scores them (the scoring threads only read the map, they make no
// LMDB call). Each part keeps only the candidates for the k best.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/id_set.h"
#include "store/store.h"
#include "vectors/search_hits.h"
#include "vectors/vector_shard_outcome.h"

namespace tarnu_vec {

// Which identifiers a search takes.
struct SearchFilter {
  enum class Mode { Everything, OnlyIds, AllButIds };
  Mode mode = Mode::Everything;
  const IdSet* ids = nullptr;  // read by every task at once; not owned

  // A filter result as a filter: a negated result with no ids takes everything.
  static SearchFilter from_result(const IdSet& ids, bool negated) {
    if (negated) return ids.empty() ? SearchFilter{} : SearchFilter{Mode::AllButIds, &ids};
    return SearchFilter{Mode::OnlyIds, &ids};
  }
};

struct FlatSearch {
  const float* query = nullptr;  // dim floats
  std::size_t dim = 0;
  std::uint64_t record_len = 0;  // 8 + 4 x dim
  SearchFilter filter;
  std::uint64_t k = 0;
};

struct FlatSearchResult {
  HitCandidates hits;                         // of every shard that was read whole
  std::vector<VectorShardOutcome> outcomes;  // per shard
};

FlatSearchResult search_shards(const Store& store, const FlatSearch& search);

}  // namespace tarnu_vec
