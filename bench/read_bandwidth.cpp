// The memory-read limit that a search's bandwidth is set against: every thread
// sums its share of one buffer, all at once, and the best time of a pass over
// the whole buffer is printed in seconds.
//
//     read_bandwidth BYTES THREADS PASSES
//
// Built and run by bench/search.py. The threads are started once and wait for
// each pass spinning, so that a short pass times the reading, not the waking.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Four independent sums, so that the adds keep up with the loads.
std::uint64_t sum_words(const std::uint64_t* words, std::size_t count) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    a += words[i];
    b += words[i + 1];
    c += words[i + 2];
    d += words[i + 3];
  }
  for (; i < count; ++i) a += words[i];
  return a + b + c + d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BYTES THREADS PASSES\n", argv[0]);
    return 2;
  }
  const std::size_t bytes = std::strtoull(argv[1], nullptr, 10);
  const std::size_t threads = std::max<std::size_t>(1, std::strtoull(argv[2], nullptr, 10));
  const int passes = std::max(1, std::atoi(argv[3]));
  const std::size_t words = std::max<std::size_t>(1, bytes / 8);
  const std::size_t share = (words + threads - 1) / threads;
  auto* buffer = static_cast<std::uint64_t*>(std::aligned_alloc(64, (share * threads * 8 + 63) / 64 * 64));
  if (buffer == nullptr) return 1;

  std::vector<std::uint64_t> sums(threads * 8);  // a cache line per thread
  std::atomic<int> released{0};                   // passes begun
  std::atomic<std::size_t> ended{0};              // shares read by the other threads, over all passes
  std::vector<std::thread> readers;
    for (std::size_t t = 1; t < threads; ++t) {
    readers.emplace_back([&, t] {
      std::uint64_t* mine = buffer + t * share;
      std::memset(mine, static_cast<int>(t + 1), share * 8);  // each thread touches its own pages first
      ended.fetch_add(1);
      for (int pass = 1; pass <= passes; ++pass) {
        while (released.load(std::memory_order_acquire) < pass) {
        }
        sums[t * 8] += sum_words(mine, share);
        ended.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }
  std::memset(buffer, 1, share * 8);
  while (ended.load() < threads - 1) {
  }
  double best = 1e30;
  for (int pass = 1; pass <= passes; ++pass) {
    const auto begun = std::chrono::steady_clock::now();
    released.store(pass, std::memory_order_release);
    sums[0] += sum_words(buffer, share);
    while (ended.load(std::memory_order_acquire) < (threads - 1) * (pass + 1)) {
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  }
  for (std::thread& reader : readers) reader.join();
  std::uint64_t total = 0;
  for (std::size_t t = 0; t < threads; ++t) total += sums[t * 8];
  std::printf("%.9f %llu\n", best, static_cast<unsigned long long>(total & 1));
  std::free(buffer);
  return 0;
}
