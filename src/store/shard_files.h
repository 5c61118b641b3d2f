// Disk blocks for the parts of a shard's files that LMDB writes through a map
// or must write whole, allocated before mdb_env_open.
//
// LMDB sizes a new lock.mdb with ftruncate and then writes it through a shared
// map: on a full file system the first store to an unallocated page of it ends
// the process with SIGBUS. And a data.mdb whose two meta pages were only half
// written cannot be opened again. With the blocks allocated first, a full file
// system is an ENOSPC at open instead, and the files are left as they were.
#pragma once

#include <string>

namespace tarnu_vec {

// Allocates the whole of lock.mdb (never shrinking it) and, for a data.mdb that
// is empty or missing, the blocks of its two meta pages (without changing its
// size, which tells LMDB the file is new). Returns 0, or ENOSPC or EDQUOT when
// the file system has no room, after removing the files it made; any other
// failure (a file system that cannot allocate, a file it may not open) is left
// for mdb_env_open to meet and report.
int prepare_shard_files(const std::string& directory);

}  // namespace tarnu_vec
