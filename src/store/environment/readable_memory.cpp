#include "store/environment/readable_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace tarnu_vec {
namespace {

constexpr std::size_t SCRATCH_SIZE = 4096;
constexpr std::size_t SCRATCH_SLICES = 64;  // bytes asked of one call: SCRATCH_SIZE * SCRATCH_SLICES

}  // namespace

Readability probe_readable(const void* start, std::size_t size) {
  // What the kernel copies is thrown away: every slice lands in the same scratch.
  std::array<unsigned char, SCRATCH_SIZE> scratch;
  std::array<iovec, SCRATCH_SLICES> local;
  for (iovec& slice : local) slice = iovec{scratch.data(), scratch.size()};
  auto at = reinterpret_cast<std::uintptr_t>(start);
  const pid_t self = ::getpid();  // asked each time: a forked child is another process
  while (size != 0) {
    const std::size_t ask = size < SCRATCH_SIZE * SCRATCH_SLICES ? size : SCRATCH_SIZE * SCRATCH_SLICES;
    const std::size_t slices = (ask + SCRATCH_SIZE - 1) / SCRATCH_SIZE;
    local[slices - 1].iov_len = ask - (slices - 1) * SCRATCH_SIZE;
    iovec remote{reinterpret_cast<void*>(at), ask};
    const ssize_t got = ::process_vm_readv(self, local.data(), slices, &remote, 1, 0);
    local[slices - 1].iov_len = SCRATCH_SIZE;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EFAULT ? Readability::Unreadable : Readability::Unknown;
    if (static_cast<std::size_t>(got) != ask) return Readability::Unreadable;  // it stopped at a fault
    at += ask;
    size -= ask;
  }
  return Readability::Readable;
}

}  // namespace tarnu_vec
