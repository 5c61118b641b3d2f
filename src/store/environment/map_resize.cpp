// The map-size rules of ShardEnvironment: a size is tried beside the map in
// use before LMDB replaces it, and a map that another process grew is adopted.
#include <lmdb.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "store/environment/data_file_reads.h"
#include "store/environment/lmdb_file_layout.h"
#include "store/environment/shard_environment.h"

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
  int fd = -1;
  if (mdb_env_get_fd(env, &fd) != MDB_SUCCESS) return 0;
  const std::optional<MetaPages> pages = read_metas(fd, static_cast<std::uint32_t>(page_size));
  if (!pages) return 0;
  const lmdb_file::Meta first = lmdb_file::read_meta(pages->at(0).data());
  const lmdb_file::Meta second = lmdb_file::read_meta(pages->at(1).data());
  const bool second_newer = second.magic == lmdb_file::META_MAGIC &&
                            (first.magic != lmdb_file::META_MAGIC || second.txnid > first.txnid);
  const lmdb_file::Meta& newest = second_newer ? second : first;
  return newest.magic == lmdb_file::META_MAGIC ? static_cast<std::size_t>(newest.map_size) : 0;
}

}  // namespace

std::size_t ShardEnvironment::map_size_lmdb_makes(std::size_t size) const {
  MDB_envinfo info;
  std::size_t holds = 0;
  if (mdb_env_info(env_, &info) != MDB_SUCCESS ||
      __builtin_mul_overflow(std::size_t{info.me_last_pgno} + 1, page_size_, &holds)) {
    return SIZE_MAX;  // cannot be made
  }
  return std::max(size, holds);
}

bool ShardEnvironment::resize_map(std::size_t size) {
  if (try_mapping(env_, map_size_lmdb_makes(size)) != 0) return false;  // the map stays as it was
  const int rc = mdb_env_set_mapsize(env_, size);
  if (rc == MDB_SUCCESS) {
    MDB_envinfo info;
    if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = info.me_mapsize;
  }
  ++map_changes_;
  forget_map_place();
  // EINVAL is refused before the old map goes; any other failure is of the new map.
  if (rc != MDB_SUCCESS) map_lost_ = rc != EINVAL;
  return rc == MDB_SUCCESS;
}

void ShardEnvironment::apply_wanted_map_size() {
  if (wanted_map_size_ > map_size_ && !map_lost_) resize_map(wanted_map_size_);
}

bool ShardEnvironment::adopt_grown_map() {
  if (map_uses_ != 0 || map_lost_) return false;
  return resize_map(std::max(newest_recorded_map_size(env_, page_size_), wanted_map_size_));
}

void ShardEnvironment::request_map_size(std::size_t map_size) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (map_size <= wanted_map_size_) return;
  // Refused now, in the call that asks, rather than by a later call's resize.
  if (const int error = try_mapping(env_, map_size_lmdb_makes(map_size)); error != 0) throw StoreError::lmdb(error);
  wanted_map_size_ = map_size;
  if (map_uses_ == 0) apply_wanted_map_size();
}

}  // namespace tarnu_vec
