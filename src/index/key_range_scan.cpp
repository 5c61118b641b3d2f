#include "index/key_range_scan.h"

#include <lmdb.h>

#include <cstdint>
#include <vector>

#include "store/keys.h"
#include "store/environment/lmdb_error.h"
#include "store/environment/lmdb_handles.h"

namespace tarnu_vec {
namespace {

bool starts_with(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

// One read transaction and cursor on a shard, ended in reverse order.
struct ShardReader {
  Transaction txn;
  Cursor cursor;
  ShardReader(const Store& store, std::uint64_t shard) {
    ShardEnvironment& env = store.env(shard);
    const MDB_dbi dbi = store.dbi(shard);
    check_lmdb_as("RO txn", txn.begin(env, MDB_RDONLY));
    check_lmdb_as("Cursor", cursor.open(txn, dbi));
  }
  // Positions or steps; false at the end of the data, a fault on any other failure.
  bool move(MDB_cursor_op op, std::string_view* key) {
    std::string_view value;
    const int rc = cursor.get(op, key, &value);
    if (rc == MDB_NOTFOUND) return false;
    check_lmdb_as("Cursor", rc);
    return true;
  }
};

// Identifiers found by a walk, added to the set in batches (insert_all fetches
// the slots of a batch ahead); `batch` bounds the memory they take meanwhile.
class IdGathering {
 public:
  explicit IdGathering(std::size_t batch) : batch_(batch) {}
  void add(std::int64_t id) {
    pending_.push_back(id);
    if (pending_.size() == batch_) flush();
  }
  IdSet finish() {
    flush();
    return std::move(ids_);
  }

 private:
  void flush() {
    ids_.insert_all(pending_);
    pending_.clear();
  }
  std::size_t batch_;
  std::vector<std::int64_t> pending_;
  IdSet ids_;
};

// A range meets the same identifier under many terms: its set is built in
// batches, so the table is not sized for every key the walk meets.
constexpr std::size_t RANGE_BATCH = 1 << 14;
// A term holds each identifier once: its set is sized once, for every entry.
constexpr std::size_t TERM_BATCH = SIZE_MAX;

}  // namespace

std::string_view range_prefix(std::string_view low) {
  const std::size_t colon = low.find(':');
  return colon == std::string_view::npos ? std::string_view() : low.substr(0, colon + 1);
}

IdSet scan_shard_key_range(const Store& store, std::uint64_t shard, std::string_view low, std::string_view high,
                           std::string_view prefix) {
  IdGathering ids(RANGE_BATCH);
  ShardReader reader(store, shard);
  // LMDB positions on a key of any length (only stored keys are held to its
  // 511-byte limit) but refuses an empty one: an empty low starts at the first key.
  std::string_view key = low;
  for (bool found = key.empty() ? reader.move(MDB_FIRST, &key) : reader.move(MDB_SET_RANGE, &key); found;
       found = reader.move(MDB_NEXT, &key)) {
    if (key >= high || !starts_with(key, prefix)) break;
    if (is_index_key(key)) ids.add(index_key_id(key));
  }
  return ids.finish();
}

IdSet scan_term_entries(const Store& store, std::uint64_t shard, std::string_view term) {
  if (term.size() > MAX_TERM_BYTES) return IdSet();  // no entry can be stored under it
  const std::string prefix = index_entry_prefix(term);
  IdGathering ids(TERM_BATCH);
  ShardReader reader(store, shard);
  std::string_view key = prefix;
  for (bool found = reader.move(MDB_SET_RANGE, &key); found && starts_with(key, prefix);
       found = reader.move(MDB_NEXT, &key)) {
    if (is_entry_of_term(key, term.size())) ids.add(index_key_id(key));
  }
  return ids.finish();
}

}  // namespace tarnu_vec
