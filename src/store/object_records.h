// Object records on native values: one sorted write transaction per shard for
// writes and deletes, one read transaction per shard for reads, shards in
// parallel on the pool. None of these touch Python; callers release the lock,
// except around the entry count, which runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/keys.h"
#include "store/shard_batch.h"
#include "store/store.h"

namespace tarnu_vec {

// One shard's records to write: keys with payloads kept in one buffer.
struct RecordWriteBatch {
  struct Entry {
    RecordKey key;
    std::size_t offset;  // into payloads
    std::size_t size;
  };
  std::vector<Entry> entries;
  std::string payloads;

  bool empty() const { return entries.empty(); }

  void add(std::int64_t id, std::string_view payload) {
    entries.push_back({RecordKey(id), payloads.size(), payload.size()});
    payloads.append(payload);
  }
};

// Writes every shard's batch; returns each shard's LMDB result (0 when its
// transaction committed, else the first failure, after which the shard's
// transaction was aborted).
std::vector<int> write_shard_records(const Store& store, std::vector<RecordWriteBatch> batches);

// Deletes the keys of every shard's batch; a key that is not stored is no failure.
std::vector<int> delete_shard_records(const Store& store, ShardBatches<RecordKey> batches);

// The result of reading records: the value of input position p, if found, is
// a buffer of its own, so that each can be freed as soon as it has been used.
struct RecordReadResult {
  std::vector<std::optional<std::string>> values;  // by input position
  std::vector<int> shard_codes;  // a lookup that failed for a reason other than not-found

  bool found(std::size_t position) const { return values[position].has_value(); }
  // Hands over the value of a found position, leaving its slot empty.
  std::string take(std::size_t position) {
    std::string value = std::move(*values[position]);
    values[position].reset();
    return value;
  }
};

struct RecordLookup {
  std::uint64_t position;
  std::int64_t id;
};

// Reads every shard's lookups into the result's slots.
RecordReadResult read_shard_records(const Store& store, ShardBatches<RecordLookup> batches, std::size_t positions);

// The sum over shards of the main database's entry count, read on the calling
// thread (a few hundred nanoseconds a shard, no transaction); wraps on overflow.
std::uint64_t count_shard_entries(const Store& store);

}  // namespace tarnu_vec
