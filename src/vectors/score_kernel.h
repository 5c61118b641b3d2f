// Exact dot products of one query with many stored vectors.
//
// Every score is the sequential float32 sum that defines it: an accumulator
// starting at -0.0, then for j = 0 .. dim-1 in order acc = acc + q[j] * v[j],
// the product and the sum each rounded to float32, never fused, never
// reordered. The SIMD variants keep that order and vectorise across records
// instead (one record per lane), so every variant gives the same bits.
#pragma once

#include <cstddef>

namespace tarnu_vec {

// scores[i] = the score of the vector whose first float is at vectors[i]
// (any alignment), for i in [0, count).
using ScoreKernel = void (*)(const float* query, std::size_t dim, const char* const* vectors, std::size_t count,
                             float* scores);

struct ScoreKernelChoice {
  const char* name;  // "scalar", "avx2", "avx512"
  ScoreKernel kernel;
};

// The kernel for this process, chosen once from the CPU's features: the widest
// it has. TARNU_VEC_KERNEL=scalar|avx2|avx512 forces a path the CPU has; an
// unknown name, or a path the CPU lacks, leaves the choice to the CPU. When the
// variable is set, the choice is reported on standard error once.
const ScoreKernelChoice& score_kernel();

// The definition, used for the records that do not fill a SIMD block.
void score_records_scalar(const float* query, std::size_t dim, const char* const* vectors, std::size_t count,
                          float* scores);

}  // namespace tarnu_vec
