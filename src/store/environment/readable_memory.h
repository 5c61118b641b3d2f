// Whether this process's memory can be read without a signal, asked of the
// kernel, which copies it and reports a fault where a read would take one (a
// map past its file's end): the bytes themselves are never touched here.
#pragma once

#include <cstddef>

namespace tarnu_vec {

enum class Readability {
  Readable,
  Unreadable,  // a read of some byte would fault
  Unknown,     // the kernel would not say (the call is refused here)
};

// Needs no file descriptor and no /proc.
Readability probe_readable(const void* start, std::size_t size);

}  // namespace tarnu_vec
