// A gate that admits any number of holders, all of one mode at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarnu_vec {

// Holders of the mode in force pass at once; a holder of another mode waits
// until the last of them has left. Once one waits, newcomers of the mode in
// force wait behind it, so a steady stream of one mode cannot keep another out.
// The mutex is held only for a few instructions, never while a holder works.
class ModeGate {
 public:
  void enter(std::uint64_t mode) {
    std::unique_lock lock(mutex_);
    if (holders_ != 0 && (mode_ != mode || waiting_ != 0)) {
      ++waiting_;
      left_.wait(lock, [&] { return holders_ == 0 || mode_ == mode; });
      --waiting_;
    }
    mode_ = mode;
    ++holders_;
  }
  void leave() {
    std::unique_lock lock(mutex_);
    if (--holders_ != 0) return;
    lock.unlock();
    left_.notify_all();
  }

  // fork() handlers (store/pool/fork_safe_lock.h).
  void hold_lock_for_fork() { mutex_.lock(); }
  void release_lock_after_fork() { mutex_.unlock(); }

 private:
  std::mutex mutex_;  // guards the three fields below
  std::condition_variable left_;
  std::uint64_t mode_ = 0;
  std::size_t holders_ = 0;
  std::size_t waiting_ = 0;  // holders that wait to enter
};

}  // namespace tarnu_vec
