// Zeroed memory for the slots of a hash table, in one block.
//
// Large tables are read and written at random places, one cache line per
// identifier: they are mapped on their own, aligned to and advised for huge
// pages, so that a lookup seldom misses the TLB and the memory is cleared by
// the kernel once, page by page, when first touched. Small ones come from the
// heap. Allocation failure throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarnu_vec {

class SlotTable {
 public:
  SlotTable() = default;
  // `count` slots, all 0.
  explicit SlotTable(std::size_t count);
  ~SlotTable() { release(); }
  SlotTable(SlotTable&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}
  SlotTable& operator=(SlotTable&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::exchange(other.slots_, nullptr);
      count_ = std::exchange(other.count_, 0);
      mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
  }
  SlotTable(const SlotTable&) = delete;  // copies are explicit: copy()
  SlotTable& operator=(const SlotTable&) = delete;

  SlotTable copy() const;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::int64_t* data() { return slots_; }
  const std::int64_t* data() const { return slots_; }
  std::int64_t& operator[](std::size_t i) { return slots_[i]; }
  std::int64_t operator[](std::size_t i) const { return slots_[i]; }
  const std::int64_t* begin() const { return slots_; }
  const std::int64_t* end() const { return slots_ + count_; }

 private:
  void release() noexcept;

  std::int64_t* slots_ = nullptr;
  std::size_t count_ = 0;
  std::size_t mapped_bytes_ = 0;  // 0: from the heap
};

}  // namespace tarnu_vec
