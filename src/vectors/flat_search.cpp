#include "vectors/flat_search.h"

#include <algorithm>
#include <atomic>
#include <span>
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

// How a filtered run of pages is scored. Test first: every record is tested
// and only those that pass are scored. Score first: every record is scored,
// as without a filter, and only the few whose score could be among the k best
// are tested.
enum class FilterOrder { TestFirst, ScoreFirst };

// Testing a record against the filter costs about as much as scoring this
// many of its floats (measured at 128 to 1536 dimensions, sets of 10k to 1M).
constexpr std::size_t TEST_COST_IN_FLOATS = 104;
// Records of a run tested to tell what share of it the filter passes.
constexpr std::size_t SAMPLED_RECORDS = 16;

bool passes(Mode mode, bool held) { return held == (mode == Mode::OnlyIds); }

// Score first pays when the records that fail the filter cost less to score
// than all the records cost to test: when fewer than TEST_COST_IN_FLOATS / dim
// of them fail, judged from records spread evenly over the run.
FilterOrder choose_filter_order(const FlatSearch& search, const std::string_view* pages, std::size_t page_count) {
  const std::size_t record_len = static_cast<std::size_t>(search.record_len);
  std::size_t records = 0;
  for (std::size_t p = 0; p < page_count; ++p) records += pages[p].size() / record_len;
  if (records == 0) return FilterOrder::TestFirst;
  const std::size_t taken = std::min(records, SAMPLED_RECORDS);
  std::int64_t sample[SAMPLED_RECORDS];
  std::size_t page = 0, page_first = 0;  // the record number of the page's first record
  for (std::size_t j = 0; j < taken; ++j) {
    const std::size_t record = j * records / taken;
    while (record >= page_first + pages[page].size() / record_len) page_first += pages[page++].size() / record_len;
    sample[j] = read_id_le(pages[page].data() + (record - page_first) * record_len);
  }
  bool held[SAMPLED_RECORDS];
  search.filter.ids->contains_each(std::span<const std::int64_t>(sample, taken), held);
  std::size_t failing = 0;
  for (std::size_t j = 0; j < taken; ++j) failing += !passes(search.filter.mode, held[j]);
  return failing * search.dim <= taken * TEST_COST_IN_FLOATS ? FilterOrder::ScoreFirst : FilterOrder::TestFirst;
}

// Hits whose filter test waits until their slots in the filter's set are in
// the cache: a lookup in a large set misses it, and the tests of one block
// are few, too few to overlap their misses.
class DeferredTests {
 public:
  void defer(const SearchFilter& filter, float score, std::int64_t id) {
    filter.ids->fetch_slot(id);
    waiting_.push_back(SearchHit{score, id});
  }
  // Adds the waiting hits that pass the filter.
  void resolve(const SearchFilter& filter, HitCandidates& hits) {
    for (const SearchHit& hit : waiting_) {
      if (passes(filter.mode, filter.ids->contains(hit.id))) hits.add(hit.score, hit.id);
    }
    waiting_.clear();
  }

 private:
  std::vector<SearchHit> waiting_;
};

