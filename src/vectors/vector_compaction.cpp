/*
 * Removes tombstoned records from each shard's vector pages, with one write transaction per shard
 * and the shards run in parallel. Each shard's walk only reads pages and collects the rewrites.
 * The puts and deletes are applied after the cursor closes, then committed. The number of removed
 * records comes back alongside the shard's outcome.
 */
#include "vectors/vector_compaction.h"

#include <string>

#include "store/keys.h"
#include "store/environment/lmdb_error.h"
#include "store/environment/lmdb_handles.h"
#include "store/pool/parallel_loop.h"
#include "vectors/vector_pages.h"

namespace tarnu_vec {
namespace {

struct PendingPageWrite {
  std::string key;
  std::string live_records;  // empty: the page is deleted
};

ShardCompaction compact_one_shard(const Store& store, std::uint64_t shard, std::uint64_t record_len) {
  Transaction txn;
  check_lmdb(txn.begin(store.env(shard), 0));
  const MDB_dbi dbi = store.dbi(shard);
  std::vector<PendingPageWrite> pending;
  std::uint64_t removed = 0;
  bool mismatch = false;
  {
    Cursor cursor;
    check_lmdb(cursor.open(txn, dbi));
    std::string live;
    // A page that record_len does not fit stops the walk, and the shard then writes nothing.
    check_lmdb(walk_vector_pages(cursor, [&](std::string_view key, std::string_view page) {
      if (!page_fits_records(page.size(), record_len)) {
        mismatch = true;
        return false;
      }
      bool changed = false;
      for (std::uint64_t offset = 0; offset + record_len <= page.size(); offset += record_len) {
        if (read_id_le(page.data() + offset) == TOMBSTONE_ID) {
          // The records before the page's first deleted one are all live.
          if (!changed) live.assign(page.substr(0, offset));
          ++removed;
          changed = true;
        } else if (changed) {
          live.append(page.substr(offset, record_len));
        }
      }
      // A page whose every record is a tombstone leaves `live` empty, which marks it for deletion.
      if (changed) pending.push_back(PendingPageWrite{std::string(key), live});
      return true;
    }));
  }
  if (mismatch) return ShardCompaction{0, dimension_mismatch()};  // aborted: nothing changes
  for (const PendingPageWrite& write : pending) {
    if (write.live_records.empty()) {
      // A failed delete fails the transaction: report its cause, not the commit's.
      if (const int rc = txn.del(dbi, write.key); rc != MDB_NOTFOUND) check_lmdb(rc);
    } else {
      check_lmdb(txn.put(dbi, write.key, write.live_records, 0));
    }
  }
  check_lmdb(txn.commit());
  return ShardCompaction{removed, {}};
}

}  // namespace

std::vector<ShardCompaction> compact_shard_pages(const Store& store, std::uint64_t record_len) {
  // The results are indexed by shard number.
  return parallel_map<ShardCompaction>(store.num_shards, [&](std::size_t shard) {
    return write_reclaiming_dead_readers(store.env(shard),
                                         [&] { return compact_one_shard(store, shard, record_len); });
  });
}

}  // namespace tarnu_vec
