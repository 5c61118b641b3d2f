// Opening a shard's file for a look before mdb_env_open.
//
// Such a look must never wait (opening a FIFO for reading waits for a writer),
// never make a terminal the process's own, and never read or allocate anything
// but a regular file: whatever else is at the path (a FIFO, a directory, a
// device, a socket) is for LMDB to open and report in its own words.
#pragma once

#include <sys/types.h>

#include <string>

#include "store/environment/file_descriptor.h"

namespace tarnu_vec {

// The regular file at `path`, opened with `flags` (with O_CREAT, made with
// `mode`), and its size in *size; or no descriptor (get() < 0) when it cannot
// be opened or is no regular file: errno is then open's, or ENODEV for a file
// of another kind, which is never opened where a stat shows its kind first.
FileDescriptor open_regular_file(const std::string& path, int flags, mode_t mode = 0, off_t* size = nullptr);

}  // namespace tarnu_vec
