// ShardEnvironment's check that a key or value LMDB hands back lies within the
// data file (check_within_data_file's slow path).
#include <lmdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "store/environment/process_mappings.h"
#include "store/environment/shard_environment.h"

namespace tarnu_vec {

void ShardEnvironment::forget_map_place() {
  map_start_.store(0, std::memory_order_relaxed);
  map_bytes_.store(map_size_, std::memory_order_relaxed);
  readable_end_.store(0, std::memory_order_relaxed);
}

int ShardEnvironment::check_past_readable_end(std::uintptr_t start, std::size_t size) {
  if (size == 0) return MDB_SUCCESS;  // nothing is read
  std::uintptr_t map_start = map_start_.load(std::memory_order_relaxed);
  if (map_start == 0) {
    // LMDB's keys and values lie in its map or, in a write, in pages it changed
    // on the heap; only the map is a shared mapping of a file.
    const MappingAtAddress mapping = find_mapping_at(start);
    if (mapping.kind == MappingAtAddress::Kind::Unavailable) {
      readable_end_.store(UINTPTR_MAX, std::memory_order_relaxed);  // nothing can be judged here
    }
    if (mapping.kind != MappingAtAddress::Kind::SharedFile) return MDB_SUCCESS;
    map_start = mapping.file_start;
    map_start_.store(map_start, std::memory_order_relaxed);
  }
  const std::size_t map_bytes = map_bytes_.load(std::memory_order_relaxed);
  if (start - map_start >= map_bytes) return MDB_SUCCESS;  // a page this write changed
  // The file grows under this process's commits and other processes'.
  int fd = -1;
  struct stat file;
  if (mdb_env_get_fd(env_, &fd) != MDB_SUCCESS || ::fstat(fd, &file) != 0) return MDB_SUCCESS;  // cannot tell
  const std::uintptr_t readable_end = map_start + std::min<std::uint64_t>(file.st_size, map_bytes);
  readable_end_.store(readable_end, std::memory_order_relaxed);
  std::uintptr_t end = 0;
  return __builtin_add_overflow(start, size, &end) || end > readable_end ? MDB_CORRUPTED : MDB_SUCCESS;
}

}  // namespace tarnu_vec
