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
// Slots fetched ahead of the one being probed: enough misses in flight to
// cover a table that lies beyond the core's own caches.
constexpr std::size_t FETCH_AHEAD = 64;
// Identifiers gathered from a table before they are placed or looked up.
constexpr std::size_t CHUNK = 512;
}  // namespace

template <class Visit>
void IdSet::visit_homes(std::span<const std::int64_t> ids, Visit&& visit) const {
  const std::size_t n = ids.size();
  std::size_t homes[FETCH_AHEAD];
  const std::size_t lead = std::min(n, FETCH_AHEAD);
  for (std::size_t i = 0; i < lead; ++i) {
    homes[i] = home(ids[i]);
    __builtin_prefetch(slots_.data() + homes[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = i % FETCH_AHEAD;
    const std::size_t this_home = homes[at];
    if (i + FETCH_AHEAD < n) {
      homes[at] = home(ids[i + FETCH_AHEAD]);
      __builtin_prefetch(slots_.data() + homes[at]);
    }
    visit(i, this_home);
  }
}

template <class F>
void IdSet::for_each_chunk(F&& f) const {
  if (stored_ == 0) return;
  std::int64_t chunk[CHUNK];
  std::size_t filled = 0;
  for (std::int64_t id : slots_) {
    if (id == 0) continue;
    chunk[filled++] = id;
    if (filled == CHUNK) {
      f(std::span<const std::int64_t>(chunk, filled));
      filled = 0;
    }
  }
  if (filled != 0) f(std::span<const std::int64_t>(chunk, filled));
}

void IdSet::place(std::size_t home_slot, std::int64_t id) {
  std::size_t i = home_slot;
  while (slots_[i] != 0) {
    if (slots_[i] == id) return;
    i = (i + 1) & mask_;
  }
  slots_[i] = id;
  ++stored_;
}

void IdSet::insert_all(std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  reserve(stored_ + ids.size());
  visit_homes(ids, [&](std::size_t i, std::size_t home_slot) {
    if (ids[i] == 0) {
      holds_zero_ = true;
    } else {
      place(home_slot, ids[i]);
    }
  });
}

void IdSet::contains_each(std::span<const std::int64_t> ids, bool* held) const {
  if (stored_ == 0) {
    for (std::size_t i = 0; i < ids.size(); ++i) held[i] = ids[i] == 0 && holds_zero_;
    return;
  }
  visit_homes(ids, [&](std::size_t i, std::size_t home_slot) {
    const std::int64_t id = ids[i];
    if (id == 0) {
      held[i] = holds_zero_;
      return;
    }
    for (std::size_t s = home_slot;; s = (s + 1) & mask_) {
      if (slots_[s] == id) {
        held[i] = true;
        return;
      }
      if (slots_[s] == 0) {
        held[i] = false;
        return;
      }
    }
  });
}

void IdSet::grow_to_hold(std::size_t count) {
  const std::size_t new_size = std::bit_ceil(std::max(MIN_SLOTS, count * 2));
  if (new_size <= slots_.size()) return;
  IdSet old(key_);
  old.slots_ = std::exchange(slots_, SlotTable(new_size));
  old.mask_ = std::exchange(mask_, new_size - 1);
  old.stored_ = std::exchange(stored_, 0);
  old.for_each_chunk([&](std::span<const std::int64_t> ids) {
    visit_homes(ids, [&](std::size_t i, std::size_t home_slot) { place(home_slot, ids[i]); });
  });
}

void IdSet::rebuild_from(const std::vector<std::int64_t>& ids) {
  slots_ = SlotTable();
  mask_ = 0;
  stored_ = 0;
  if (ids.empty()) return;
  grow_to_hold(ids.size());
  visit_homes(ids, [&](std::size_t i, std::size_t home_slot) { place(home_slot, ids[i]); });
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
    std::vector<std::int64_t> kept;
    kept.reserve(other.stored_);
    bool held[CHUNK];
    other.for_each_chunk([&](std::span<const std::int64_t> ids) {
      contains_each(ids, held);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (held[i]) kept.push_back(ids[i]);
      }
    });
    holds_zero_ = holds_zero_ && other.holds_zero_;
    rebuild_from(kept);
    return;
  }
  holds_zero_ = holds_zero_ && other.holds_zero_;
  keep_where(other, true);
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
  keep_where(other, false);
}

void IdSet::keep_where(const IdSet& other, bool held_there) {
  std::vector<std::int64_t> kept;
  kept.reserve(stored_);
  bool held[CHUNK];
  for_each_chunk([&](std::span<const std::int64_t> ids) {
    other.contains_each(ids, held);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (held[i] == held_there) kept.push_back(ids[i]);
    }
  });
  if (kept.size() != stored_) rebuild_from(kept);
}

void IdSet::union_from_ref(const IdSet& other) {
  reserve(size() + other.size());
  if (other.holds_zero_) holds_zero_ = true;
  other.for_each_chunk([&](std::span<const std::int64_t> ids) { insert_all(ids); });
}

void IdSet::union_in_place(IdSet&& other) {
  if (other.size() > size()) std::swap(*this, other);
  union_from_ref(other);
  IdSet emptied = std::move(other);
}

}  // namespace tarnu_vec
