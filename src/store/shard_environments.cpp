#include "store/shard_environments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "store/data_file_pages.h"
#include "store/store.h"
#include "store/store_error.h"

namespace tarnu_vec {

namespace {

struct FileId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileId&) const = default;
};

FileId file_id(const struct stat& status) { return FileId{status.st_dev, status.st_ino}; }

}  // namespace

struct OpenShard {
  std::unique_ptr<ShardEnvironment> env;
  FileId directory;
  pid_t opened_by = 0;    // an environment is usable only in the process that opened it
  std::size_t users = 0;  // guarded by the registry's mutex
};

namespace {

// Never destroyed: stores may be released after static destructors have run.
struct Registry {
  std::mutex mutex;  // held while an environment is opened, shared or closed
  std::map<FileId, OpenShard*> by_directory;
  pid_t process = ::getpid();  // whose environments by_directory holds
};
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// A directory's inode can be reused once it is deleted, while an environment
// of the deleted one is still open here: then its data file is not this one.
bool still_holds_data_file(const OpenShard& shard, const std::string& path) {
  int fd = -1;
  struct stat open_file, on_disk;
  return mdb_env_get_fd(shard.env->get(), &fd) == MDB_SUCCESS && ::fstat(fd, &open_file) == 0 &&
         ::stat((path + "/data.mdb").c_str(), &on_disk) == 0 && file_id(open_file) == file_id(on_disk);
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
  env->opened();
  check_data_file_pages(*env, path);
  return env;
}

MDB_dbi open_main_database(ShardEnvironment& env) {
  std::lock_guard<std::mutex> lock(env.database_open_mutex());
  Transaction txn;
  if (const int rc = txn.begin(env, MDB_RDONLY); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  MDB_dbi dbi = 0;
  if (const int rc = mdb_dbi_open(txn.get(), nullptr, 0, &dbi); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  if (const int rc = txn.commit(); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  return dbi;
}

}  // namespace

ShardEnvironment& ShardHandle::env() const { return *shard_->env; }

ShardHandle::~ShardHandle() {
  if (shard_ == nullptr) return;
  Registry& shards = registry();
  // Closed under the mutex: a new open of the directory waits until it is.
  std::lock_guard<std::mutex> lock(shards.mutex);
  if (--shard_->users != 0) return;
  // Inherited through fork(): closing it here would close descriptors of the
  // lock file, and with them this process's own locks on it.
  if (shard_->opened_by != ::getpid()) return;
  if (auto it = shards.by_directory.find(shard_->directory); it != shards.by_directory.end() && it->second == shard_) {
    shards.by_directory.erase(it);
  }
  delete shard_;
}

ShardHandle open_shard_environment(const std::string& path, std::uint64_t map_size) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) throw StoreError::io(errno);
  const FileId directory = file_id(status);
  Registry& shards = registry();
  std::lock_guard<std::mutex> lock(shards.mutex);
  if (shards.process != ::getpid()) {
    // A forked child opens environments of its own; the parent's stay as they are.
    shards.by_directory.clear();
    shards.process = ::getpid();
  }
  if (auto it = shards.by_directory.find(directory); it != shards.by_directory.end()) {
    OpenShard* shard = it->second;
    if (still_holds_data_file(*shard, path)) {
      ++shard->users;
      shard->env->request_map_size(static_cast<std::size_t>(map_size));
      return ShardHandle(shard);
    }
    shards.by_directory.erase(it);  // its stores keep it until they are released
  }
  auto shard = std::make_unique<OpenShard>();
  shard->env = open_environment(path, map_size);
  shard->env->set_main_dbi(open_main_database(*shard->env));
  shard->directory = directory;
  shard->opened_by = ::getpid();
  shard->users = 1;
  shards.by_directory.emplace(directory, shard.get());
  return ShardHandle(shard.release());
}

}  // namespace tarnu_vec
