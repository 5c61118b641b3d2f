// A value derived from one committed snapshot of a shard, kept between calls.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "store/environment/snapshot_identity.h"

namespace tarnu_vec {

// Holds one note: a value that some feature computed from the snapshot that
// `snapshot` identifies (snapshot_identity.h), for any later call (of any store
// on the shard, on any thread) that reads the same snapshot. Every commit, of
// this process or another, makes a snapshot of another identity, and so does a
// file written over the data file, so a note is found only where it still
// holds. What the value means is the feature's; the slot only keeps it.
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
