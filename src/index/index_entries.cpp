/*
 * Turns index entries into per-shard batches of index keys and writes or deletes those batches,
 * one write transaction per shard, with the shards run in parallel. route_index_entries hashes
 * each term to its shard and turns the term buffer into its key in place. write_all_shards then
 * gives each shard's batch to its own task, which sorts the keys and applies them through
 * write_one_shard. The result holds one LMDB code per shard.
 */
#include "index/index_entries.h"

#include <algorithm>

#include "index/term_routing.h"
#include "store/keys.h"
#include "store/environment/lmdb_handles.h"
#include "store/pool/parallel_loop.h"

namespace tarnu_vec {
namespace {

enum class IndexWrite { Insert, Delete };

// An empty batch returns success without opening a transaction. An existing key on insert and a
// missing key on delete both count as success, so writing the same batch twice gives the same
// stored keys.
int write_one_shard(const Store& store, std::uint64_t shard, std::vector<std::string>& keys, IndexWrite write) {
  if (keys.empty()) return MDB_SUCCESS;
  // Ascending key bytes: LMDB then appends to its pages in order.
  std::sort(keys.begin(), keys.end());
  Transaction txn;
  if (const int rc = txn.begin(store.env(shard), 0); rc != MDB_SUCCESS) return rc;
  const MDB_dbi dbi = store.dbi(shard);
  for (const std::string& key : keys) {
    if (write == IndexWrite::Insert) {
      const int rc = txn.put(dbi, key, std::string_view(), MDB_NOOVERWRITE);
      if (rc != MDB_SUCCESS && rc != MDB_KEYEXIST) return rc;  // aborted
    } else {
      const int rc = txn.del(dbi, key);
      if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return rc;  // aborted
    }
  }
  return txn.commit();
}

std::vector<int> write_all_shards(const Store& store, ShardBatches<std::string> batches, IndexWrite write) {
  // The inner lambda captures keys by reference, so the batch is first moved into a local that
  // outlives every call the helper makes to it.
  return parallel_map_batches<int>(batches, [&](std::size_t shard) {
    std::vector<std::string> keys = std::move(batches[shard]);  // released by its task
    return write_reclaiming_dead_readers(store.env(shard), [&] { return write_one_shard(store, shard, keys, write); });
  });
}

}  // namespace

// A linear scan that stops at the first term over MAX_TERM_BYTES. An empty vector gives nullopt.
std::optional<std::size_t> first_overlong_term(const std::vector<IndexEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].term.size() > MAX_TERM_BYTES) return i;
  }
  return std::nullopt;
}

ShardBatches<std::string> route_index_entries(std::vector<IndexEntry> entries, std::uint64_t num_shards) {
  auto batches = make_shard_batches<std::string>(num_shards);
  // Each term buffer is moved into its batch after being extended to the key, so no new string is
  // made per entry.
  for (IndexEntry& entry : entries) {
    const std::uint64_t shard = shard_for_term(entry.term, num_shards);
    if (entry.term.size() > MAX_TERM_BYTES) continue;
    extend_to_index_key(&entry.term, entry.id);
    batches[shard].push_back(std::move(entry.term));
  }
  return batches;
}

std::vector<int> insert_index_entries(const Store& store, ShardBatches<std::string> batches) {
  return write_all_shards(store, std::move(batches), IndexWrite::Insert);
}

std::vector<int> delete_index_keys(const Store& store, ShardBatches<std::string> batches) {
  return write_all_shards(store, std::move(batches), IndexWrite::Delete);
}

}  // namespace tarnu_vec
