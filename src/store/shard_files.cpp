#include "store/shard_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/file_descriptor.h"
#include "store/store.h"

namespace tarnu_vec {
namespace {

// What LMDB 0.9 gives lock.mdb for SHARD_MAX_READERS slots: a header of three
// 64-byte cache lines (the reader table's state, the writer's mutex, the first
// slot), then one 64-byte line per further slot. Allocating more would not
// harm, but LMDB would read the larger size as more reader slots.
constexpr off_t CACHE_LINE = 64;
constexpr off_t LOCK_FILE_BYTES = 3 * CACHE_LINE + (SHARD_MAX_READERS - 1) * CACHE_LINE;

// Opens `path`, creating it (mode as LMDB would) if missing; *made tells which.
int open_or_create(const std::string& path, bool* made) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, SHARD_FILE_MODE);
  if (fd >= 0) {
    *made = true;
    return fd;
  }
  // Made meanwhile by another process.
  return errno == EEXIST ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
}

int allocate_lock_file(const std::string& path, bool* made) {
  const FileDescriptor file(open_or_create(path, made));
  if (file.get() < 0) return errno;
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return errno;
  // Existing slots of a larger file are allocated too: a new reader may take any.
  const off_t length = status.st_size > LOCK_FILE_BYTES ? status.st_size : LOCK_FILE_BYTES;
  // fallocate itself, not posix_fallocate: where the file system cannot
  // allocate, the latter writes zeros, which could overwrite a live slot.
  if (::fallocate(file.get(), 0, 0, length) == 0) return 0;
  return errno;
}

int reserve_data_file_header(const std::string& path, bool* made) {
  // LMDB writes no meta page of a file that holds some: leave it unopened, as a
  // descriptor of it opened for writing costs its close.
  struct stat on_disk;
  if (::stat(path.c_str(), &on_disk) == 0 && on_disk.st_size != 0) return 0;
  const FileDescriptor file(open_or_create(path, made));
  if (file.get() < 0) return errno;
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return errno;
  if (status.st_size != 0) return 0;  // written meanwhile by another process
  const off_t two_meta_pages = 2 * ::sysconf(_SC_PAGESIZE);
  if (::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, two_meta_pages) == 0) return 0;
  return errno;
}

}  // namespace

int prepare_shard_files(const std::string& directory) {
  const std::string lock_file = directory + "/lock.mdb", data_file = directory + "/data.mdb";
  bool made_lock_file = false, made_data_file = false;
  int error = allocate_lock_file(lock_file, &made_lock_file);
  if (error == 0) error = reserve_data_file_header(data_file, &made_data_file);
  if (error != ENOSPC && error != EDQUOT) return 0;  // anything else is LMDB's to report, as it finds it
  if (made_lock_file) ::unlink(lock_file.c_str());
  if (made_data_file) ::unlink(data_file.c_str());
  return error;
}

}  // namespace tarnu_vec
