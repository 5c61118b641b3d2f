// Vector pages of one shard: walking them, finding the greatest, appending.
//
// Pages are the values under 5-byte keys "p" + page number (big-endian), so
// they sort by number; object records and index entries whose keys also begin
// with "p" sit among them and are passed over. See store/keys.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "store/keys.h"
#include "store/environment/lmdb_handles.h"
#include "store/store.h"
#include "vectors/vector_rows.h"
#include "vectors/vector_shard_outcome.h"

namespace tarnu_vec {

// True when the bytes of `a` sort after those of `b` in LMDB's default order.
inline bool key_after(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order > 0 || (order == 0 && a.size() > b.size());
}

// Can a page of page_size bytes have been written at record_len? Then it holds
// whole records only, and no more than RECORDS_PER_PAGE of them: a longer page
// was written with longer records, which catches a smaller dimension even where
// its records divide the page. (Divided, not multiplied: record_len may be near
// 2^64.)
inline bool page_fits_records(std::size_t page_size, std::uint64_t record_len) {
  return page_size % record_len == 0 && page_size / record_len <= RECORDS_PER_PAGE;
}

// Visits every page of the cursor's database in key order, calling
// visit(page_key, page_value); a visit that returns false ends the walk.
// Returns MDB_SUCCESS when the pages ran out (or a visit stopped the walk),
// else the code of the failing cursor step. Values point into the map.
template <class Visit>
int walk_vector_pages(Cursor& cursor, Visit&& visit) {
  std::string_view key = PAGE_WALK_START, value;
  int rc = cursor.get(MDB_SET_RANGE, &key, &value);
  while (rc == MDB_SUCCESS) {
    // Past the greatest possible page key only other kinds of keys remain.
    if (key_after(key, LAST_PAGE_KEY)) return MDB_SUCCESS;
    if (is_page_key(key) && !visit(key, value)) return MDB_SUCCESS;
    rc = cursor.get(MDB_NEXT, &key, &value);
  }
  return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
}

struct GreatestPage {
  bool found = false;
  std::uint32_t number = 0;
  std::string_view value;  // into the map, valid until the transaction writes or ends
};

// Finds the page with the greatest number, passing over keys of other shapes
// wherever they sort. Returns MDB_SUCCESS (found or not) or the failing code.
int find_greatest_page(Cursor& cursor, GreatestPage* page);

// The checks below read a shard's page lengths through a summary of them
// (vectors/page_summary.h) that its environment keeps for one snapshot: a
// call walks a shard's pages only when a commit came after the last walk or
// append of this process. A walk reads only the values' lengths, so it touches
// the tree's leaves and never a page's bytes.

// Checks, in a read transaction per shard, that record_len fits every page of
// every shard (not only of those with records to append in `batches`). Storage
// failures are the shard's outcome. Shards with a summary for their snapshot
// are checked on the calling thread; so are the walks of the others when the
// batches' records lie in one shard, else the walks run in a parallel loop.
std::vector<VectorShardOutcome> check_appended_shards(const Store& store, const std::vector<VectorAppendBatch>& batches,
                                                      std::uint64_t record_len);

// Checks, in a read transaction per shard, that record_len fits every page of
// every shard, so that a call with a wrong dimension can be refused before any
// shard writes. Storage failures are faults.
std::vector<VectorShardOutcome> check_all_pages(const Store& store, std::uint64_t record_len);

// Appends every batch's rows to its shard's pages, each shard in one write
// transaction; a shard that fails keeps none of its batch. Every page is
// checked again in the write transaction (walked only if a writer committed
// since the check), and the pages written are added to the summary of the
// snapshot that the commit makes. The tasks read `rows` without the
// interpreter lock.
std::vector<VectorShardOutcome> append_shard_vectors(const Store& store, const VectorRows& rows,
                                                     const std::vector<VectorAppendBatch>& batches);

}  // namespace tarnu_vec
