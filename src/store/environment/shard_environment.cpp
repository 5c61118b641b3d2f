#include "store/environment/shard_environment.h"

#include <climits>

#include "store/pool/futex.h"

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
  const bool writer = (flags & MDB_RDONLY) == 0;
  std::uint64_t map_seen = 0;  // the map this begin tries
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (map_uses_ == 0) apply_wanted_map_size();
    if (map_lost_) return MDB_PANIC;
    start_map_use(writer);
    map_seen = map_changes_;
  }
  for (int adopted = 0;; ++adopted) {
    // Not under the mutex: a write transaction waits here for the shard's writer.
    const int rc = mdb_txn_begin(env_, nullptr, flags, txn);
    if (rc == MDB_SUCCESS) return rc;
    std::unique_lock<std::mutex> lock(state_mutex_);
    end_map_use(writer);
    if (rc != MDB_MAP_RESIZED || adopted == MAX_GROWN_MAP_ADOPTIONS) return map_lost_ ? MDB_PANIC : rc;
    // Another process grew the data past this map: adopt it once this process's
    // other uses of the map have ended, unless another begin adopted it meanwhile.
    if (!await_other_uses(lock, map_seen, writer)) return map_lost_ ? MDB_PANIC : rc;
    if (map_changes_ == map_seen && !adopt_grown_map()) return map_lost_ ? MDB_PANIC : rc;
    start_map_use(writer);
    map_seen = map_changes_;
  }
}

void ShardEnvironment::start_map_use(bool writer) {
  ++map_uses_;
  if (!writer) return;
  ++map_writers_;
  if (map_waiters_ != 0) wake_map_waiters();  // waiting reads give up rather than wait for a writer
}

void ShardEnvironment::end_map_use(bool writer) {
  --map_uses_;
  if (writer) --map_writers_;
  if (map_uses_ == 0 && map_waiters_ != 0) wake_map_waiters();
}

void ShardEnvironment::wake_map_waiters() {
  map_use_ended_.fetch_add(1, std::memory_order_release);
  futex_wake(map_use_ended_, INT_MAX);
}

bool ShardEnvironment::await_other_uses(std::unique_lock<std::mutex>& lock, std::uint64_t seen, bool writer) {
  // Reads end without waiting for anyone; a write may be waiting for another
  // process's writer, which a read never waits for.
  while (map_uses_ != 0 && map_changes_ == seen) {
    if ((map_writers_ != 0 && !writer) || map_lost_) return false;
    const std::uint32_t ended = map_use_ended_.load(std::memory_order_acquire);
    ++map_waiters_;
    lock.unlock();
    futex_wait(map_use_ended_, ended);  // not a condition variable: a forked child finds no waiter's state
    lock.lock();
    --map_waiters_;
  }
  return !map_lost_;
}

void ShardEnvironment::transaction_ended(bool read_only) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  end_map_use(!read_only);
}

int ShardEnvironment::read_statistics(MDB_stat* stat) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (map_lost_) return MDB_PANIC;
    start_map_use(false);
  }
  const int rc = mdb_env_stat(env_, stat);
  transaction_ended(true);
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
