#include "vectors/vector_pages.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "store/fault.h"
#include "store/environment/lmdb_error.h"
#include "store/pool/parallel_loop.h"
#include "vectors/page_summary.h"

namespace tarnu_vec {
namespace {

constexpr const char* PAGE_NUMBERS_EXHAUSTED_FAULT = "a shard has no page number left for new vector records";

}  // namespace

int find_greatest_page(Cursor& cursor, GreatestPage* page) {
  *page = GreatestPage{};
  std::string_view key = LAST_PAGE_KEY, value;
  int rc = cursor.get(MDB_SET_RANGE, &key, &value);
  if (rc == MDB_NOTFOUND) {
    rc = cursor.get(MDB_LAST, &key, &value);
  } else if (rc == MDB_SUCCESS && !is_page_key(key)) {
    rc = cursor.get(MDB_PREV, &key, &value);
  }
  // Going down from below the greatest possible page key.
  while (rc == MDB_SUCCESS) {
    if (key.empty() || static_cast<unsigned char>(key[0]) < static_cast<unsigned char>(PAGE_KEY_TAG)) {
      return MDB_SUCCESS;  // below every page key: there is none
    }
    if (is_page_key(key)) {
      *page = GreatestPage{true, page_number_of(key), value};
      return MDB_SUCCESS;
    }
    if (key.size() > PAGE_KEY_SIZE) {
      // Every page key below this key is at most its first five bytes: jump
      // there rather than stepping over each key that shares them.
      char prefix[PAGE_KEY_SIZE];
      std::memcpy(prefix, key.data(), PAGE_KEY_SIZE);
      key = std::string_view(prefix, PAGE_KEY_SIZE);
      rc = cursor.get(MDB_SET_RANGE, &key, &value);
      if (rc == MDB_SUCCESS && is_page_key(key)) continue;
      if (rc != MDB_SUCCESS) return rc;  // the key we came from is still there
    }
    rc = cursor.get(MDB_PREV, &key, &value);
  }
  return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
}

namespace {

// What this process noted of the pages of the committed snapshot that a
// transaction reads.
struct NotedPages {
  MDB_stat main{};                           // the main database record the transaction holds
  std::optional<SnapshotIdentity> identity;  // none: the file does not show that snapshot
  std::shared_ptr<const void> summary;       // its PageSummary, or null

