// The rows that a store_flat_vectors call appends, read where they lie.
//
// The shards' tasks copy each row from the caller's array, through its
// strides, straight into the page that LMDB writes, so a call holds no copy of
// its rows beside the array and LMDB's pages. The array stays borrowed, its
// buffer exported, for the whole call; the identifiers are the call's
// converted list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/keys.h"

namespace tarnu_vec {

struct VectorRows {
  const char* data = nullptr;      // element [0, 0]
  std::ptrdiff_t row_stride = 0;   // in bytes; may be negative (reversed views)
  std::ptrdiff_t value_stride = 0;
  std::size_t cols = 0;
  const std::int64_t* ids = nullptr;  // ids[row] is stored with row `row`

  std::uint64_t record_len() const { return 8 + 4 * std::uint64_t{cols}; }

  // Writes the VectorRecord of one row at `record`.
  void write_record(std::size_t row, char* record) const {
    write_vector_record(record, ids[row], data + static_cast<std::ptrdiff_t>(row) * row_stride, value_stride, cols);
  }
};

// One shard's share of a store_flat_vectors call: the rows that go there, in
// the order of their identifiers.
struct VectorAppendBatch {
  std::vector<std::size_t> rows;

  bool empty() const { return rows.empty(); }
};

}  // namespace tarnu_vec
