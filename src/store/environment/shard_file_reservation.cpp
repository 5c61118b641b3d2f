#include "store/environment/shard_file_reservation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store/environment/file_descriptor.h"
#include "store/environment/regular_file.h"
#include "store/store.h"

namespace tarnu_vec {
namespace {

// What LMDB 0.9 gives lock.mdb for SHARD_MAX_READERS slots: a header of three
// 64-byte cache lines (the reader table's state, the writer's mutex, the first
// slot), then one 64-byte line per further slot.
constexpr off_t CACHE_LINE = 64;
constexpr off_t LOCK_FILE_BYTES = 3 * CACHE_LINE + (SHARD_MAX_READERS - 1) * CACHE_LINE;

// The regular file `path` opened for writing, made (mode as LMDB would) if
// missing; its size in *size.
FileDescriptor open_or_create(const std::string& path, off_t* size) {
  return open_regular_file(path, O_RDWR | O_CREAT, SHARD_FILE_MODE, size);
}

// Blocks for the first `length` bytes, the size unchanged: 0 or an errno.
// fallocate itself, not posix_fallocate: where the file system cannot
// allocate, the latter writes zeros, which could overwrite a live slot.
int reserve(int fd, off_t length) { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0 ? 0 : errno; }

int reserve_lock_file(const std::string& path) {
  off_t size = 0;
  const FileDescriptor file = open_or_create(path, &size);
  if (file.get() < 0) return errno;
  // Existing slots of a larger file too: a new reader may take any.
  return reserve(file.get(), std::max(size, LOCK_FILE_BYTES));
}

int reserve_data_file_header(const std::string& path) {
  // LMDB writes no meta page of a file that holds some: leave it unopened, as a
  // descriptor of it opened for writing costs its close.
  struct stat on_disk;
  if (::stat(path.c_str(), &on_disk) == 0 && on_disk.st_size != 0) return 0;
  off_t size = 0;
  const FileDescriptor file = open_or_create(path, &size);
  if (file.get() < 0) return errno;
  if (size != 0) return 0;  // written meanwhile by another process
  return reserve(file.get(), 2 * ::sysconf(_SC_PAGESIZE));
}

}  // namespace

int prepare_shard_files(const std::string& directory) {
  // LMDB opens the lock file first, and meets no data file when it fails there.
  int error = reserve_lock_file(directory + "/lock.mdb");
  if (error == 0) error = reserve_data_file_header(directory + "/data.mdb");
  return error == ENOSPC || error == EDQUOT ? error : 0;  // anything else is LMDB's to report, as it finds it
}

}  // namespace tarnu_vec
