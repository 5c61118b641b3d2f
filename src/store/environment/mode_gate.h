// A gate that admits any number of holders, all of one mode at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarnu_vec {

// Newcomers of the mode in force pass at once while nobody waits. A newcomer of
// another mode waits in line, and so does every newcomer after it, of whatever
// mode: a steady stream of one mode cannot keep another out. When the last
// holder leaves, the first in line and every one right behind it of the same
// mode enter together.
//
// Threads that take several gates, each in one order of the gates for all,
// never wait for each other in a cycle: a thread waits at a gate only for its
// holders, each of which is at work or waits at a gate later in the order, and
// for those ahead of it in the gate's line. Every wait points to a later gate or
// to an earlier place in the same line, so no chain of waits comes back.
//
// A wait cannot be cut short: it ends when the holders ahead have left. The
// mutex is held only for a few instructions, never while a holder works or
// while a waiter sleeps.
class ModeGate {
 public:
  void enter(std::uint64_t mode) {
    std::unique_lock lock(mutex_);
    if (first_ == nullptr && (holders_ == 0 || mode_ == mode)) {
      mode_ = mode;
      ++holders_;
      return;
    }
    // There are holders: the line's first is let in as the last of them leaves.
    Waiter me{mode};
    (last_ != nullptr ? last_->next : first_) = &me;
    last_ = &me;
    admitted_.wait(lock, [&] { return me.admitted; });
  }

  void leave() {
    std::unique_lock lock(mutex_);
    if (--holders_ != 0 || first_ == nullptr) return;
    mode_ = first_->mode;
    while (first_ != nullptr && first_->mode == mode_) {
      first_->admitted = true;
      first_ = first_->next;
      ++holders_;
    }
    if (first_ == nullptr) last_ = nullptr;
    lock.unlock();
    admitted_.notify_all();
  }

  // fork() handlers (store/pool/fork_safe_lock.h).
  void hold_lock_for_fork() { mutex_.lock(); }
  void release_lock_after_fork() { mutex_.unlock(); }

 private:
  // One waiting thread's place in line, on its own stack until it is admitted.
  struct Waiter {
    std::uint64_t mode;
    bool admitted = false;
    Waiter* next = nullptr;
  };

  std::mutex mutex_;  // guards every field below
  std::condition_variable admitted_;
  std::uint64_t mode_ = 0;
  std::size_t holders_ = 0;  // admitted and not yet left; never 0 while someone waits
  Waiter* first_ = nullptr;  // the line, in order of arrival
  Waiter* last_ = nullptr;
};

}  // namespace tarnu_vec
