#include "store/environment/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnu_vec {

FileDescriptor open_regular_file(const std::string& path, int flags, mode_t mode, off_t* size) {
  struct stat status;
  // Opening a device may itself act on it.
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    errno = ENODEV;
    return FileDescriptor(-1);
  }
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return FileDescriptor(-1);
  // Replaced since the stat, perhaps.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    errno = ENODEV;
    return FileDescriptor(-1);
  }
  if (size != nullptr) *size = status.st_size;
  return FileDescriptor(fd);
}

}  // namespace tarnu_vec
