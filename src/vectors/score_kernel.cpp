#include "vectors/score_kernel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/pool/setting_report.h"

#if defined(__x86_64__)
// GCC 12 reports the deliberately undefined upper lanes inside the AVX-512
// intrinsics as maybe-uninitialized; every lane our code reads is defined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#endif

namespace tarnu_vec {
namespace {

constexpr const char* KERNEL_VARIABLE = "TARNU_VEC_KERNEL";

inline float load_float(const char* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

constexpr std::size_t CACHE_LINE = 64;
// How far a stream of records back to back is fetched ahead of the block being
// scored: a whole block of records up to 2 KB long, 16 per block.
constexpr std::size_t STREAM_AHEAD_BYTES = 32768;

// A loop of prefetch builtins alone counts as having no effect and may be
// dropped whole by the compiler; a volatile asm statement stays.
#if defined(__x86_64__)
inline void prefetch_line(const char* p) { asm volatile("prefetcht0 (%0)" : : "r"(p)); }
// Into the outer cache only: a long stream does not hold the fill buffers that
// the loads of the block being scored need.
inline void prefetch_line_outer(const char* p) { asm volatile("prefetcht2 (%0)" : : "r"(p)); }
#else
inline void prefetch_line(const char* p) { __builtin_prefetch(p, 0, 3); }
inline void prefetch_line_outer(const char* p) { __builtin_prefetch(p, 0, 1); }
#endif

// Where a kernel finds record r's vector.
struct PointedRecords {
  const char* const* vectors;
  const char* operator[](std::size_t r) const { return vectors[r]; }
  PointedRecords from(std::size_t r) const { return {vectors + r}; }
};

struct StridedRecords {
  const char* first;
  std::size_t stride;
  const char* operator[](std::size_t r) const { return first + r * stride; }
  StridedRecords from(std::size_t r) const { return {first + r * stride, stride}; }
};

// What a kernel fetches ahead while it scores a block of records from r: its
// step(r, j) runs once per 8 floats j.. of the block.
struct NothingAhead {
  void step(std::size_t, std::size_t) {}
};

// The block after this one (or the first records of the next run), in the
// order it will be read: one cache line of each of its records every other step.
template <class Records>
struct NextBlockAhead {
  Records records;
  std::size_t count;
  std::size_t block;       // records per block
  Records next;            // where the records after these continue
  std::size_t next_count;  // how many records are there

  void step(std::size_t r, std::size_t j) {
    if (j % 16 != 0) return;
    const std::size_t ahead = r + block;
    if (ahead < count) {
      fetch(records.from(ahead), std::min(block, count - ahead), j);
    } else {
      fetch(next, std::min(block, next_count), j);
    }
  }
  static void fetch(Records at, std::size_t size, std::size_t j) {
    for (std::size_t i = 0; i < size; ++i) prefetch_line(at[i] + 4 * j);
  }
};

// Records back to back, short enough for STREAM_AHEAD_BYTES to hold a block of
// them: the bytes are fetched as one stream, in address order, that far ahead
// of the block being scored and on into the head of the next run, spread over
// the block's steps. (For longer records a block reads farther apart than the
// stream runs ahead: NextBlockAhead serves them.)
struct StreamAhead {
  const char* next;       // the first byte not yet asked for
  const char* end;        // the end of the stretch `next` is in
  const char* then;       // the next run's head, fetched after this run
  const char* then_end;
  std::size_t lines_per_step;

  StreamAhead(StridedRecords records, std::size_t count, StridedRecords following, std::size_t following_count,
              std::size_t dim, std::size_t block)
      : end(records[count]), then(following.first) {
    // The next run's call starts its stream STREAM_AHEAD_BYTES in: this one
    // fetches what lies before.
    next = records[0] + std::min<std::size_t>(STREAM_AHEAD_BYTES, end - records[0]);
    then_end = then + std::min<std::size_t>(STREAM_AHEAD_BYTES, following_count * following.stride);
    const std::size_t steps = std::max<std::size_t>(1, dim / 8);
    lines_per_step = (block * records.stride + steps * CACHE_LINE - 1) / (steps * CACHE_LINE);
  }
  void step(std::size_t, std::size_t) {
    for (std::size_t i = 0; i < lines_per_step; ++i) {
      if (next >= end) {
        if (then >= then_end) return;
        next = then;
        end = then_end;
        then = then_end;
      }
      prefetch_line_outer(next);
      next += CACHE_LINE;
    }
  }
};

template <class Records>
void score_scalar(const float* query, std::size_t dim, Records records, std::size_t count, float* scores) {
  for (std::size_t r = 0; r < count; ++r) {
    const char* v = records[r];
    float acc = -0.0f;
    for (std::size_t j = 0; j < dim; ++j) {
      const float product = query[j] * load_float(v + 4 * j);
      acc = acc + product;
    }
    scores[r] = acc;
  }
}

void pointed_scalar(const float* query, std::size_t dim, const char* const* vectors, std::size_t count,
                    float* scores) {
  score_scalar(query, dim, PointedRecords{vectors}, count, scores);
}

void strided_scalar(const float* query, std::size_t dim, std::size_t stride, StridedRun run, StridedRun,
                    float* scores) {
  score_scalar(query, dim, StridedRecords{run.first, stride}, run.count, scores);
}

constexpr ScoreKernel score_records_scalar{pointed_scalar, strided_scalar};

}  // namespace

#if defined(__x86_64__)
namespace {

// --- AVX2: 8 records per register ------------------------------------------
// Each step loads 8 floats of each of 8 records and transposes the 8 x 8 block,
// so that register c[t] holds float j+t of all 8 records.

__attribute__((target("avx2"), always_inline)) inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Adds floats j..j+7 of 8 records, in order, into the records' lanes of acc.
template <class Records>
__attribute__((target("avx2"), always_inline)) inline __m256 accumulate_8x8(__m256 acc, Records v, std::size_t j,
                                                             const float* query) {
  __m256 block[8];
  for (int i = 0; i < 8; ++i) block[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(v[i] + 4 * j));
  transpose8(block);
  for (int t = 0; t < 8; ++t) acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(query[j + t]), block[t]));
  return acc;
}

// Adds float j of 8 records into their lanes of acc.
template <class Records>
__attribute__((target("avx2"), always_inline)) inline __m256 accumulate_8x1(__m256 acc, Records v, std::size_t j,
                                                             const float* query) {
  const std::size_t at = 4 * j;
  const __m256 column = _mm256_setr_ps(load_float(v[0] + at), load_float(v[1] + at), load_float(v[2] + at),
                                       load_float(v[3] + at), load_float(v[4] + at), load_float(v[5] + at),
                                       load_float(v[6] + at), load_float(v[7] + at));
  return _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(query[j]), column));
}

