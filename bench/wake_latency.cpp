// What a thread that sleeps in the kernel while others work pays to resume: one
// thread sleeps on a futex, another, kept busy, wakes it after SLEEP_US
// microseconds, and the median time from the wake call to the sleeper running
// again is printed in seconds. With SPINNERS threads more kept busy beside
// them, as many processors are not idle when the sleeper is woken.
//
//     wake_latency SLEEP_US SPINNERS ROUNDS
//
// Built and run by bench/peers/fixed_cost.py: a search_flat call's thread
// sleeps so while the pool's workers read the shards.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SLEEP_US SPINNERS ROUNDS\n", argv[0]);
    return 2;
  }
  const std::int64_t sleep_ns = std::atoll(argv[1]) * 1000;
  const int spinners = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);

  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < spinners; ++i) {
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) relax();
    });
  }
  std::atomic<std::uint32_t> word{0};     // the round the sleeper was woken for
  std::atomic<std::uint32_t> asleep{0};   // the round the sleeper is about to sleep in
  std::atomic<std::int64_t> woken_at{0};  // when the waker called the kernel
  std::thread waker([&] {
    for (std::uint32_t round = 1; round <= static_cast<std::uint32_t>(rounds); ++round) {
      while (asleep.load() != round) relax();
      const std::int64_t start = now_ns();
      while (now_ns() - start < sleep_ns) relax();
      woken_at.store(now_ns());
      word.store(round);
      syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  });
  std::vector<std::int64_t> latencies;
  for (std::uint32_t round = 1; round <= static_cast<std::uint32_t>(rounds); ++round) {
    asleep.store(round);
    while (word.load() != round) syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, round - 1, nullptr, nullptr, 0);
    latencies.push_back(now_ns() - woken_at.load());
  }
  waker.join();
  stop.store(true);
  for (std::thread& thread : busy) thread.join();
  std::sort(latencies.begin(), latencies.end());
  std::printf("%.9f\n", static_cast<double>(latencies[latencies.size() / 2]) * 1e-9);
  return 0;
}
