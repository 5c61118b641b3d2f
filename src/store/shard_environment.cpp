#include "store/shard_environment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnu_vec {
namespace {

// Whether a map of `size` bytes of the data file can be made now, beside the
// one in use; the probe maps it as LMDB does and unmaps it at once.
int try_mapping(MDB_env* env, std::size_t size) {
  int fd = -1;
  if (const int rc = mdb_env_get_fd(env, &fd); rc != MDB_SUCCESS) return rc;
  void* probe = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (probe == MAP_FAILED) return errno;
  ::munmap(probe, size);
  return 0;
}

// The map size in the newer of the data file's two meta pages, which another
// process's commit raised: what mdb_env_set_mapsize(env, 0) would adopt. Read
// from the file, as the meta pages in this map may be changing under a writer.
std::size_t newest_recorded_map_size(MDB_env* env, std::size_t page_size) {
  // A meta page: 16 bytes of page header, then the magic (4), the version (4),
  // the fixed address (8), the map size (8), two database records of 48 bytes,
  // the last page (8) and the transaction id (8).
  constexpr std::size_t MAGIC = 16, MAP_SIZE = 32, TXN_ID = 144, META_BYTES = 152;
  constexpr std::uint32_t META_MAGIC = 0xBEEFC0DE;
  int fd = -1;
  if (mdb_env_get_fd(env, &fd) != MDB_SUCCESS) return 0;
  std::size_t newest_size = 0;
  std::uint64_t newest_txn = 0;
  for (int meta = 0; meta < 2; ++meta) {
    unsigned char bytes[META_BYTES];
    if (::pread(fd, bytes, sizeof bytes, static_cast<off_t>(meta * page_size)) != sizeof bytes) continue;
    std::uint32_t magic;
    std::uint64_t size, txn;
    std::memcpy(&magic, bytes + MAGIC, sizeof magic);
    std::memcpy(&size, bytes + MAP_SIZE, sizeof size);
    std::memcpy(&txn, bytes + TXN_ID, sizeof txn);
    if (magic != META_MAGIC || (newest_size != 0 && txn < newest_txn)) continue;
    newest_size = static_cast<std::size_t>(size);
    newest_txn = txn;
  }
  return newest_size;
}

}  // namespace

bool ShardEnvironment::resize_map(std::size_t size) {
  if (try_mapping(env_, size) != 0) return false;  // the map stays as it was
  if (const int rc = mdb_env_set_mapsize(env_, size); rc != MDB_SUCCESS) {
    // EINVAL is refused before the old map goes; any other failure is of the new map.
    map_lost_ = rc != EINVAL;
    return false;
  }
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = info.me_mapsize;
  return true;
}

void ShardEnvironment::apply_wanted_map_size() {
  if (wanted_map_size_ > map_size_ && !map_lost_) resize_map(wanted_map_size_);
}

void ShardEnvironment::opened() {
  MDB_envinfo info;
  MDB_stat stat;
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = wanted_map_size_ = info.me_mapsize;
  if (mdb_env_stat(env_, &stat) == MDB_SUCCESS) page_size_ = stat.ms_psize;
}

bool ShardEnvironment::adopt_grown_map() {
  if (map_uses_ != 0 || map_lost_) return false;
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) != MDB_SUCCESS) return false;
  // LMDB rounds a map up to the pages the data holds; the probe must try what it will make.
  std::size_t holds = 0;
  if (__builtin_mul_overflow(std::size_t{info.me_last_pgno} + 1, page_size_, &holds)) return false;
  return resize_map(std::max({newest_recorded_map_size(env_, page_size_), wanted_map_size_, holds}));
}

int ShardEnvironment::begin_transaction(unsigned flags, MDB_txn** txn) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (map_uses_ == 0) apply_wanted_map_size();
    if (map_lost_) return ENOMEM;
    ++map_uses_;
  }
  // Not under the mutex: a write transaction waits here for the shard's writer.
  int rc = mdb_txn_begin(env_, nullptr, flags, txn);
  if (rc == MDB_SUCCESS) return rc;
  std::unique_lock<std::mutex> lock(state_mutex_);
  --map_uses_;
  if (rc != MDB_MAP_RESIZED || !adopt_grown_map()) return map_lost_ ? ENOMEM : rc;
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
    if (map_lost_) return ENOMEM;
    ++map_uses_;
  }
  const int rc = mdb_env_stat(env_, stat);
  end_map_use();
  return rc;
}

void ShardEnvironment::request_map_size(std::size_t map_size) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (map_size <= wanted_map_size_) return;
  // Refused now, in the call that asks, rather than by a later call's resize.
  if (const int error = try_mapping(env_, map_size); error != 0) throw StoreError::lmdb(error);
  wanted_map_size_ = map_size;
  if (map_uses_ == 0) apply_wanted_map_size();
}

int ShardEnvironment::clear_stale_readers() {
  int dead = 0;
  if (mdb_reader_check(env_, &dead) != MDB_SUCCESS) return 0;
  return dead;
}

}  // namespace tarnu_vec
