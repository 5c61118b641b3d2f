#include "index/slot_table.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace tarnu_vec {
namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
// From this size on a table is mapped on its own, in whole huge pages.
constexpr std::size_t MAPPED_FROM_BYTES = HUGE_PAGE_BYTES;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// A zeroed mapping of `bytes` (a multiple of the huge page) that begins on a
// huge page boundary: mapped with one huge page of slack, which is then cut off.
void* map_aligned(std::size_t bytes) {
  const std::size_t mapped = bytes + HUGE_PAGE_BYTES;
  void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(at);
  char* const aligned = reinterpret_cast<char*>(round_up(reinterpret_cast<std::uintptr_t>(start), HUGE_PAGE_BYTES));
  if (aligned != start) munmap(start, static_cast<std::size_t>(aligned - start));
  char* const tail = aligned + bytes;
  if (tail != start + mapped) munmap(tail, static_cast<std::size_t>(start + mapped - tail));
  // Only advice: without transparent huge pages the table works on small pages.
  madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}

}  // namespace

SlotTable::SlotTable(std::size_t count) {
  if (count == 0) return;
  if (count > SIZE_MAX / sizeof(std::int64_t)) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(std::int64_t);
  if (bytes >= MAPPED_FROM_BYTES) {
    mapped_bytes_ = round_up(bytes, HUGE_PAGE_BYTES);
    slots_ = static_cast<std::int64_t*>(map_aligned(mapped_bytes_));
  } else {
    slots_ = static_cast<std::int64_t*>(std::calloc(count, sizeof(std::int64_t)));
    if (slots_ == nullptr) throw std::bad_alloc();
  }
  count_ = count;
}

SlotTable SlotTable::copy() const {
  SlotTable copied(count_);
  if (count_ != 0) std::memcpy(copied.slots_, slots_, count_ * sizeof(std::int64_t));
  return copied;
}

void SlotTable::release() noexcept {
  if (slots_ == nullptr) return;
  if (mapped_bytes_ != 0) {
    munmap(slots_, mapped_bytes_);
  } else {
    std::free(slots_);
  }
  slots_ = nullptr;
  count_ = 0;
  mapped_bytes_ = 0;
}

}  // namespace tarnu_vec
