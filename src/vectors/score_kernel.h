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
using PointedRecordsKernel = void (*)(const float* query, std::size_t dim, const char* const* vectors,
                                      std::size_t count, float* scores);

// Records back to back at a fixed stride: record i's vector starts at
// first + i * stride (any alignment).
struct StridedRun {
  const char* first;
  std::size_t count;
};

// scores[i] = the score of record i of `run`, for i in [0, run.count). While it
// scores, the kernel has the records it reads next fetched into the cache:
// its own, then the first of `next` (the run scored after this one, or none).
using StridedRecordsKernel = void (*)(const float* query, std::size_t dim, std::size_t stride, StridedRun run,
                                      StridedRun next, float* scores);

// One instruction set's kernels: for records picked one by one (a filter
// passes some of them), and for records back to back in one page.
struct ScoreKernel {
  PointedRecordsKernel pointed;
  StridedRecordsKernel strided;
};

struct ScoreKernelChoice {
  const char* name;  // "scalar", "avx2", "avx512"
  ScoreKernel kernel;
};

// The kernel for this process, chosen once from the CPU's features: the widest
// it has. TARNU_VEC_KERNEL=scalar|avx2|avx512 forces a path the CPU has; an
// unknown name, or a path the CPU lacks, leaves the choice to the CPU. When the
// variable is set, the choice is reported on standard error once.
const ScoreKernelChoice& score_kernel();

}  // namespace tarnu_vec