// Two blocks of 8 records at a time: each record's sum is one chain of
// dependent additions, and two independent chains hide the adder's latency.
template <class Records, class Ahead>
__attribute__((target("avx2"))) void score_avx2(const float* query, std::size_t dim, Records records,
                                                std::size_t count, float* scores, Ahead ahead) {
  std::size_t r = 0;
  for (; r + 16 <= count; r += 16) {
    const Records v = records.from(r);
    __m256 first = _mm256_set1_ps(-0.0f), second = first;
    std::size_t j = 0;
    for (; j + 8 <= dim; j += 8) {
      ahead.step(r, j);
      first = accumulate_8x8(first, v, j, query);
      second = accumulate_8x8(second, v.from(8), j, query);
    }
    for (; j < dim; ++j) {
      first = accumulate_8x1(first, v, j, query);
      second = accumulate_8x1(second, v.from(8), j, query);
    }
        _mm256_storeu_ps(scores + r, first);
    _mm256_storeu_ps(scores + r + 8, second);
  }
  for (; r + 8 <= count; r += 8) {
    const Records v = records.from(r);
    __m256 acc = _mm256_set1_ps(-0.0f);
    std::size_t j = 0;
    for (; j + 8 <= dim; j += 8) acc = accumulate_8x8(acc, v, j, query);
    for (; j < dim; ++j) acc = accumulate_8x1(acc, v, j, query);
    _mm256_storeu_ps(scores + r, acc);
  }
  score_scalar(query, dim, records.from(r), count - r, scores + r);
}

__attribute__((target("avx2"))) void pointed_avx2(const float* query, std::size_t dim, const char* const* vectors,
                                                  std::size_t count, float* scores) {
  const PointedRecords records{vectors};
  score_avx2(query, dim, records, count, scores, NextBlockAhead<PointedRecords>{records, count, 16, records, 0});
}

