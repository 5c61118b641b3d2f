// An open file descriptor, closed when destroyed.
#pragma once

#include <unistd.h>

#include <utility>

namespace tarnu_vec {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}  // fd < 0: none was opened
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tarnu_vec
