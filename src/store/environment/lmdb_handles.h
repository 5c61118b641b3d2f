// RAII handles over LMDB: a transaction and a cursor (the environment: store/environment/shard_environment.h).
//
// A Transaction is aborted in its destructor unless it was committed, so every
// path out of a task (a fault included) ends it. A Cursor must be declared after
// the Transaction it belongs to, so that it is closed first and never outlives
// it. None of these touch Python; all may be used on any thread (the
// environments are opened with MDB_NOTLS).
//
// Every key and value that LMDB hands back comes through get() here, which
// answers MDB_CORRUPTED for one that would be read past the data file's end
// (ShardEnvironment::check_within_data_file).
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "store/environment/shard_environment.h"

namespace tarnu_vec {

inline MDB_val as_mdb_val(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}
inline std::string_view as_bytes(const MDB_val& value) {
  return std::string_view(static_cast<const char*>(value.mv_data), value.mv_size);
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
    if (rc == MDB_SUCCESS) {
      env_ = &env;
      read_only_ = (flags & MDB_RDONLY) != 0;
    }
    return rc;
  }
  // Commits; the transaction is over whatever the result.
  int commit() {
    const int rc = mdb_txn_commit(std::exchange(txn_, nullptr));
    if (ShardEnvironment* env = std::exchange(env_, nullptr)) env->transaction_ended(read_only_);
    return rc;
  }
  void abort() {
    if (txn_ == nullptr) return;
    mdb_txn_abort(std::exchange(txn_, nullptr));
    std::exchange(env_, nullptr)->transaction_ended(read_only_);
  }
  MDB_txn* get() const { return txn_; }
  ShardEnvironment* environment() const { return env_; }
  bool read_only() const { return read_only_; }
  // MDB_SUCCESS, or MDB_CORRUPTED for bytes that LMDB handed back past the data file's end.
  int check_within_data_file(const MDB_val& bytes) const {
    return env_->check_within_data_file(as_bytes(bytes), txn_, read_only_);
  }

  int put(MDB_dbi dbi, std::string_view key, std::string_view value, unsigned flags) {
    MDB_val k = as_mdb_val(key), v = as_mdb_val(value);
    return mdb_put(txn_, dbi, &k, &v, flags);
  }
  // Puts a value of `size` bytes under `key` and points *place at its bytes in
  // the page that the transaction writes, for the caller to fill before the
  // transaction's next change; no copy of the value is made.
  int reserve(MDB_dbi dbi, std::string_view key, std::size_t size, char** place) {
    MDB_val k = as_mdb_val(key), v{size, nullptr};
    const int rc = mdb_put(txn_, dbi, &k, &v, MDB_RESERVE);
    if (rc == MDB_SUCCESS) *place = static_cast<char*>(v.mv_data);
    return rc;
  }
  int del(MDB_dbi dbi, std::string_view key) {
    MDB_val k = as_mdb_val(key);
    return mdb_del(txn_, dbi, &k, nullptr);
  }
  // On success *value points into the map (or, in a write, at a page it changed)
  // and is valid until the transaction ends.
  int get(MDB_dbi dbi, std::string_view key, std::string_view* value) {
    MDB_val k = as_mdb_val(key), v{};
    int rc = mdb_get(txn_, dbi, &k, &v);
    if (rc == MDB_SUCCESS) rc = check_within_data_file(v);
    if (rc == MDB_SUCCESS) *value = as_bytes(v);
    return rc;
  }

 private:
  MDB_txn* txn_ = nullptr;
  ShardEnvironment* env_ = nullptr;  // set while txn_ is open
  bool read_only_ = false;
};

class Cursor {
 public:
  Cursor() = default;
  ~Cursor() { close(); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  int open(const Transaction& txn, MDB_dbi dbi) {
    txn_ = &txn;
    return mdb_cursor_open(txn.get(), dbi, &cursor_);
  }
  void close() {
    if (cursor_ != nullptr) mdb_cursor_close(std::exchange(cursor_, nullptr));
  }
  // Positions or steps; on success key and value point into the map (or, in a
  // write, at a page it changed).
  int get(MDB_cursor_op op, std::string_view* key, std::string_view* value) {
    MDB_val k = as_mdb_val(*key), v{};
    int rc = mdb_cursor_get(cursor_, &k, &v, op);
    if (rc == MDB_SUCCESS) rc = txn_->check_within_data_file(k);
    if (rc == MDB_SUCCESS) rc = txn_->check_within_data_file(v);
    if (rc == MDB_SUCCESS) {
      *key = as_bytes(k);
      *value = as_bytes(v);
    }
    return rc;
  }

 private:
  MDB_cursor* cursor_ = nullptr;
  const Transaction* txn_ = nullptr;  // the one it was opened in, which it never outlives
};

}  // namespace tarnu_vec
