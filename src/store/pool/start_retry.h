// When a pool that is short of workers next tries to start the missing ones.
//
// A thread that cannot be created now may be creatable a moment later (a
// thread or memory limit that another thread or process reached for a while),
// so a short pool tries again, but not at every call: while tries keep
// failing, the pause before the next one doubles from 2 ms up to 2 s, and a
// busy caller pays for at most one failed thread creation every 2 s. A try
// that starts a worker begins again from the shortest pause.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnu_vec {

class StartRetry {
 public:
  // Whether the pause since the last failed try has passed; read by any thread.
  bool due() const { return now() >= next_try_.load(std::memory_order_relaxed); }

  // After a try, by the one thread that tried (under the start's lock).
  void tried(bool started_some) {
    failed_tries_ = started_some ? 0 : std::min(failed_tries_ + 1, 64u);
    next_try_.store(now() + pause_after(failed_tries_).count(), std::memory_order_relaxed);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds SHORTEST_PAUSE = std::chrono::milliseconds(2);
  static constexpr std::chrono::nanoseconds LONGEST_PAUSE = std::chrono::seconds(2);

  static std::chrono::nanoseconds pause_after(unsigned failed_tries) {
    std::chrono::nanoseconds pause = SHORTEST_PAUSE;
    for (unsigned i = 1; i < failed_tries && pause < LONGEST_PAUSE; ++i) pause *= 2;
    return std::min(pause, LONGEST_PAUSE);
  }

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  std::atomic<std::int64_t> next_try_{0};  // steady-clock nanoseconds
  unsigned failed_tries_ = 0;              // in a row
};

}  // namespace tarnu_vec
