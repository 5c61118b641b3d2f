// One LMDB environment per shard directory in the process.
//
// LMDB's locks are POSIX record locks: those of one process never conflict
// with each other, and closing any descriptor of the lock file drops them all.
// Two environments on one directory in one process would therefore lose the
// locks when either closed, and another process would then write beside this
// one. So every store open on a directory shares its one environment and main
// database, counted here, and the environment closes when the last store
// releases it. A directory is known by its device and inode, so every spelling
// of its path (relative, trailing slash, symlink) finds the same environment.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "store/lmdb_handles.h"

namespace tarnu_vec {

struct OpenShard;  // an open environment and the number of its users

// One store's use of a shard directory's environment. Move-only; the
// environment outlives every handle on it.
class ShardHandle {
 public:
  explicit ShardHandle(OpenShard* shard) : shard_(shard) {}
  ~ShardHandle();
  ShardHandle(ShardHandle&& other) noexcept : shard_(std::exchange(other.shard_, nullptr)) {}
  ShardHandle& operator=(ShardHandle&&) = delete;
  ShardHandle(const ShardHandle&) = delete;
  ShardHandle& operator=(const ShardHandle&) = delete;

  ShardEnvironment& env() const;

 private:
  OpenShard* shard_;
};

// Opens the environment and main database of an existing shard directory, or
// shares the one already open in this process; a map size larger than the
// one in use is kept (ShardEnvironment::request_map_size). A new environment
// whose data file is shorter than its last used page is refused. Throws
// StoreError. Called with the interpreter lock held.
ShardHandle open_shard_environment(const std::string& path, std::uint64_t map_size);

}  // namespace tarnu_vec
