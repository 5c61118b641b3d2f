// RAII handles over LMDB: an environment, a transaction and a cursor.
//
// Within a process each shard directory has one ShardEnvironment, shared by
// every store open on it (store/shard_environments.h).
//
// A Transaction is aborted in its destructor unless it was committed, so every
// path out of a task (a fault included) ends it. A Cursor must be declared after
// the Transaction it belongs to, so that it is closed first and never outlives
// it. None of these touch Python; all may be used on any thread (the
// environments are opened with MDB_NOTLS).
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

namespace tarnu_vec {

inline MDB_val as_mdb_val(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}
inline std::string_view as_bytes(const MDB_val& value) {
  return std::string_view(static_cast<const char*>(value.mv_data), value.mv_size);
}

// One shard's LMDB environment and its main database; closed when destroyed.
//
// Every transaction on it goes through begin_transaction() and
// transaction_ended() (the Transaction class does both), so that it knows when
// no transaction of this process is open: only then may the map be resized
// (LMDB leaves that rule to the caller). It then applies the largest map size
// asked for, and adopts a map that another process grew past this one's.
class ShardEnvironment {
 public:
  // Takes ownership of an environment made by mdb_env_create; call opened()
  // once mdb_env_open has succeeded.
  explicit ShardEnvironment(MDB_env* env) : env_(env) {}
  ~ShardEnvironment() { mdb_env_close(env_); }
  ShardEnvironment(const ShardEnvironment&) = delete;
  ShardEnvironment& operator=(const ShardEnvironment&) = delete;

  MDB_env* get() const { return env_; }
  // Serialises database opens on this environment (only the first open of the directory opens one).
  std::mutex& database_open_mutex() { return database_open_mutex_; }
  // The main database, opened once with the environment.
  MDB_dbi main_dbi() const { return main_dbi_; }
  void set_main_dbi(MDB_dbi dbi) { main_dbi_ = dbi; }

  // Takes the map size LMDB opened with (at least what the file holds).
  void opened();

  // mdb_txn_begin (no parent). On MDB_MAP_RESIZED it adopts the grown map and
  // tries once more, if no other transaction of this process is open on it.
  int begin_transaction(unsigned flags, MDB_txn** txn);
  // To be called once for every begin_transaction that succeeded, after the
  // transaction's commit or abort.
  void transaction_ended();
  // Keeps the larger of the map size in use and `map_size`; a larger one takes
  // effect now, or else when no transaction of this process is open.
  void request_map_size(std::size_t map_size);

 private:
  // With state_mutex_ held and no transaction open.
  void apply_wanted_map_size();
  bool adopt_grown_map();

  MDB_env* env_;
  MDB_dbi main_dbi_ = 0;
  std::mutex database_open_mutex_;
  std::mutex state_mutex_;               // guards the three fields below
  std::size_t open_transactions_ = 0;    // begun (or beginning) and not yet ended
  std::size_t map_size_ = 0;             // the map size in use in this process
  std::size_t wanted_map_size_ = 0;      // the largest map size any store asked for
};

inline void ShardEnvironment::apply_wanted_map_size() {
  if (wanted_map_size_ <= map_size_) return;
  if (mdb_env_set_mapsize(env_, wanted_map_size_) != MDB_SUCCESS) return;  // the map stays as it was
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = info.me_mapsize;
}

inline void ShardEnvironment::opened() {
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) != MDB_SUCCESS) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  map_size_ = wanted_map_size_ = info.me_mapsize;
}

inline bool ShardEnvironment::adopt_grown_map() {
  if (open_transactions_ != 0 || mdb_env_set_mapsize(env_, 0) != MDB_SUCCESS) return false;
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = info.me_mapsize;
  apply_wanted_map_size();  // the other process's size may be below ours
  return true;
}

inline int ShardEnvironment::begin_transaction(unsigned flags, MDB_txn** txn) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (open_transactions_ == 0) apply_wanted_map_size();
    ++open_transactions_;
  }
  // Not under the mutex: a write transaction waits here for the shard's writer.
  int rc = mdb_txn_begin(env_, nullptr, flags, txn);
  if (rc == MDB_SUCCESS) return rc;
  std::unique_lock<std::mutex> lock(state_mutex_);
  --open_transactions_;
  if (rc != MDB_MAP_RESIZED || !adopt_grown_map()) return rc;
  ++open_transactions_;
  lock.unlock();
  rc = mdb_txn_begin(env_, nullptr, flags, txn);
  if (rc != MDB_SUCCESS) transaction_ended();
  return rc;
}

inline void ShardEnvironment::transaction_ended() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  --open_transactions_;
}

inline void ShardEnvironment::request_map_size(std::size_t map_size) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (map_size > wanted_map_size_) wanted_map_size_ = map_size;
  if (open_transactions_ == 0) apply_wanted_map_size();
}

class Transaction {
 public:
  Transaction() = default;
  ~Transaction() { abort(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Begins a top-level transaction (flags 0 or MDB_RDONLY); returns LMDB's code.
  // The environment must outlive the transaction.
  int begin(ShardEnvironment& env, unsigned flags) {
    const int rc = env.begin_transaction(flags, &txn_);
    if (rc == MDB_SUCCESS) env_ = &env;
    return rc;
  }
  // Commits; the transaction is over whatever the result.
  int commit() {
    const int rc = mdb_txn_commit(std::exchange(txn_, nullptr));
    if (ShardEnvironment* env = std::exchange(env_, nullptr)) env->transaction_ended();
    return rc;
  }
  void abort() {
    if (txn_ == nullptr) return;
    mdb_txn_abort(std::exchange(txn_, nullptr));
    std::exchange(env_, nullptr)->transaction_ended();
  }
  MDB_txn* get() const { return txn_; }

  int put(MDB_dbi dbi, std::string_view key, std::string_view value, unsigned flags) {
    MDB_val k = as_mdb_val(key), v = as_mdb_val(value);
    return mdb_put(txn_, dbi, &k, &v, flags);
  }
  int del(MDB_dbi dbi, std::string_view key) {
    MDB_val k = as_mdb_val(key);
    return mdb_del(txn_, dbi, &k, nullptr);
  }
  // On success *value points into the map and is valid until the transaction ends.
  int get(MDB_dbi dbi, std::string_view key, std::string_view* value) {
    MDB_val k = as_mdb_val(key), v{};
    const int rc = mdb_get(txn_, dbi, &k, &v);
    if (rc == MDB_SUCCESS) *value = as_bytes(v);
    return rc;
  }

 private:
  MDB_txn* txn_ = nullptr;
  ShardEnvironment* env_ = nullptr;  // set while txn_ is open
};

class Cursor {
 public:
  Cursor() = default;
  ~Cursor() { close(); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  int open(const Transaction& txn, MDB_dbi dbi) { return mdb_cursor_open(txn.get(), dbi, &cursor_); }
  void close() {
    if (cursor_ != nullptr) mdb_cursor_close(std::exchange(cursor_, nullptr));
  }
  // Positions or steps; on success key and value point into the map.
  int get(MDB_cursor_op op, std::string_view* key, std::string_view* value) {
    MDB_val k = as_mdb_val(*key), v{};
    const int rc = mdb_cursor_get(cursor_, &k, &v, op);
    if (rc == MDB_SUCCESS) {
      *key = as_bytes(k);
      *value = as_bytes(v);
    }
    return rc;
  }

 private:
  MDB_cursor* cursor_ = nullptr;
};

}  // namespace tarnu_vec
