/*
 * Does the per-shard LMDB work for object records. Each shard's batch becomes one pool task
 * through parallel_map_batches. Writes and deletes each run in one write transaction after sorting
 * their keys, and reads run in one read-only transaction that copies each found value into the
 * slot of its input position. Most failures come back as one LMDB code per shard, but a read
 * transaction that cannot begin throws through check_lmdb. Entry counts read each shard's
 * statistics in turn on the calling thread.
 */
#include "store/object_records.h"

#include <algorithm>
#include <cstring>

#include "store/environment/lmdb_error.h"
#include "store/pool/parallel_loop.h"

namespace tarnu_vec {
namespace {

// memcmp on the little-endian bytes gives LMDB's default byte-wise key order, which is not numeric
// order: id 256 (00 01 00…) sorts before id 1 (01 00 00…).
bool key_less(const RecordKey& a, const RecordKey& b) { return std::memcmp(a.bytes, b.bytes, RECORD_KEY_SIZE) < 0; }

int write_one_shard(const Store& store, std::uint64_t shard, RecordWriteBatch& batch) {
  if (batch.entries.empty()) return MDB_SUCCESS;
  // Sorting by that order makes the puts arrive in the database's own key order.
  std::sort(batch.entries.begin(), batch.entries.end(),
            [](const RecordWriteBatch::Entry& a, const RecordWriteBatch::Entry& b) { return key_less(a.key, b.key); });
  Transaction txn;
  if (const int rc = txn.begin(store.env(shard), 0); rc != MDB_SUCCESS) return rc;
  const MDB_dbi dbi = store.dbi(shard);
  for (const RecordWriteBatch::Entry& entry : batch.entries) {
    const std::string_view payload = std::string_view(batch.payloads).substr(entry.offset, entry.size);
    // Returning here destroys txn, whose destructor aborts it, so none of this shard's batch is
    // kept.
    if (const int rc = txn.put(dbi, entry.key.view(), payload, 0); rc != MDB_SUCCESS) return rc;  // aborted
  }
  return txn.commit();
}

int delete_one_shard(const Store& store, std::uint64_t shard, std::vector<RecordKey>& keys) {
  if (keys.empty()) return MDB_SUCCESS;
  std::sort(keys.begin(), keys.end(), key_less);
  Transaction txn;
  if (const int rc = txn.begin(store.env(shard), 0); rc != MDB_SUCCESS) return rc;
  const MDB_dbi dbi = store.dbi(shard);
  for (const RecordKey& key : keys) {
    const int rc = txn.del(dbi, key.view());
    // MDB_NOTFOUND means the id was never stored, so it is passed over and the remaining deletes
    // still commit.
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return rc;
  }
  return txn.commit();
}

}  // namespace

std::vector<int> write_shard_records(const Store& store, std::vector<RecordWriteBatch> batches) {
  return parallel_map_batches<int>(batches, [&](std::size_t shard) {
    RecordWriteBatch batch = std::move(batches[shard]);  // released by its task
    return write_reclaiming_dead_readers(store.env(shard), [&] { return write_one_shard(store, shard, batch); });
  });
}

std::vector<int> delete_shard_records(const Store& store, ShardBatches<RecordKey> batches) {
  return parallel_map_batches<int>(batches, [&](std::size_t shard) {
    std::vector<RecordKey> keys = std::move(batches[shard]);  // released by its task
    return write_reclaiming_dead_readers(store.env(shard), [&] { return delete_one_shard(store, shard, keys); });
  });
}

RecordReadResult read_shard_records(const Store& store, ShardBatches<RecordLookup> batches, std::size_t positions) {
  RecordReadResult result;
  result.values.resize(positions);
  result.shard_codes = parallel_map_batches<int>(batches, [&](std::size_t shard) -> int {
    std::vector<RecordLookup> lookups = std::move(batches[shard]);
    if (lookups.empty()) return MDB_SUCCESS;
    Transaction txn;
    // Unlike the writes, a read transaction that cannot begin throws here instead of returning a
    // code.
    check_lmdb(txn.begin(store.env(shard), MDB_RDONLY));
    const MDB_dbi dbi = store.dbi(shard);
    for (const RecordLookup& lookup : lookups) {
      std::string_view value;
      const int rc = txn.get(dbi, RecordKey(lookup.id).view(), &value);
      // The slot stays empty (nullopt), which found() reports as absent.
      if (rc == MDB_NOTFOUND) continue;
      // Any other error stops this shard's lookups, so its later positions stay empty and the code
      // lands in shard_codes.
      if (rc != MDB_SUCCESS) return rc;
      // Copied while the transaction is open: the map may change once it ends.
      // Each slot is written by the one task whose batch holds its position.
      result.values[lookup.position].emplace(value);
    }
    return MDB_SUCCESS;
  });
  return result;
}

std::uint64_t count_shard_entries(const Store& store) {
  // On the calling thread, not the pool: its caller holds the interpreter lock,
  // and the pool's workers may all be waiting for a shard's writer.
  std::uint64_t sum = 0;
  for (std::size_t shard = 0; shard < store.shard_envs.size(); ++shard) {
    MDB_stat stat;
    check_lmdb(store.env(shard).read_statistics(&stat));
    // The main database holds record, page and index keys in one key space, so all three kinds are
    // counted.
    sum += stat.ms_entries;
  }
  return sum;
}

}  // namespace tarnu_vec
