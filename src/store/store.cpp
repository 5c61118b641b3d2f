#include "store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include "store/fault.h"
#include "store/store_error.h"

namespace tarnu_vec {
namespace {

// Lists of more than this many handles would exceed the largest allocation.
constexpr std::uint64_t MAX_SHARD_COUNT = std::uint64_t{1} << 60;

std::string shard_path(std::string_view base_path, std::uint64_t shard) {
  return std::string(base_path) + "/shard_" + std::to_string(shard);
}

bool is_directory(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir with every missing parent; returns 0 or the errno of the mkdir that
// failed, so that the caller reports what the system said (EEXIST for a
// regular file in the way, ENOTDIR for a file among the parents).
int make_directories(const std::string& path) {
  if (is_directory(path)) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int error = errno;
  if (error == ENOENT) {
    std::size_t end = path.find_last_not_of('/');
    end = end == std::string::npos ? std::string::npos : path.find_last_of('/', end);
    if (end != std::string::npos) end = path.find_last_not_of('/', end);
    if (end != std::string::npos) {
      if (const int parent_error = make_directories(path.substr(0, end + 1)); parent_error != 0) return parent_error;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      const int retry_error = errno;
      return is_directory(path) ? 0 : retry_error;
    }
  }
  return is_directory(path) ? 0 : error;  // made meanwhile by another process
}

void create_shard_directory(const std::string& path) {
  // The OS would cut a path at its first NUL; refuse it rather than create another.
  if (path.find('\0') != std::string::npos) throw StoreError::io_without_code("the path holds a NUL character");
  if (const int error = make_directories(path); error != 0) throw StoreError::io(error);
}

}  // namespace

ShardEnvironment& Store::env(std::uint64_t shard) const {
  if (shard >= shard_envs.size()) raise_index_fault(shard_envs.size(), shard);
  return shard_envs[shard].env();
}

MDB_dbi Store::dbi(std::uint64_t shard) const {
  if (shard >= shard_dbs.size()) raise_index_fault(shard_dbs.size(), shard);
  return shard_dbs[shard];
}

Store open_store(std::string_view base_path, std::uint64_t num_shards, std::uint64_t map_size) {
  if (num_shards >= MAX_SHARD_COUNT) raise_fault(CAPACITY_OVERFLOW_FAULT);
  Store store;
  store.shard_envs.reserve(num_shards);
  store.shard_dbs.reserve(num_shards);
  // Each environment's shard: one reached by two shard paths (a symlink, a
  // hard-linked copy) would return every hit twice and split its routing.
  std::unordered_map<const ShardEnvironment*, std::uint64_t> shard_of_environment;
  // On a failure `store` releases the environments opened so far, in shard order;
  // the directories made stay.
  for (std::uint64_t shard = 0; shard < num_shards; ++shard) {
    const std::string path = shard_path(base_path, shard);
    create_shard_directory(path);
    ShardHandle env = open_shard_environment(path, map_size);
    if (const auto [first, added] = shard_of_environment.emplace(&env.env(), shard); !added) {
      throw StoreError::lmdb_described(path + " is the same LMDB environment as " +
                                       shard_path(base_path, first->second) + ": each shard needs files of its own");
    }
    const MDB_dbi dbi = env.env().main_dbi();
    store.shard_envs.push_back(std::move(env));
    store.shard_dbs.push_back(dbi);
  }
  store.num_shards = num_shards;
  return store;
}

}  // namespace tarnu_vec
