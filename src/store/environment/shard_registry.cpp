#include "store/environment/shard_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "store/environment/open_checks.h"
#include "store/pool/fork_safe_lock.h"
#include "store/environment/shard_file_reservation.h"
#include "store/store.h"
#include "store/store_error.h"

namespace tarnu_vec {

namespace {

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// The identity of the file at `path`, or nothing when there is none or it
// cannot be had (a symlink loop, a name too long): LMDB's open meets the same
// and reports it.
std::optional<FileId> file_at(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileId{status.st_dev, status.st_ino};
}

// A shard directory's two files.
struct ShardFileIds {
  std::optional<FileId> lock_file;
  std::optional<FileId> data_file;
  // As they are on disk now.
  static ShardFileIds at(const std::string& path) {
    return ShardFileIds{file_at(path + "/lock.mdb"), file_at(path + "/data.mdb")};
  }
};

}  // namespace

struct OpenShard {
  std::unique_ptr<ShardEnvironment> env;
  FileId lock_file;
  FileId data_file;
  std::string path;       // as first opened, for messages
  pid_t opened_by = 0;    // an environment is usable only in the process that opened it
  std::size_t users = 0;  // guarded by the registry's mutex
};

namespace {

// Never destroyed: stores may be released after static destructors have run.
struct Registry {
  std::mutex mutex;  // held while an environment is opened, shared or closed
  std::vector<OpenShard*> open;  // few: one per shard of the stores open
  pid_t process = ::getpid();    // whose environments `open` holds
};
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// The open environment on either of the directory's files, if any.
OpenShard* find_open_shard(const Registry& shards, const ShardFileIds& files) {
  for (OpenShard* shard : shards.open) {
    if (shard->lock_file == files.lock_file || shard->data_file == files.data_file) return shard;
  }
  return nullptr;
}

void open_environment(ShardEnvironment& env, const std::string& path, std::uint64_t map_size) {
  MDB_env* raw = env.get();
  int rc = mdb_env_set_maxreaders(raw, SHARD_MAX_READERS);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxdbs(raw, SHARD_MAX_DBS);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(raw, static_cast<std::size_t>(map_size));
  if (rc == MDB_SUCCESS) rc = mdb_env_open(raw, path.c_str(), SHARD_ENV_FLAGS, SHARD_FILE_MODE);
  if (rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  env.opened();
  // The slots of processes that died inside a read would keep their pages from reuse.
  env.clear_stale_readers();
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

// A new environment on a directory that no open one uses.
std::unique_ptr<OpenShard> open_new_shard(const std::string& path, std::uint64_t map_size) {
  check_meta_pages_before_open(path);
  if (const int error = prepare_shard_files(path); error != 0) throw StoreError::io(error);
  auto shard = std::make_unique<OpenShard>();
  MDB_env* raw = nullptr;
  if (const int rc = mdb_env_create(&raw); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  shard->env = std::make_unique<ShardEnvironment>(raw);  // closes on every failure below
  open_environment(*shard->env, path, map_size);
  check_data_file_pages(*shard->env, path);
  shard->env->set_main_dbi(open_main_database(*shard->env));
  // The data file as opened; LMDB does not give the lock file's descriptor.
  int data_fd = -1;
  struct stat data_file, lock_file;
  if (const int rc = mdb_env_get_fd(raw, &data_fd); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  if (::fstat(data_fd, &data_file) != 0) throw StoreError::lmdb(errno);
  // Fails only for a lock file removed since LMDB opened it.
  if (::stat((path + "/lock.mdb").c_str(), &lock_file) != 0) throw StoreError::lmdb(errno);
  shard->lock_file = FileId{lock_file.st_dev, lock_file.st_ino};
  shard->data_file = FileId{data_file.st_dev, data_file.st_ino};
  shard->path = path;
  shard->opened_by = ::getpid();
  shard->users = 1;
  return shard;
}

StoreError files_of_another_environment(const std::string& path, const OpenShard& shard) {
  return StoreError::lmdb_described(
      path + " cannot be opened: its lock.mdb or its data.mdb, but not both, is a file of " + shard.path +
      ", which is open in this process (a file replaced or hard-linked while open); a second environment on one "
      "lock file would drop this process's locks on it");
}

}  // namespace

ShardEnvironment& ShardHandle::env() const { return *shard_->env; }

ShardHandle::~ShardHandle() {
  if (shard_ == nullptr) return;
  Registry& shards = registry();
  // Closed under the mutex: a new open of the same files waits until it is.
  std::lock_guard<std::mutex> lock(shards.mutex);
  if (--shard_->users != 0) return;
  // Inherited through fork(): closing it here would close descriptors of the
  // lock file, and with them this process's own locks on it.
  if (shard_->opened_by != ::getpid()) return;
  std::erase(shards.open, shard_);
  delete shard_;
}

ShardHandle open_shard_environment(const std::string& path, std::uint64_t map_size) {
  Registry& shards = registry();
  std::lock_guard<std::mutex> lock(shards.mutex);
  if (shards.process != ::getpid()) {
    // A forked child opens environments of its own; the parent's stay as they are.
    shards.open.clear();
    shards.process = ::getpid();
  }
  const ShardFileIds files = ShardFileIds::at(path);
  if (OpenShard* shard = find_open_shard(shards, files)) {
    // Both files open already: the lock file cannot tell a copy from the original.
    if (!(shard->lock_file == files.lock_file && shard->data_file == files.data_file)) {
      throw files_of_another_environment(path, *shard);
    }
    shard->env->request_map_size(static_cast<std::size_t>(map_size));  // may throw: counted after
    ++shard->users;
    return ShardHandle(shard);
  }
  std::unique_ptr<OpenShard> shard = open_new_shard(path, map_size);
  if (const OpenShard* other = find_open_shard(shards, ShardFileIds{shard->lock_file, shard->data_file})) {
    // Files swapped in by another process while this one opened them: closing
    // the new environment would drop the other's locks, so it is left open.
    StoreError error = files_of_another_environment(path, *other);
    static_cast<void>(shard.release());
    throw error;
  }
  shards.open.push_back(shard.get());
  return ShardHandle(shard.release());
}

namespace {

// The registry's lock, then every open environment's own: the order in which
// an open takes them.
struct EnvironmentLocks {
  void lock() {
    Registry& shards = registry();
    shards.mutex.lock();
    for (OpenShard* shard : shards.open) shard->env->hold_locks_for_fork();
  }
  void unlock() {
    Registry& shards = registry();
    for (OpenShard* shard : shards.open) shard->env->release_locks_after_fork();
    shards.mutex.unlock();
  }
};
EnvironmentLocks environment_locks;

}  // namespace

void keep_environments_usable_across_fork() { keep_usable_across_fork<environment_locks>(); }

}  // namespace tarnu_vec
