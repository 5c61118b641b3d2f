#include "store/pool/processor_count.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace tarnu_vec {
namespace {

// The kernel refuses a mask smaller than its own (EINVAL), and a machine may
// have more processors than a cpu_set_t holds (1024); the mask is grown until
// it fits, up to more processors than any kernel supports.
constexpr std::size_t FIRST_MASK_PROCESSORS = CPU_SETSIZE;
constexpr std::size_t LARGEST_MASK_PROCESSORS = std::size_t{1} << 22;

// The processors in the affinity mask; 0 where it cannot be read.
std::size_t processors_in_affinity_mask() {
  for (std::size_t processors = FIRST_MASK_PROCESSORS; processors <= LARGEST_MASK_PROCESSORS; processors *= 2) {
    cpu_set_t* mask = CPU_ALLOC(processors);
    if (mask == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(processors);
    const int result = sched_getaffinity(0, bytes, mask);
    const int error = errno;
    const std::size_t count = result == 0 ? static_cast<std::size_t>(CPU_COUNT_S(bytes, mask)) : 0;
    CPU_FREE(mask);
    if (result == 0 || error != EINVAL) return count;
  }
  return 0;
}

}  // namespace

std::size_t usable_processor_count() {
  if (const std::size_t processors = processors_in_affinity_mask(); processors > 0) return processors;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace tarnu_vec
