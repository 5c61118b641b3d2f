#include "store/store.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "store/fault.h"
#include "store/store_error.h"

namespace tarnu_vec {
namespace {

// Lists of more than this many handles would exceed the largest allocation.
constexpr std::uint64_t MAX_SHARD_COUNT = std::uint64_t{1} << 60;

std::string shard_path(std::string_view base_path, std::uint64_t shard) {
  return std::string(base_path) + "/shard_" + std::to_string(shard);
}

void create_shard_directory(const std::string& path) {
  // The OS would cut a path at its first NUL; refuse it rather than create another.
  if (path.find('\0') != std::string::npos) throw StoreError::io_without_code("the path holds a NUL character");
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw StoreError::io(error.value());
}

std::unique_ptr<ShardEnvironment> open_environment(const std::string& path, std::uint64_t map_size) {
  MDB_env* raw = nullptr;
  if (const int rc = mdb_env_create(&raw); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  auto env = std::make_unique<ShardEnvironment>(raw);  // closes on every failure below
  int rc = mdb_env_set_maxreaders(raw, SHARD_MAX_READERS);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxdbs(raw, SHARD_MAX_DBS);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(raw, static_cast<std::size_t>(map_size));
  if (rc == MDB_SUCCESS) rc = mdb_env_open(raw, path.c_str(), SHARD_ENV_FLAGS, SHARD_FILE_MODE);
  if (rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  return env;
}

MDB_dbi open_main_database(ShardEnvironment& env) {
  std::lock_guard<std::mutex> lock(env.database_open_mutex());
  Transaction txn;
  if (const int rc = txn.begin(env.get(), MDB_RDONLY); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  MDB_dbi dbi = 0;
  if (const int rc = mdb_dbi_open(txn.get(), nullptr, 0, &dbi); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  if (const int rc = txn.commit(); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  return dbi;
}

}  // namespace

MDB_env* Store::env(std::uint64_t shard) const {
  if (shard >= shard_envs.size()) raise_index_fault(shard_envs.size(), shard);
  return shard_envs[shard]->get();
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
  // On a failure `store` releases the environments opened so far, in shard order;
  // the directories made stay.
  for (std::uint64_t shard = 0; shard < num_shards; ++shard) {
    const std::string path = shard_path(base_path, shard);
    create_shard_directory(path);
    std::unique_ptr<ShardEnvironment> env = open_environment(path, map_size);
    const MDB_dbi dbi = open_main_database(*env);
    store.shard_envs.push_back(std::move(env));
    store.shard_dbs.push_back(dbi);
  }
  store.num_shards = num_shards;
  return store;
}

}  // namespace tarnu_vec
