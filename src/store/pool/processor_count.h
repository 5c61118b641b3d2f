// The number of logical processors that this process may run on.
#pragma once

#include <cstddef>

namespace tarnu_vec {

// The processors in the process's CPU affinity mask (what `taskset` or a
// container's cpuset leaves it), however many the machine has; at least 1.
std::size_t usable_processor_count();

}  // namespace tarnu_vec
