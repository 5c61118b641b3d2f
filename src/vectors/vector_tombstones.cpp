/*
 * Marks vector records dead in every shard at once, one write transaction per shard run through
 * parallel_map, each wrapped in write_reclaiming_dead_readers. A shard's walk copies a page only
 * at its first matching record, overwrites the matched identifiers in that copy, and puts the
 * copies back after the cursor's scope ends. A page that record_len does not fit stops the walk,
 * and the shard returns before any put.
 */
#include "vectors/vector_tombstones.h"

#include <string>
#include <utility>

#include "store/keys.h"
#include "store/environment/lmdb_error.h"
#include "store/environment/lmdb_handles.h"
#include "store/pool/parallel_loop.h"
#include "vectors/vector_pages.h"

namespace tarnu_vec {
namespace {

// Owned copies, since the walk's views point into LMDB's pages, which are valid only until the
// transaction's next write.
struct ChangedPage {
  std::string key;
  std::string value;
};

VectorShardOutcome tombstone_one_shard(const Store& store, std::uint64_t shard, const IdSet& ids,
                                       std::uint64_t record_len) {
  Transaction txn;
  check_lmdb(txn.begin(store.env(shard), 0));
  const MDB_dbi dbi = store.dbi(shard);
  std::vector<ChangedPage> changed;
  bool mismatch = false;
  {
    Cursor cursor;
    check_lmdb(cursor.open(txn, dbi));
    check_lmdb(walk_vector_pages(cursor, [&](std::string_view key, std::string_view page) {
      if (!page_fits_records(page.size(), record_len)) {
        mismatch = true;
        return false;
      }
      // With no identifiers, every page is still checked for fit, but none is copied.
      if (ids.empty()) return true;
      std::string* copy = nullptr;  // made at the page's first tombstone
      for (std::uint64_t offset = 0; offset + record_len <= page.size(); offset += record_len) {
        const std::int64_t id = read_id_le(page.data() + offset);
        // Already-tombstoned records are skipped, so deleting the same identifiers twice copies no
        // page.
        if (id == TOMBSTONE_ID || !ids.contains(id)) continue;
        // The pointer is used only for this page, so a later emplace_back that reallocates cannot
        // leave it dangling.
        if (copy == nullptr) copy = &changed.emplace_back(ChangedPage{std::string(key), std::string(page)}).value;
        write_id_le(copy->data() + offset, TOMBSTONE_ID);
      }
      return true;
    }));
  }
  if (mismatch) return dimension_mismatch();  // aborted: no page of this shard changes
  for (const ChangedPage& page : changed) check_lmdb(txn.put(dbi, page.key, page.value, 0));
  check_lmdb(txn.commit());
  return {};
}

}  // namespace

std::vector<VectorShardOutcome> tombstone_shard_vectors(const Store& store, const IdSet& ids,
                                                        std::uint64_t record_len) {
  return parallel_map<VectorShardOutcome>(store.num_shards, [&](std::size_t shard) {
    return write_reclaiming_dead_readers(store.env(shard),
                                         [&] { return tombstone_one_shard(store, shard, ids, record_len); });
  });
}

}  // namespace tarnu_vec