__attribute__((target("avx2"))) void strided_avx2(const float* query, std::size_t dim, std::size_t stride,
                                                  StridedRun run, StridedRun next, float* scores) {
  const StridedRecords records{run.first, stride}, following{next.first, stride};
  if (16 * stride <= STREAM_AHEAD_BYTES) {
    score_avx2(query, dim, records, run.count, scores, StreamAhead(records, run.count, following, next.count, dim, 16));
  } else {
    score_avx2(query, dim, records, run.count, scores,
               NextBlockAhead<StridedRecords>{records, run.count, 16, following, next.count});
  }
}

constexpr ScoreKernel score_records_avx2{pointed_avx2, strided_avx2};

// --- AVX-512: 16 records per register --------------------------------------
// Records i and i+8 share a register (one in each 256-bit half); the in-lane
// steps of the 8 x 8 transpose then run on both halves at once, and a final
// two-source permute gathers float j+t of all 16 records into one register.

__attribute__((target("avx512f,avx2"), always_inline)) inline __m512 load_record_pair(const char* low, const char* high,
                                                                       std::size_t offset) {
  const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(low + offset));
  const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(high + offset));
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(a)), _mm256_castps_pd(b), 1));
}

// Adds floats j..j+7 of 16 records, in order, into the records' lanes of acc.
template <class Records>
__attribute__((target("avx512f,avx2"), always_inline)) inline __m512 accumulate_16x8(__m512 acc, Records v, std::size_t j,
                                                                      const float* query) {
  // Lanes of the result: 128-bit quarters 0 of a, 0 of b, 2 of a, 2 of b
  // (floats j..j+3) or quarters 1 and 3 (floats j+4..j+7).
  const __m512i low_quarters = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i high_quarters = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  __m512 z[8];
  for (int i = 0; i < 8; ++i) z[i] = load_record_pair(v[i], v[i + 8], 4 * j);
  const __m512 t0 = _mm512_unpacklo_ps(z[0], z[1]), t1 = _mm512_unpackhi_ps(z[0], z[1]);
  const __m512 t2 = _mm512_unpacklo_ps(z[2], z[3]), t3 = _mm512_unpackhi_ps(z[2], z[3]);
  const __m512 t4 = _mm512_unpacklo_ps(z[4], z[5]), t5 = _mm512_unpackhi_ps(z[4], z[5]);
  const __m512 t6 = _mm512_unpacklo_ps(z[6], z[7]), t7 = _mm512_unpackhi_ps(z[6], z[7]);
  const __m512 u0 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 u1 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512 u2 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 u3 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512 u4 = _mm512_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 u5 = _mm512_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512 u6 = _mm512_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 u7 = _mm512_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512 column[8] = {
      _mm512_permutex2var_ps(u0, low_quarters, u4),  _mm512_permutex2var_ps(u1, low_quarters, u5),
      _mm512_permutex2var_ps(u2, low_quarters, u6),  _mm512_permutex2var_ps(u3, low_quarters, u7),
      _mm512_permutex2var_ps(u0, high_quarters, u4), _mm512_permutex2var_ps(u1, high_quarters, u5),
      _mm512_permutex2var_ps(u2, high_quarters, u6), _mm512_permutex2var_ps(u3, high_quarters, u7),
  };
  for (int t = 0; t < 8; ++t) acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(query[j + t]), column[t]));
  return acc;
}

// Adds float j of 16 records into their lanes of acc.
template <class Records>
__attribute__((target("avx512f,avx2"), always_inline)) inline __m512 accumulate_16x1(__m512 acc, Records v, std::size_t j,
                                                                      const float* query) {
  const std::size_t at = 4 * j;
  const __m512 column = _mm512_setr_ps(
      load_float(v[0] + at), load_float(v[1] + at), load_float(v[2] + at), load_float(v[3] + at),
      load_float(v[4] + at), load_float(v[5] + at), load_float(v[6] + at), load_float(v[7] + at),
      load_float(v[8] + at), load_float(v[9] + at), load_float(v[10] + at), load_float(v[11] + at),
      load_float(v[12] + at), load_float(v[13] + at), load_float(v[14] + at), load_float(v[15] + at));
  return _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(query[j]), column));
}

