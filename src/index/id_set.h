// IdSet: a hash set of signed 64-bit identifiers.
//
// Open addressing with linear probing over a power-of-two SlotTable, at most
// half full. Each set draws its hash key from the operating system's random
// source (a clone keeps its original's key), so its iteration order is
// unspecified and differs between runs and between sets. Slot value 0 marks an
// empty slot; the identifier 0 itself is held by a flag beside the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "index/slot_table.h"

namespace tarnu_vec {

std::uint64_t random_hash_key();

class IdSet {
 public:
  IdSet() : key_(random_hash_key()) {}
  // A moved-from set is empty (and keeps its key).
  IdSet(IdSet&& other) noexcept
      : slots_(std::move(other.slots_)),
        mask_(std::exchange(other.mask_, 0)),
        stored_(std::exchange(other.stored_, 0)),
        holds_zero_(std::exchange(other.holds_zero_, false)),
        key_(other.key_) {}
  IdSet& operator=(IdSet&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      mask_ = std::exchange(other.mask_, 0);
      stored_ = std::exchange(other.stored_, 0);
      holds_zero_ = std::exchange(other.holds_zero_, false);
      key_ = other.key_;
    }
    return *this;
  }
  IdSet(const IdSet&) = delete;  // copies are explicit: clone()
  IdSet& operator=(const IdSet&) = delete;

  // True when the identifier was not held before.
  bool insert(std::int64_t id) {
    if (id == 0) return !std::exchange(holds_zero_, true);
    if ((stored_ + 1) * 2 > slots_.size()) grow_to_hold(stored_ + 1);
    std::size_t i = home(id);
    while (slots_[i] != 0) {
      if (slots_[i] == id) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = id;
    ++stored_;
    return true;
  }

  bool contains(std::int64_t id) const {
    if (id == 0) return holds_zero_;
    if (stored_ == 0) return false;
    for (std::size_t i = home(id);; i = (i + 1) & mask_) {
      if (slots_[i] == id) return true;
      if (slots_[i] == 0) return false;
    }
  }

  // Adds every identifier of `ids`. For many identifiers far faster than one
  // insert each: the table grows at most once, and the slots of the coming
  // identifiers are fetched into the cache while earlier ones are placed.
  void insert_all(std::span<const std::int64_t> ids);

  // held[i] = contains(ids[i]) for every i; the slots are fetched ahead as by
  // insert_all.
  void contains_each(std::span<const std::int64_t> ids, bool* held) const;

  // Has the slot where a lookup of `id` begins fetched into the cache, for a
  // contains() a little later.
  void fetch_slot(std::int64_t id) const {
    if (stored_ != 0) __builtin_prefetch(slots_.data() + home(id));
  }

  std::size_t size() const { return stored_ + (holds_zero_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  // Room for `count` identifiers without growing.
  void reserve(std::size_t count) {
    if (count * 2 > slots_.size()) grow_to_hold(count);
  }

  template <class F>
  void for_each(F&& f) const {
    if (holds_zero_) f(std::int64_t{0});
    if (stored_ == 0) return;
    for (std::int64_t id : slots_) {
      if (id != 0) f(id);
    }
  }

  IdSet clone() const {
    IdSet copy(key_);
    copy.slots_ = slots_.copy();
    copy.mask_ = mask_;
    copy.stored_ = stored_;
    copy.holds_zero_ = holds_zero_;
    return copy;
  }

  // Keeps only the identifiers that `other` holds.
  void intersect_in_place(const IdSet& other);
  // Removes the identifiers that `other` holds.
  void subtract_in_place(const IdSet& other);
  // Adds every identifier of `other`, which is unchanged.
  void union_from_ref(const IdSet& other);
  // Adds every identifier of `other`, which is left empty.
  void union_in_place(IdSet&& other);

 private:
  explicit IdSet(std::uint64_t key) : key_(key) {}

  std::size_t home(std::int64_t id) const {
    std::uint64_t x = static_cast<std::uint64_t>(id) ^ key_;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x) & mask_;
  }
  void grow_to_hold(std::size_t count);
  // Empties the table and refills it with `ids` (none of them 0).
  void rebuild_from(const std::vector<std::int64_t>& ids);
  // Puts a nonzero identifier into the probe run that starts at its home slot,
  // unless held there already. The table has room for it.
  void place(std::size_t home_slot, std::int64_t id);
  // Calls visit(i, home(ids[i])) for every i in order, having the slot of
  // ids[i + FETCH_AHEAD] fetched before.
  template <class Visit>
  void visit_homes(std::span<const std::int64_t> ids, Visit&& visit) const;
  // Calls f(chunk) with the nonzero identifiers of the table, a span at a time.
  template <class F>
  void for_each_chunk(F&& f) const;
  void erase_slot(std::size_t slot);
  // Keeps the identifiers whose presence in `other` is `held_there`.
  void keep_where(const IdSet& other, bool held_there);

  SlotTable slots_;                  // empty, or a power of two in size
  std::size_t mask_ = 0;             // slots_.size() - 1
  std::size_t stored_ = 0;           // nonzero identifiers in slots_
  bool holds_zero_ = false;
  std::uint64_t key_;
};

}  // namespace tarnu_vec
