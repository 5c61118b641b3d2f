// Sleeping in the kernel on a 32-bit word, and a flag built on it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace tarnu_vec {

// Sleeps while `word` holds `expected` (until `timeout`, if any); may return early.
inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout = nullptr) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// Wakes up to `sleepers` threads sleeping on `word`.
inline void futex_wake(std::atomic<std::uint32_t>& word, int sleepers) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}

// A flag that one thread sleeps on in the kernel until another raises it: no
// spinning, and one wake-up where a condition variable can add a second (on its
// mutex, still held by the notifying thread). The raising thread may still be in
// the wake call when the sleeper has returned and freed the flag; the kernel then
// finds no one waiting at that address, as after a mutex is unlocked.
class Signal {
 public:
  void raise() {
    raised_.store(1, std::memory_order_release);
    futex_wake(raised_, 1);
  }
  void wait() {
    while (raised_.load(std::memory_order_acquire) == 0) futex_wait(raised_, 0);
  }

 private:
  std::atomic<std::uint32_t> raised_{0};
};

}  // namespace tarnu_vec