// Scores the records of one page that pass the filter and are not deleted, in
// blocks of SCORING_BLOCK (a checked page holds at most one block).
// `next_page` is the page scored after this one (or empty): its first records
// are fetched into the cache while this page's last are scored.
template <Mode M>
void score_page(const FlatSearch& search, const ScoreKernel& kernel, FilterOrder order, std::string_view page,
                std::string_view next_page, DeferredTests& deferred, HitCandidates& hits) {
  const std::size_t record_len = static_cast<std::size_t>(search.record_len);
  const std::size_t count = page.size() / record_len;
  float scores[SCORING_BLOCK];
  for (std::size_t begin = 0; begin < count; begin += SCORING_BLOCK) {
    const std::size_t size = std::min(SCORING_BLOCK, count - begin);
    const char* const records = page.data() + begin * record_len;
    // Straight from the page, with what is scored next fetched meanwhile: the
    // rest of this page, or the next page.
    auto score_block_strided = [&] {
      const std::size_t next = begin + size;
      StridedRun following{nullptr, 0};
      if (next < count) {
        following = StridedRun{records + size * record_len + 8, std::min(SCORING_BLOCK, count - next)};
      } else if (!next_page.empty()) {
        following = StridedRun{next_page.data() + 8, next_page.size() / record_len};
      }
      kernel.strided(search.query, search.dim, record_len, StridedRun{records + 8, size}, following, scores);
    };
    if constexpr (M == Mode::Everything) {
      // A deleted record's score is dropped afterwards.
      score_block_strided();
      // Most scores fall below the k-th best so far: their ids are not read.
      for (std::size_t i = 0; i < size; ++i) {
        if (hits.beaten(scores[i])) continue;
        const std::int64_t id = read_id_le(records + i * record_len);
        if (id != TOMBSTONE_ID) hits.add(scores[i], id);
      }
    } else if (order == FilterOrder::ScoreFirst) {
      score_block_strided();
      // The records whose scores the k-th best so far does not beat are
      // tested after the next block is scored, their slots fetched meanwhile.
      deferred.resolve(search.filter, hits);
      for (std::size_t i = 0; i < size; ++i) {
        if (hits.beaten(scores[i])) continue;
        const std::int64_t id = read_id_le(records + i * record_len);
        if (id != TOMBSTONE_ID) deferred.defer(search.filter, scores[i], id);
      }
    } else {
      // Every record tested, their slots fetched many at once.
      std::int64_t block_ids[SCORING_BLOCK];
      for (std::size_t i = 0; i < size; ++i) block_ids[i] = read_id_le(records + i * record_len);
      bool held[SCORING_BLOCK];
      search.filter.ids->contains_each(std::span<const std::int64_t>(block_ids, size), held);
      const char* vectors[SCORING_BLOCK];
      std::int64_t ids[SCORING_BLOCK];
      std::size_t picked = 0;
      for (std::size_t i = 0; i < size; ++i) {
        if (block_ids[i] == TOMBSTONE_ID || !passes(M, held[i])) continue;
        vectors[picked] = records + i * record_len + 8;
        ids[picked++] = block_ids[i];
      }
      kernel.pointed(search.query, search.dim, vectors, picked, scores);
      for (std::size_t i = 0; i < picked; ++i) hits.add(scores[i], ids[i]);
    }
  }
}

// The highest k-th best score that a part of one round of a shard's scan has
// kept so far. The parts run at once; each starts with no hits of its own,
// and without it would test and keep many hits that the others' k best beat.
class SharedFloor {
 public:
  explicit SharedFloor(float start) : best_(start) {}
  // Offers the part's floor and raises it to the best offered.
  void share(HitCandidates& part) {
    const float mine = part.floor();
    float best = best_.load(std::memory_order_relaxed);
    while (mine > best && !best_.compare_exchange_weak(best, mine, std::memory_order_relaxed)) {
    }
    part.raise_floor(best);
  }
  float best() const { return best_.load(std::memory_order_relaxed); }

 private:
  std::atomic<float> best_;
};

template <Mode M>
void score_pages(const FlatSearch& search, const std::vector<std::string_view>& pages, HitCandidates& hits) {
  const ScoreKernel& kernel = score_kernel().kernel;
  const std::uint64_t full_page = RECORDS_PER_PAGE * search.record_len;
  const std::size_t pages_per_task =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, BYTES_PER_SCORING_TASK / full_page));
  auto score_run = [&](std::size_t begin, std::size_t end, HitCandidates& into, SharedFloor* shared) {
    FilterOrder order = FilterOrder::TestFirst;
    if constexpr (M != Mode::Everything) order = choose_filter_order(search, pages.data() + begin, end - begin);
    DeferredTests deferred;
    for (std::size_t p = begin; p < end; ++p) {
      if (shared != nullptr) shared->share(into);
      score_page<M>(search, kernel, order, pages[p], p + 1 < end ? pages[p + 1] : std::string_view(), deferred,
                    into);
    }
    deferred.resolve(search.filter, into);
    if (shared != nullptr) shared->share(into);
  };
  const std::size_t tasks = (pages.size() + pages_per_task - 1) / pages_per_task;
  if (tasks <= 1) {  // one task's worth: scored here, straight into the shard's candidates
    score_run(0, pages.size(), hits, nullptr);
    return;
  }
  // Every part is merged into the shard's candidates: their floors bound each other's.
  SharedFloor shared(hits.floor());
  std::vector<HitCandidates> parts = parallel_map<HitCandidates>(tasks, [&](std::size_t task) {
    const IeeeFloatMode ieee_mode;
    HitCandidates part(search.k);
    score_run(task * pages_per_task, std::min(pages.size(), (task + 1) * pages_per_task), part, &shared);
    return part;
  });
  hits.raise_floor(shared.best());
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
