#include "store/shard_environment.h"

namespace tarnu_vec {

void ShardEnvironment::apply_wanted_map_size() {
  if (wanted_map_size_ <= map_size_) return;
  if (mdb_env_set_mapsize(env_, wanted_map_size_) != MDB_SUCCESS) return;  // the map stays as it was
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = info.me_mapsize;
}

void ShardEnvironment::opened() {
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) != MDB_SUCCESS) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  map_size_ = wanted_map_size_ = info.me_mapsize;
}

bool ShardEnvironment::adopt_grown_map() {
  if (map_uses_ != 0 || mdb_env_set_mapsize(env_, 0) != MDB_SUCCESS) return false;
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = info.me_mapsize;
  apply_wanted_map_size();  // the other process's size may be below ours
  return true;
}

int ShardEnvironment::begin_transaction(unsigned flags, MDB_txn** txn) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (map_uses_ == 0) apply_wanted_map_size();
    ++map_uses_;
  }
  // Not under the mutex: a write transaction waits here for the shard's writer.
  int rc = mdb_txn_begin(env_, nullptr, flags, txn);
  if (rc == MDB_SUCCESS) return rc;
  std::unique_lock<std::mutex> lock(state_mutex_);
  --map_uses_;
  if (rc != MDB_MAP_RESIZED || !adopt_grown_map()) return rc;
  ++map_uses_;
  lock.unlock();
  rc = mdb_txn_begin(env_, nullptr, flags, txn);
  if (rc != MDB_SUCCESS) end_map_use();
  return rc;
}

void ShardEnvironment::end_map_use() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  --map_uses_;
}

int ShardEnvironment::read_statistics(MDB_stat* stat) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    ++map_uses_;
  }
  const int rc = mdb_env_stat(env_, stat);
  end_map_use();
  return rc;
}

void ShardEnvironment::request_map_size(std::size_t map_size) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (map_size > wanted_map_size_) wanted_map_size_ = map_size;
  if (map_uses_ == 0) apply_wanted_map_size();
}

}  // namespace tarnu_vec