  const PageSummary* pages() const {
    return static_cast<const PageSummary*>(summary.get());  // only this file notes anything there
  }
};

// Looks up the note for the snapshot that `txn` reads, whose id is `snapshot`.
int find_noted_pages(ShardEnvironment& env, Transaction& txn, MDB_dbi dbi, std::size_t snapshot,
                     NotedPages* noted) {
  if (const int rc = mdb_stat(txn.get(), dbi, &noted->main); rc != MDB_SUCCESS) return rc;
  noted->identity = env.identify_snapshot(snapshot, noted->main);
  if (noted->identity) noted->summary = env.page_note().find(*noted->identity);
  return MDB_SUCCESS;
}

// The summary of the pages that `txn` reads, asked before it writes any: the one
// noted for the committed snapshot it reads (whose id is `snapshot`), else one
// from a walk over every page, noted for later calls.
int summarize_pages(ShardEnvironment& env, Transaction& txn, MDB_dbi dbi, std::size_t snapshot,
                    PageSummary* summary) {
  NotedPages noted;
  if (const int rc = find_noted_pages(env, txn, dbi, snapshot, &noted); rc != MDB_SUCCESS) return rc;
  if (const PageSummary* pages = noted.pages()) {
    *summary = *pages;
    return MDB_SUCCESS;
  }
  Cursor cursor;
  if (const int rc = cursor.open(txn, dbi); rc != MDB_SUCCESS) return rc;
  *summary = PageSummary{};
  // Key order is page number order: the last page visited is the greatest.
  const int rc = walk_vector_pages(cursor, [&](std::string_view, std::string_view page) {
    summary->add_page(page.size());
    return true;
  });
  if (rc != MDB_SUCCESS) return rc;
  // A file written over this one during the walk would leave a summary of
  // neither file's pages.
  if (noted.identity && env.identify_snapshot(snapshot, noted.main) == noted.identity) {
    env.page_note().keep(*noted.identity, std::make_shared<const PageSummary>(*summary));
  }
  return MDB_SUCCESS;
}

// Checks the shard's pages in a read transaction of its own. Returns LMDB's
// code; the callers differ in what a failure is.
int check_shard_pages(const Store& store, std::uint64_t shard, std::uint64_t record_len, bool* misfit) {
  ShardEnvironment& env = store.env(shard);
  Transaction txn;
  if (const int rc = txn.begin(env, MDB_RDONLY); rc != MDB_SUCCESS) return rc;
  PageSummary pages;
  if (const int rc = summarize_pages(env, txn, store.dbi(shard), mdb_txn_id(txn.get()), &pages); rc != MDB_SUCCESS) {
    return rc;
  }
  *misfit = !pages.fits_every_page(record_len);
  return MDB_SUCCESS;
}

// Where the shard's next records go: the greatest page when it has room, or a
// new page after it.
struct AppendStart {
  std::string continued;  // the greatest page's bytes when it is continued
  bool continuing = false;
  std::uint32_t number = 0;
  bool number_exhausted = false;  // a page after number 4294967295 would be needed
};

// Checks the pages and finds where to append, before the write transaction
// writes; *pages is then the summary of the pages it found.
int find_append_start(Transaction& txn, ShardEnvironment& env, MDB_dbi dbi, std::uint64_t record_len,
                      AppendStart* start, PageSummary* pages, bool* mismatch) {
  // A write transaction reads the last committed snapshot, whose id is one less
  // than its own: the pages were checked there if no writer came in between.
  if (const int rc = summarize_pages(env, txn, dbi, mdb_txn_id(txn.get()) - 1, pages); rc != MDB_SUCCESS) return rc;
  if (!pages->fits_every_page(record_len)) {
    *mismatch = true;
    return MDB_SUCCESS;
  }
  Cursor cursor;
  if (const int rc = cursor.open(txn, dbi); rc != MDB_SUCCESS) return rc;
  GreatestPage greatest;
  if (const int rc = find_greatest_page(cursor, &greatest); rc != MDB_SUCCESS) return rc;
  if (!greatest.found) return MDB_SUCCESS;
  if (greatest.value.size() < RECORDS_PER_PAGE * record_len) {
    start->continued.assign(greatest.value);
    start->continuing = true;
    start->number = greatest.number;
  } else if (greatest.number == std::numeric_limits<std::uint32_t>::max()) {
    start->number_exhausted = true;
  } else {
    start->number = greatest.number + 1;
  }
  return MDB_SUCCESS;
}

// Records are never split between pages and a page holds at most 256 of them:
// the continued page takes what still fits, then every further page takes up
// to 256 rows. Each page is put as a reserved value, and its records are
// written from the rows straight into LMDB's page.
VectorShardOutcome append_one_shard(const Store& store, std::uint64_t shard, const VectorRows& rows,
                                    const VectorAppendBatch& batch) {
  if (batch.empty()) return {};
  const std::uint64_t record_len = rows.record_len();
  ShardEnvironment& env = store.env(shard);
  Transaction txn;
  if (const int rc = txn.begin(env, 0); rc != MDB_SUCCESS) return storage_failure(rc);
  const MDB_dbi dbi = store.dbi(shard);
  AppendStart start;
  PageSummary pages;
  bool mismatch = false;
  if (const int rc = find_append_start(txn, env, dbi, record_len, &start, &pages, &mismatch); rc != MDB_SUCCESS) {
    return storage_failure(rc);
  }
  if (mismatch) return dimension_mismatch();

  std::uint32_t number = start.number;
  bool exhausted = start.number_exhausted;
  std::size_t next = 0;  // the batch's first row not yet written
  // Puts the page `number`: the bytes of `head`, then the batch's next `count` records.
  auto put_page = [&](std::string_view head, std::size_t count) -> int {
    if (exhausted) raise_fault(PAGE_NUMBERS_EXHAUSTED_FAULT);
    char* page = nullptr;
    if (const int rc = txn.reserve(dbi, PageKey(number).view(), head.size() + count * record_len, &page);
        rc != MDB_SUCCESS) {
      return rc;
    }
    if (!head.empty()) std::memcpy(page, head.data(), head.size());
    page += head.size();
    for (const std::size_t end = next + count; next < end; ++next, page += record_len) {
      rows.write_record(batch.rows[next], page);
    }
    if (number == std::numeric_limits<std::uint32_t>::max()) {
      exhausted = true;
    } else {
      ++number;
    }
    return MDB_SUCCESS;
  };
  if (start.continuing) {
    // A page that fits every record length has room for whole records only.
    const std::size_t room = RECORDS_PER_PAGE - start.continued.size() / record_len;
    const std::size_t count = std::min(batch.rows.size(), room);
    if (const int rc = put_page(start.continued, count); rc != MDB_SUCCESS) return storage_failure(rc);
    pages.replace_last_page(start.continued.size() + count * record_len);
  }
  while (next < batch.rows.size()) {
    const std::size_t count = std::min(batch.rows.size() - next, RECORDS_PER_PAGE);
    if (const int rc = put_page({}, count); rc != MDB_SUCCESS) return storage_failure(rc);
    pages.add_page(count * record_len);
  }
  // The commit gives the snapshot it makes this transaction's id (it wrote a
  // page, so the commit is no empty one that keeps the last id), and the main
  // database record the transaction holds now.
  const std::size_t committed = mdb_txn_id(txn.get());
  MDB_stat written;
  const bool counted = mdb_stat(txn.get(), dbi, &written) == MDB_SUCCESS;
  if (const int rc = txn.commit(); rc != MDB_SUCCESS) return storage_failure(rc);
  if (counted) {
    if (const std::optional<SnapshotIdentity> identity = env.identify_snapshot(committed, written)) {
      env.page_note().keep(*identity, std::make_shared<const PageSummary>(pages));
    }
  }
  return {};
}

}  // namespace

std::vector<VectorShardOutcome> check_appended_shards(const Store& store, const std::vector<VectorAppendBatch>& batches,
                                                      std::uint64_t record_len) {
  // Every shard, written or not: records of another dimension on an empty shard
  // would leave no dimension that fits every page of the store. A shard whose
  // summary is noted for the snapshot it reads is checked here, on the calling
  // thread, in a few microseconds, where a hand-over to the pool costs tens;
  // only the shards that must be walked are left, in the read transactions
  // begun here.
  std::vector<VectorShardOutcome> outcomes(store.num_shards);
  std::vector<Transaction> reads(store.num_shards);
  std::vector<std::size_t> unsummarised;
  auto fit = [&](const PageSummary& pages) {
    return pages.fits_every_page(record_len) ? VectorShardOutcome{} : dimension_mismatch();
  };
  for (std::size_t shard = 0; shard < store.num_shards; ++shard) {
    ShardEnvironment& env = store.env(shard);
    Transaction& txn = reads[shard];
    NotedPages noted;
    int rc = txn.begin(env, MDB_RDONLY);
    if (rc == MDB_SUCCESS) rc = find_noted_pages(env, txn, store.dbi(shard), mdb_txn_id(txn.get()), &noted);
    if (rc != MDB_SUCCESS) {
      outcomes[shard] = storage_failure(rc);
      txn.abort();
    } else if (const PageSummary* pages = noted.pages()) {
      outcomes[shard] = fit(*pages);
      txn.abort();
    } else {
      unsummarised.push_back(shard);
    }
  }
  auto walk = [&](std::size_t i) {
    const std::size_t shard = unsummarised[i];
    Transaction& txn = reads[shard];
    PageSummary pages;
    const int rc = summarize_pages(store.env(shard), txn, store.dbi(shard), mdb_txn_id(txn.get()), &pages);
    outcomes[shard] = rc == MDB_SUCCESS ? fit(pages) : storage_failure(rc);
    txn.abort();
  };
  // A call whose records all lie in one shard appends on the calling thread
  // (parallel_map_batches), and walks there too: its walks need no writer, so
  // they must not wait for workers that wait for one, held by another process
  // on another shard. The walks of a call that needs the pool anyway go there.
  std::size_t shards_written = 0;
  for (const VectorAppendBatch& batch : batches) shards_written += batch.empty() ? 0 : 1;
  if (shards_written <= 1) {
    for (std::size_t i = 0; i < unsummarised.size(); ++i) walk(i);
  } else {
    parallel_for(unsummarised.size(), walk);
  }
  return outcomes;
}

std::vector<VectorShardOutcome> check_all_pages(const Store& store, std::uint64_t record_len) {
  return parallel_map<VectorShardOutcome>(store.num_shards, [&](std::size_t shard) -> VectorShardOutcome {
    bool misfit = false;
    check_lmdb(check_shard_pages(store, shard, record_len, &misfit));
    return misfit ? dimension_mismatch() : VectorShardOutcome{};
  });
}

std::vector<VectorShardOutcome> append_shard_vectors(const Store& store, const VectorRows& rows,
                                                     const std::vector<VectorAppendBatch>& batches) {
  return parallel_map_batches<VectorShardOutcome>(batches, [&](std::size_t shard) {
    return write_reclaiming_dead_readers(store.env(shard),
                                         [&] { return append_one_shard(store, shard, rows, batches[shard]); });
  });
}

}  // namespace tarnu_vec