// One block of 16 records at a time, one chain of additions: its latency hides
// behind the shuffles and the reads, and 16 records read side by side are as
// many streams as the prefetchers keep up with. Two blocks at once, 32
// streams, read wide records slower.
template <class Records, class Ahead>
__attribute__((target("avx512f,avx2"))) void score_avx512(const float* query, std::size_t dim, Records records,
                                                          std::size_t count, float* scores, Ahead ahead) {
  std::size_t r = 0;
  for (; r + 16 <= count; r += 16) {
    const Records v = records.from(r);
    __m512 acc = _mm512_set1_ps(-0.0f);
    std::size_t j = 0;
    for (; j + 8 <= dim; j += 8) {
      ahead.step(r, j);
      acc = accumulate_16x8(acc, v, j, query);
    }
    for (; j < dim; ++j) acc = accumulate_16x1(acc, v, j, query);
    _mm512_storeu_ps(scores + r, acc);
  }
  score_avx2(query, dim, records.from(r), count - r, scores + r, NothingAhead{});
}

__attribute__((target("avx512f,avx2"))) void pointed_avx512(const float* query, std::size_t dim, const char* const* vectors,
                                                  std::size_t count, float* scores) {
  const PointedRecords records{vectors};
  score_avx512(query, dim, records, count, scores, NextBlockAhead<PointedRecords>{records, count, 16, records, 0});
}

__attribute__((target("avx512f,avx2"))) void strided_avx512(const float* query, std::size_t dim, std::size_t stride,
                                                  StridedRun run, StridedRun next, float* scores) {
  const StridedRecords records{run.first, stride}, following{next.first, stride};
  if (16 * stride <= STREAM_AHEAD_BYTES) {
    score_avx512(query, dim, records, run.count, scores, StreamAhead(records, run.count, following, next.count, dim, 16));
  } else {
    score_avx512(query, dim, records, run.count, scores,
                 NextBlockAhead<StridedRecords>{records, run.count, 16, following, next.count});
  }
}

constexpr ScoreKernel score_records_avx512{pointed_avx512, strided_avx512};

}  // namespace
#endif

namespace {

// The kernels this CPU runs, narrowest first.
std::vector<ScoreKernelChoice> runnable_score_kernels() {
  std::vector<ScoreKernelChoice> kernels{{"scalar", score_records_scalar}};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    kernels.push_back({"avx2", score_records_avx2});
    if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512", score_records_avx512});
  }
#endif
  return kernels;
}

// The widest kernel, or the one TARNU_VEC_KERNEL names, and the answer to a set
// variable: the kernel the process scores with, so that a name that was refused
// (unknown, or a path this CPU lacks) is seen.
ScoreKernelChoice choose_score_kernel(std::string& answer) {
  const std::vector<ScoreKernelChoice> kernels = runnable_score_kernels();
  const char* forced = std::getenv(KERNEL_VARIABLE);
  if (forced == nullptr || *forced == '\0') return kernels.back();
  for (const ScoreKernelChoice& kernel : kernels) {
    if (std::string_view(forced) == kernel.name) {
      answer = std::string(": scoring with ") + kernel.name;
      return kernel;
    }
  }
  std::string runnable;
  for (const ScoreKernelChoice& kernel : kernels) runnable += (runnable.empty() ? "" : ", ") + std::string(kernel.name);
  answer = " is not a kernel this CPU runs (" + runnable + "): scoring with " + kernels.back().name;
  return kernels.back();
}

// Chosen without a lock (a fork must find none held): threads that ask at once
// each choose, the first to publish its choice wins and answers the variable.
std::atomic<const ScoreKernelChoice*> chosen_kernel{nullptr};

}  // namespace

const ScoreKernelChoice& score_kernel() {
  if (const ScoreKernelChoice* chosen = chosen_kernel.load(std::memory_order_acquire)) return *chosen;
  std::string answer;
  auto mine = std::make_unique<const ScoreKernelChoice>(choose_score_kernel(answer));
  const ScoreKernelChoice* chosen = nullptr;
  if (!chosen_kernel.compare_exchange_strong(chosen, mine.get(), std::memory_order_acq_rel)) return *chosen;
  if (!answer.empty()) report_setting(KERNEL_VARIABLE, std::getenv(KERNEL_VARIABLE), answer);
  return *mine.release();  // lives until the process ends
}

}  // namespace tarnu_vec
