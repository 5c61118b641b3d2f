// The checks of a shard's data file at open: what LMDB would open and then end
// the process on is refused with StoreError, and everything else left to LMDB.
#pragma once

#include <string>

#include "store/environment/shard_environment.h"

namespace tarnu_vec {

// Called once the environment of the shard directory `path` is open, before
// anything reads a page of it: a page past the file's end would end the process
// with SIGBUS at its first read.
//
// LMDB's last used page number also counts pages that a write allocated and
// freed again without writing them, so a whole data file may end before that
// page. When it does, the trees of the current snapshot are walked with pread,
// one page at a time and never through the map, under a read transaction that
// keeps their pages from reuse. A page they reach that the file does not hold
// raises StoreError ("<path>/data.mdb is damaged: ..."), and so does a last page
// whose end no 64-bit offset can reach. A file that holds them all is extended
// with zeros (fallocate, which overwrites nothing) to its last used page, so
// that the next open need not walk it and a read below that page finds zeros,
// which LMDB reports as an error, rather than the end of the file. What the walk
// cannot interpret it does not hold against the file: a doubtful file opens.
void check_data_file_pages(ShardEnvironment& env, const std::string& path);

// Called before mdb_env_open on the shard directory `path`: a data file whose
// two meta pages LMDB would accept, but whose page size is impossible or that
// root a tree at a meta page (a forged or damaged copy) raises StoreError,
// where LMDB would end the process with SIGFPE, SIGBUS or a failed assertion.
// Everything else, from a file that is no LMDB file to one that cannot be read
// or is not a regular file, is left for LMDB to refuse in its own words.
void check_meta_pages_before_open(const std::string& path);

}  // namespace tarnu_vec
