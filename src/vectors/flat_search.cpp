#include "vectors/flat_search.h"

#include <algorithm>
#include <string_view>

#include "store/keys.h"
#include "store/environment/lmdb_handles.h"
#include "store/pool/parallel_loop.h"
#include "vectors/ieee_float_mode.h"
#include "vectors/score_kernel.h"
#include "vectors/vector_pages.h"

namespace tarnu_vec {
namespace {

// Page views a shard task gathers before it has them scored, bounding its memory.
constexpr std::size_t PAGES_PER_ROUND = 4096;
// About this many page bytes make one scoring task.
constexpr std::uint64_t BYTES_PER_SCORING_TASK = std::uint64_t{1} << 20;
// Records scored by one kernel call: a full page.
constexpr std::size_t SCORING_BLOCK = RECORDS_PER_PAGE;

using Mode = SearchFilter::Mode;

template <Mode M>
inline bool passes_filter(const SearchFilter& filter, std::int64_t id) {
  if constexpr (M == Mode::Everything) {
    return true;
  } else if constexpr (M == Mode::OnlyIds) {
    return filter.ids->contains(id);
  } else {
    return !filter.ids->contains(id);
  }
}

// Scores the records of one page that pass the filter and are not deleted, in
// blocks of SCORING_BLOCK (a checked page holds at most one block).
// `next_page` is the page scored after this one (or empty): its first records
// are fetched into the cache while this page's last are scored.
template <Mode M>
void score_page(const FlatSearch& search, const ScoreKernel& kernel, std::string_view page,
                std::string_view next_page, HitCandidates& hits) {
  const std::size_t record_len = static_cast<std::size_t>(search.record_len);
  const std::size_t count = page.size() / record_len;
  float scores[SCORING_BLOCK];
  for (std::size_t begin = 0; begin < count; begin += SCORING_BLOCK) {
    const std::size_t size = std::min(SCORING_BLOCK, count - begin);
    const char* const records = page.data() + begin * record_len;
    if constexpr (M == Mode::Everything) {
      // Every record is scored straight from the page; a deleted record's
      // score is dropped afterwards.
      const std::size_t next = begin + size;
      StridedRun following{nullptr, 0};
      if (next < count) {
        following = StridedRun{records + size * record_len + 8, std::min(SCORING_BLOCK, count - next)};
      } else if (!next_page.empty()) {
        following = StridedRun{next_page.data() + 8, next_page.size() / record_len};
      }
      kernel.strided(search.query, search.dim, record_len, StridedRun{records + 8, size}, following, scores);
      // Most scores fall below the k-th best so far: their ids are not read.
      for (std::size_t i = 0; i < size; ++i) {
        if (hits.beaten(scores[i])) continue;
        const std::int64_t id = read_id_le(records + i * record_len);
        if (id != TOMBSTONE_ID) hits.add(scores[i], id);
      }
    } else {
      const char* vectors[SCORING_BLOCK];
      std::int64_t ids[SCORING_BLOCK];
      std::size_t picked = 0;
      for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t id = read_id_le(records + i * record_len);
        if (id == TOMBSTONE_ID || !passes_filter<M>(search.filter, id)) continue;
        vectors[picked] = records + i * record_len + 8;
        ids[picked++] = id;
      }
      kernel.pointed(search.query, search.dim, vectors, picked, scores);
      for (std::size_t i = 0; i < picked; ++i) hits.add(scores[i], ids[i]);
    }
  }
}

template <Mode M>
void score_pages(const FlatSearch& search, const std::vector<std::string_view>& pages, HitCandidates& hits) {
  const ScoreKernel& kernel = score_kernel().kernel;
  const std::uint64_t full_page = RECORDS_PER_PAGE * search.record_len;
  const std::size_t pages_per_task =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, BYTES_PER_SCORING_TASK / full_page));
  auto score_run = [&](std::size_t begin, std::size_t end, HitCandidates& into) {
    for (std::size_t p = begin; p < end; ++p) {
      score_page<M>(search, kernel, pages[p], p + 1 < end ? pages[p + 1] : std::string_view(), into);
    }
  };
  const std::size_t tasks = (pages.size() + pages_per_task - 1) / pages_per_task;
  if (tasks <= 1) {  // one task's worth: scored here, straight into the shard's candidates
    score_run(0, pages.size(), hits);
    return;
  }
  std::vector<HitCandidates> parts = parallel_map<HitCandidates>(tasks, [&](std::size_t task) {
    const IeeeFloatMode ieee_mode;
    HitCandidates part(search.k);
    score_run(task * pages_per_task, std::min(pages.size(), (task + 1) * pages_per_task), part);
    return part;
  });
  for (HitCandidates& part : parts) hits.merge(std::move(part));
}

void score_pages_filtered(const FlatSearch& search, const std::vector<std::string_view>& pages,
                          HitCandidates& hits) {
  switch (search.filter.mode) {
    case Mode::Everything: return score_pages<Mode::Everything>(search, pages, hits);
    case Mode::OnlyIds: return score_pages<Mode::OnlyIds>(search, pages, hits);
    case Mode::AllButIds: return score_pages<Mode::AllButIds>(search, pages, hits);
  }
}

VectorShardOutcome scan_shard_vectors(const Store& store, std::uint64_t shard, const FlatSearch& search,
                                      HitCandidates& hits) {
  Transaction txn;
  if (const int rc = txn.begin(store.env(shard), MDB_RDONLY); rc != MDB_SUCCESS) return storage_failure(rc);
  Cursor cursor;
  if (const int rc = cursor.open(txn, store.dbi(shard)); rc != MDB_SUCCESS) return storage_failure(rc);
  std::vector<std::string_view> pages;  // into the map: valid while txn lives
  bool mismatch = false;
  const int rc = walk_vector_pages(cursor, [&](std::string_view, std::string_view value) {
    if (!page_fits_records(value.size(), search.record_len)) {
      mismatch = true;
      return false;
    }
    pages.push_back(value);
    if (pages.size() == PAGES_PER_ROUND) {
      score_pages_filtered(search, pages, hits);
      pages.clear();
    }
    return true;
  });
  if (mismatch) return dimension_mismatch();
  if (rc != MDB_SUCCESS) return storage_failure(rc);
  score_pages_filtered(search, pages, hits);
  return {};
}

struct ShardScan {
  HitCandidates hits;
  VectorShardOutcome outcome;
};

}  // namespace

FlatSearchResult search_shards(const Store& store, const FlatSearch& search) {
  std::vector<ShardScan> scans = parallel_map<ShardScan>(store.num_shards, [&](std::size_t shard) {
    const IeeeFloatMode ieee_mode;  // the task also orders scores, merging its parts
    ShardScan scan{HitCandidates(search.k), {}};
    scan.outcome = scan_shard_vectors(store, shard, search, scan.hits);
    return scan;
  });
  FlatSearchResult result{HitCandidates(search.k), {}};
  result.outcomes.reserve(scans.size());
  for (ShardScan& scan : scans) {
    result.outcomes.push_back(scan.outcome);
    if (!scan.outcome.failed()) result.hits.merge(std::move(scan.hits));
  }
  return result;
}

}  // namespace tarnu_vec
