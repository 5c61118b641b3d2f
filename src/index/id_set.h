// IdSet: a hash set of signed 64-bit identifiers.
//
// Each set draws its hash key from the operating system's random source, so its
// iteration order is unspecified and differs between runs and between sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace tarnu_vec {

struct IdHash {
  std::uint64_t key;
  std::size_t operator()(std::int64_t id) const noexcept {
    std::uint64_t x = static_cast<std::uint64_t>(id) ^ key;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
};

std::uint64_t random_hash_key();

class IdSet {
 public:
  IdSet() : ids_(0, IdHash{random_hash_key()}) {}

  bool insert(std::int64_t id) { return ids_.insert(id).second; }
  bool contains(std::int64_t id) const { return ids_.find(id) != ids_.end(); }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  void reserve(std::size_t count) { ids_.reserve(count); }
  template <class F>
  void for_each(F&& f) const {
    for (std::int64_t id : ids_) f(id);
  }

  IdSet clone() const {
    IdSet copy;
    copy.ids_.insert(ids_.begin(), ids_.end());
    return copy;
  }
  void intersect_in_place(const IdSet& other) {
    for (auto it = ids_.begin(); it != ids_.end();) it = other.contains(*it) ? std::next(it) : ids_.erase(it);
  }
  void subtract_in_place(const IdSet& other) {
    if (other.empty()) return;
    for (auto it = ids_.begin(); it != ids_.end();) it = other.contains(*it) ? ids_.erase(it) : std::next(it);
  }
  void union_from_ref(const IdSet& other) { ids_.insert(other.ids_.begin(), other.ids_.end()); }
  void union_in_place(IdSet&& other) {
    union_from_ref(other);
    other.ids_.clear();
  }

 private:
  std::unordered_set<std::int64_t, IdHash> ids_;
};

}  // namespace tarnu_vec
