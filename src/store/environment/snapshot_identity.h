// What tells one committed snapshot of a shard's data file from the others.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "store/environment/data_file_reads.h"
#include "store/environment/lmdb_file_layout.h"

namespace tarnu_vec {

// The transaction id alone does not tell snapshots apart: a backup restored
// over the data file, or another store's file copied over it, brings other
// pages under ids the file has had, and two small stores of one history can
// write the same meta pages. So a snapshot is known by the meta page that the
// file holds for it (its id, both trees' roots and page counts, the last page
// used), the main tree's root page, and the file's inode, size and change
// times as they were when these were read: a file written over changes its
// change time, and a tree whose pages differ differs in its root or counts
// unless it was forged to match.
struct SnapshotIdentity {
  MetaPage meta;
  std::vector<unsigned char> root;  // empty for an empty tree
  std::uint64_t device, inode, size;
  std::int64_t modified_ns, changed_ns;

  std::uint64_t txnid() const { return lmdb_file::read_meta(meta.data()).txnid; }
  bool operator==(const SnapshotIdentity&) const = default;
};

// The identity of the committed snapshot `snapshot` of the data file open as
// `fd`, of which a transaction holds the main database record `main` (from
// mdb_stat), read with pread; nothing when the file's meta page for it is not
// that snapshot's (overwritten by a later commit, or by a file copied in) or
// cannot be read.
std::optional<SnapshotIdentity> identify_snapshot(int fd, std::uint32_t page_size, std::uint64_t snapshot,
                                                  const MDB_stat& main);

}  // namespace tarnu_vec
