#include "index/id_set.h"

#include <sys/random.h>

#include <atomic>
#include <cstdint>

namespace tarnu_vec {

std::uint64_t random_hash_key() {
  // One draw from the OS per process, then a counter: every set gets its own key
  // without a system call per set.
  static const std::uint64_t process_key = [] {
    std::uint64_t key = 0;
    while (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
    }
    return key;
  }();
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = process_key + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace tarnu_vec
