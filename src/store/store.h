// The store value: one LMDB environment and main database per shard.
//
// Filled by open_store and never changed afterwards, so tasks on any thread read
// it without a lock. Entry s of both lists belongs to shard s. Each environment
// is shared with the other stores of this process on the same directory and
// closes when the last of them releases it (store/environment/shard_registry.h).
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "store/environment/lmdb_handles.h"
#include "store/environment/shard_registry.h"

namespace tarnu_vec {

inline constexpr unsigned SHARD_MAX_READERS = 2048;
inline constexpr unsigned SHARD_MAX_DBS = 1;
inline constexpr unsigned SHARD_ENV_FLAGS = MDB_NOTLS | MDB_MAPASYNC;
inline constexpr mdb_mode_t SHARD_FILE_MODE = 0644;

struct Store {
  std::vector<ShardHandle> shard_envs;
  std::vector<MDB_dbi> shard_dbs;
  std::uint64_t num_shards = 0;

  // Bounds-checked access; an index past the lists is a fault.
  ShardEnvironment& env(std::uint64_t shard) const;
  MDB_dbi dbi(std::uint64_t shard) const;
};

// Creates "{base_path}/shard_{i}" for every shard and opens its environment.
// Throws StoreError (OSError for Python) or Fault (a shard count too large to size).
Store open_store(std::string_view base_path, std::uint64_t num_shards, std::uint64_t map_size);

}  // namespace tarnu_vec
