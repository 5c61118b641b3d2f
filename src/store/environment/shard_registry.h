// One LMDB environment per lock file in the process.
//
// LMDB's locks are POSIX record locks: they belong to the process and the file,
// those of one process never conflict with each other, and closing any
// descriptor of the lock file drops them all. Two environments on one lock.mdb
// in one process would therefore lose the locks when either closed, and another
// process would then write beside this one. So every store open on a shard
// shares its one environment and main database, counted here, and the
// environment closes when the last store releases it. An environment is known
// by the device and inode of its lock.mdb and of its data.mdb, so every spelling
// of a path (relative, trailing slash, symlink) and every hard-linked copy of
// the directory finds the same one; a directory whose files match an open
// environment in one of the two but not in both is refused.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "store/environment/lmdb_handles.h"

namespace tarnu_vec {

struct OpenShard;  // an open environment and the number of its users

// One store's use of a shard's environment. Move-only; the environment
// outlives every handle on it.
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
// shares the one already open in this process on the same files; a map size
// larger than the one in use is kept (ShardEnvironment::request_map_size).
// Throws StoreError: for a directory whose lock.mdb or data.mdb, but not both,
// is that of an open environment (a file replaced or hard-linked while open),
// for a data file that lacks a page it needs, for a file system too full to
// hold the lock file. Called with the interpreter lock held.
ShardHandle open_shard_environment(const std::string& path, std::uint64_t map_size);

// Holds the registry's lock and every environment's own across fork(), so that
// a child never inherits one that another thread held (store/pool/fork_safe_lock.h).
// Called when the module initialises.
void keep_environments_usable_across_fork();

}  // namespace tarnu_vec
