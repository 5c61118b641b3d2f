// Scoring in the IEEE default floating-point mode, whatever the thread's.
//
// A library built with -ffast-math turns on flush-to-zero and
// denormals-are-zero in the thread that loads it, and the pool hands a
// caller's settings on to its workers; scores and their ordering would then
// lose every subnormal. An IeeeFloatMode sets round to nearest, no flush to
// zero, no denormals-are-zero and every exception masked for its scope, and
// gives the thread its own mode back when it ends; exception flags raised
// meanwhile stay raised, as they would without it. Declare one at the start
// of every task that scores or orders scores, on the thread that runs it.
// On x86-64 this is the SSE control register (the only one float arithmetic
// uses there); elsewhere the C floating-point environment.
#pragma once

#if defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace tarnu_vec {

class IeeeFloatMode {
 public:
#if defined(__x86_64__)
  IeeeFloatMode() : saved_(_mm_getcsr()) {
    const unsigned int ieee = (saved_ & ~CONTROL_BITS) | DEFAULT_CONTROL;
    if (ieee != saved_) _mm_setcsr(ieee);
  }
  ~IeeeFloatMode() {
    const unsigned int current = _mm_getcsr();
    const unsigned int restored = (saved_ & CONTROL_BITS) | (current & ~CONTROL_BITS);
    if (restored != current) _mm_setcsr(restored);
  }
#else
  IeeeFloatMode() {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~IeeeFloatMode() { std::feupdateenv(&saved_); }
#endif

  IeeeFloatMode(const IeeeFloatMode&) = delete;
  IeeeFloatMode& operator=(const IeeeFloatMode&) = delete;

 private:
#if defined(__x86_64__)
  // MXCSR: bits 0-5 are the exception flags; 6 is denormals-are-zero, 7-12
  // the exception masks, 13-14 the rounding mode and 15 flush-to-zero.
  static constexpr unsigned int CONTROL_BITS = 0xFFC0;
  static constexpr unsigned int DEFAULT_CONTROL = 0x1F80;  // all masked, to nearest
  unsigned int saved_;  // the thread's register when the scope began
#else
  std::fenv_t saved_;
#endif
};

}  // namespace tarnu_vec
