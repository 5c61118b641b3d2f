// A value derived from one committed snapshot of a shard, kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "store/environment/data_file_reads.h"
#include "store/environment/lmdb_file_layout.h"

namespace tarnu_vec {

// What tells one committed snapshot of a shard from the others: the meta page
// that the data file holds for it (ShardEnvironment::identify_snapshot), with
// its transaction id, both trees' roots and page counts and the last page used.
// The id alone does not: a backup restored over the file, or another store's
// file copied over it, brings other pages under ids this file has had. (A file
// forged to repeat a meta page of this one is taken for it.)
struct SnapshotIdentity {
  MetaPage meta;
  std::uint64_t txnid() const { return lmdb_file::read_meta(meta.data()).txnid; }
  bool operator==(const SnapshotIdentity&) const = default;
};

// Holds one note: a value that some feature computed from the snapshot
// `snapshot` identifies, for any later call (of any store on the shard, on any
// thread) that reads the same snapshot. Every commit, of this process or
// another, gives the next snapshot a new id, so a note is found only where it
// still holds. What the value means is the feature's; the slot only keeps it.
class SnapshotNoteSlot {
 public:
  // The value noted for `snapshot`, or null.
  std::shared_ptr<const void> find(const SnapshotIdentity& snapshot) const {
    std::lock_guard lock(mutex_);
    return value_ && snapshot_ == snapshot ? value_ : nullptr;
  }
  // Notes `value` for `snapshot`, unless the note kept is of a later snapshot
  // (one that a slower call would otherwise push out).
  void keep(const SnapshotIdentity& snapshot, std::shared_ptr<const void> value) {
    std::unique_lock lock(mutex_);
    if (value_ && snapshot_.txnid() > snapshot.txnid()) return;
    snapshot_ = snapshot;
    value_.swap(value);
    lock.unlock();  // the value replaced is freed outside the lock
  }

  // fork() handlers (store/pool/fork_safe_lock.h).
  void hold_lock_for_fork() { mutex_.lock(); }
  void release_lock_after_fork() { mutex_.unlock(); }

 private:
  mutable std::mutex mutex_;  // guards the two fields below
  SnapshotIdentity snapshot_{};
  std::shared_ptr<const void> value_;
};

}  // namespace tarnu_vec
