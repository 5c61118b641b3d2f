// Appends of one dimension at a time on a store's shards.
//
// The dimension check of store_flat_vectors reads every shard before it writes
// any, so two calls of different dimensions could each pass it before either
// wrote, and leave pages that no dimension fits. Within this process a call
// therefore holds every shard's append gate in the mode of its record length
// from its check to its last commit: calls of one dimension pass together,
// one of another waits until they are done and then checks what they wrote.
// Other processes are not held back by it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/store.h"

namespace tarnu_vec {

class DimensionGateHold {
 public:
  // Waits, without the interpreter lock, until every shard admits record_len.
  DimensionGateHold(const Store& store, std::uint64_t record_len) {
    gates_.reserve(store.num_shards);
    for (std::uint64_t shard = 0; shard < store.num_shards; ++shard) gates_.push_back(&store.env(shard).append_gate());
    // One order for every call, whichever stores share which shards, so that
    // no calls wait for each other in a cycle (store/environment/mode_gate.h).
    std::sort(gates_.begin(), gates_.end());
    gates_.erase(std::unique(gates_.begin(), gates_.end()), gates_.end());
    for (std::size_t i = 0; i < gates_.size(); ++i) {
      try {
        gates_[i]->enter(record_len);
      } catch (...) {
        gates_.resize(i);
        leave_all();
        throw;
      }
    }
  }
  ~DimensionGateHold() { leave_all(); }
  DimensionGateHold(const DimensionGateHold&) = delete;
  DimensionGateHold& operator=(const DimensionGateHold&) = delete;

 private:
  void leave_all() {
    for (ModeGate* gate : gates_) gate->leave();
  }

  std::vector<ModeGate*> gates_;  // entered, in address order
};

}  // namespace tarnu_vec
