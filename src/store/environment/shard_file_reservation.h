// Disk blocks for the parts of a shard's files that LMDB writes through a map
// or must write whole, reserved before mdb_env_open.
//
// LMDB sizes a new lock.mdb with ftruncate and then writes it through a shared
// map: on a full file system the first store to an unallocated page of it ends
// the process with SIGBUS. And a data.mdb whose two meta pages were only half
// written cannot be opened again. With the blocks reserved first, a full file
// system is an ENOSPC at open instead.
//
// Neither file's size or content is changed: another process may have it open,
// and LMDB sizes the lock file itself, only while it holds the file's exclusive
// lock (a process that has it mapped counts its reader slots by that size).
// Blocks reserved past a file's end (FALLOC_FL_KEEP_SIZE) become its blocks
// when it is extended over them.
#pragma once

#include <string>

namespace tarnu_vec {

// Reserves the blocks of the whole of lock.mdb, at the size LMDB gives it or
// the larger size it has, and, for a data.mdb that is empty or missing, those of
// its two meta pages; makes either file (empty) if missing, as LMDB would.
// Returns 0, or ENOSPC or EDQUOT when the file system has no room; nothing it
// made is removed, and a later open uses it. Anything else (a file system that
// cannot reserve, a file it may not open, no regular file) is left for
// mdb_env_open to meet and report.
int prepare_shard_files(const std::string& directory);

}  // namespace tarnu_vec
