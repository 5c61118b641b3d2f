#include "store/environment/shard_environment.h"

namespace tarnu_vec {

void ShardEnvironment::opened() {
  MDB_envinfo info;
  MDB_stat stat;
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = wanted_map_size_ = info.me_mapsize;
  if (mdb_env_stat(env_, &stat) == MDB_SUCCESS) page_size_ = stat.ms_psize;
  forget_map_place();
}

int ShardEnvironment::begin_transaction(unsigned flags, MDB_txn** txn) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (map_uses_ == 0) apply_wanted_map_size();
    if (map_lost_) return MDB_PANIC;
    ++map_uses_;
  }
  // Not under the mutex: a write transaction waits here for the shard's writer.
  int rc = mdb_txn_begin(env_, nullptr, flags, txn);
  if (rc == MDB_SUCCESS) return rc;
  std::unique_lock<std::mutex> lock(state_mutex_);
  --map_uses_;
  if (rc != MDB_MAP_RESIZED || !adopt_grown_map()) return map_lost_ ? MDB_PANIC : rc;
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
    if (map_lost_) return MDB_PANIC;
    ++map_uses_;
  }
  const int rc = mdb_env_stat(env_, stat);
  end_map_use();
  return rc;
}

std::optional<SnapshotIdentity> ShardEnvironment::identify_snapshot(std::uint64_t snapshot,
                                                                    const MDB_stat& main) const {
  int fd = -1;
  if (mdb_env_get_fd(env_, &fd) != MDB_SUCCESS) return std::nullopt;
  return tarnu_vec::identify_snapshot(fd, static_cast<std::uint32_t>(page_size_), snapshot, main);
}

void ShardEnvironment::clear_stale_readers() {
  int dead = 0;
  mdb_reader_check(env_, &dead);  // a failure leaves the slots as they were
}

}  // namespace tarnu_vec
