#include "index/id_set.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

namespace tarnu_vec {

namespace {

// Drawn without a lock (a fork must find none held): threads that draw at once
// each draw, and the first to publish its key wins. 0 is never a key.
std::atomic<std::uint64_t> drawn_process_key{0};

std::uint64_t process_key() {
  std::uint64_t key = drawn_process_key.load(std::memory_order_relaxed);
  if (key != 0) return key;
  while (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
  }
  key |= 1;
  std::uint64_t published = 0;
  return drawn_process_key.compare_exchange_strong(published, key, std::memory_order_relaxed) ? key : published;
}

}  // namespace

std::uint64_t random_hash_key() {
  // One draw from the OS per process, then a counter: every set gets its own key
  // without a system call per set.
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = process_key() + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

namespace {
constexpr std::size_t MIN_SLOTS = 16;
}

void IdSet::grow_to_hold(std::size_t count) {
  const std::size_t new_size = std::bit_ceil(std::max(MIN_SLOTS, count * 2));
  if (new_size <= slots_.size()) return;
  std::vector<std::int64_t> old = std::exchange(slots_, std::vector<std::int64_t>(new_size, 0));
  mask_ = new_size - 1;
  for (std::int64_t id : old) {
    if (id == 0) continue;
    std::size_t i = home(id);
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = id;
  }
}

void IdSet::rebuild_from(const std::vector<std::int64_t>& ids) {
  slots_.clear();
  mask_ = 0;
  stored_ = 0;
  if (ids.empty()) {
    slots_.shrink_to_fit();
    return;
  }
  grow_to_hold(ids.size());
  for (std::int64_t id : ids) {
    std::size_t i = home(id);
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = id;
  }
  stored_ = ids.size();
}

// Backward-shift deletion: later members of the probe run move up so that no
// lookup meets a hole before its identifier.
void IdSet::erase_slot(std::size_t slot) {
  std::size_t hole = slot;
  for (std::size_t j = (hole + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
    const std::size_t want = home(slots_[j]);
    const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = 0;
  --stored_;
}

void IdSet::intersect_in_place(const IdSet& other) {
  if (other.size() < size()) {
    // Walk the smaller set: the members of `other` that this set holds.
    IdSet kept;
    kept.reserve(other.size());
    other.for_each([&](std::int64_t id) {
      if (contains(id)) kept.insert(id);
    });
    *this = std::move(kept);
    return;
  }
  holds_zero_ = holds_zero_ && other.holds_zero_;
  std::vector<std::int64_t> ids;
  ids.reserve(stored_);
  for (std::int64_t id : slots_) {
    if (id != 0 && other.contains(id)) ids.push_back(id);
  }
  if (ids.size() != stored_) rebuild_from(ids);
}

void IdSet::subtract_in_place(const IdSet& other) {
  if (other.empty() || empty()) return;
  if (other.holds_zero_) holds_zero_ = false;
  if (other.size() * 4 < size()) {
    other.for_each([&](std::int64_t id) {
      if (id == 0 || stored_ == 0) return;
      for (std::size_t i = home(id);; i = (i + 1) & mask_) {
        if (slots_[i] == 0) return;
        if (slots_[i] == id) {
          erase_slot(i);
          return;
        }
      }
    });
    return;
  }
  std::vector<std::int64_t> ids;
  ids.reserve(stored_);
  for (std::int64_t id : slots_) {
    if (id != 0 && !other.contains(id)) ids.push_back(id);
  }
  if (ids.size() != stored_) rebuild_from(ids);
}

void IdSet::union_from_ref(const IdSet& other) {
  reserve(size() + other.size());
  other.for_each([&](std::int64_t id) { insert(id); });
}

void IdSet::union_in_place(IdSet&& other) {
  if (other.size() > size()) std::swap(*this, other);
  union_from_ref(other);
  IdSet emptied = std::move(other);
}

}  // namespace tarnu_vec
