// ShardEnvironment's check that a key or value LMDB hands back lies within the
// data file (check_within_data_file's slow path).
#include <lmdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "store/environment/map_place.h"
#include "store/environment/readable_memory.h"
#include "store/environment/shard_environment.h"

namespace tarnu_vec {
namespace {

// Read-only transactions a writer begins to find the map: another process's
// commit between its begin and the reading of the file spoils one.
constexpr int MAP_PLACE_ATTEMPTS = 3;

}  // namespace

void ShardEnvironment::forget_map_place() {
  map_start_.store(0, std::memory_order_relaxed);
  map_bytes_.store(map_size_, std::memory_order_relaxed);
  readable_end_.store(0, std::memory_order_relaxed);
}

MapPlace ShardEnvironment::locate_map(MDB_txn* txn, bool read_only, int fd) {
  MapPlace place{MapPlace::Kind::Overwritten};
  if (read_only) {
    place = find_map_place(txn, main_dbi_, fd, static_cast<std::uint32_t>(page_size_));
    if (place.kind == MapPlace::Kind::Found || place.kind == MapPlace::Kind::Unfollowable) return place;
    // LMDB handed back bytes of a tree that the snapshot's own meta page says is empty.
    if (place.kind == MapPlace::Kind::EmptyTree) return {MapPlace::Kind::Unfollowable};
  }
  // Any snapshot of this map serves. A writer's keys and values may lie in
  // pages it changed, on the heap, and the snapshot it began from is the last
  // committed one: no commit comes while it holds the shard's writer.
  for (int attempt = 0; attempt < MAP_PLACE_ATTEMPTS; ++attempt) {
    MDB_txn* own = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &own) != MDB_SUCCESS) break;
    const MapPlace fresh = find_map_place(own, main_dbi_, fd, static_cast<std::uint32_t>(page_size_));
    mdb_txn_abort(own);
    if (fresh.kind == MapPlace::Kind::Found || fresh.kind == MapPlace::Kind::Unfollowable) return fresh;
    // A writer whose snapshot began empty reads only what it wrote; a reader's
    // own snapshot is not the empty one.
    if (fresh.kind == MapPlace::Kind::EmptyTree && !read_only) return fresh;
  }
  return place;
}

int ShardEnvironment::check_past_readable_end(std::uintptr_t start, std::size_t size, MDB_txn* txn,
                                              bool read_only) {
  if (size == 0) return MDB_SUCCESS;  // nothing is read
  int fd = -1;
  if (mdb_env_get_fd(env_, &fd) != MDB_SUCCESS) return MDB_CORRUPTED;  // nothing to judge by: not read
  std::uintptr_t map_start = map_start_.load(std::memory_order_relaxed);
  if (map_start == 0) {
    const MapPlace place = locate_map(txn, read_only, fd);
    // A writer whose snapshot began empty reads only what it wrote: on the heap,
    // or in pages it spilled to the file, which it wrote there first.
    if (place.kind == MapPlace::Kind::EmptyTree) return MDB_SUCCESS;
    if (place.kind == MapPlace::Kind::Unfollowable) return MDB_CORRUPTED;  // cannot be shown to lie in the file
    if (place.kind != MapPlace::Kind::Found) {
      // Commits wrote over every snapshot's meta page that could place the
      // map, or none could begin: the kernel tells whether the bytes can be read.
      return probe_readable(reinterpret_cast<const void*>(start), size) == Readability::Readable ? MDB_SUCCESS
                                                                                                 : MDB_CORRUPTED;
    }
    map_start = place.start;
    map_start_.store(map_start, std::memory_order_relaxed);
  }
  const std::size_t map_bytes = map_bytes_.load(std::memory_order_relaxed);
  if (start - map_start >= map_bytes) return MDB_SUCCESS;  // a page this write changed
  // The file grows under this process's commits and other processes'.
  struct stat file;
  if (::fstat(fd, &file) != 0) return MDB_CORRUPTED;
  const std::uintptr_t readable_end = map_start + std::min<std::uint64_t>(file.st_size, map_bytes);
  readable_end_.store(readable_end, std::memory_order_relaxed);
  std::uintptr_t end = 0;
  return __builtin_add_overflow(start, size, &end) || end > readable_end ? MDB_CORRUPTED : MDB_SUCCESS;
}

}  // namespace tarnu_vec
