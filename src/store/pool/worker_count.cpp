#include "store/pool/worker_count.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/pool/processor_count.h"
#include "store/pool/setting_report.h"

namespace tarnu_vec {
namespace {

constexpr const char* WORKER_COUNT_VARIABLE = "TARNU_VEC_THREADS";
constexpr std::size_t MAX_WORKERS = 65535;
// More workers than this per logical processor only wait for each other.
constexpr std::size_t MAX_WORKERS_PER_PROCESSOR = 4;

// The digits of a positive decimal integer, saturating far above any worker
// count; 0 for anything else (a sign, a prefix, a space, nothing at all).
std::uint64_t positive_decimal(const char* text) {
  constexpr std::uint64_t SATURATED = 1'000'000'000;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = std::min(value * 10 + static_cast<std::uint64_t>(*c - '0'), SATURATED);
  }
  return value;
}

}  // namespace

std::size_t configured_worker_count() {
  const std::size_t processors = std::min(usable_processor_count(), MAX_WORKERS);
  const char* text = std::getenv(WORKER_COUNT_VARIABLE);
  if (text == nullptr) return processors;
  const std::uint64_t wanted = positive_decimal(text);
  if (wanted == 0) {
    // Many set -1 or 0 for "every processor" out of habit: that is the default.
    report_setting(WORKER_COUNT_VARIABLE, text,
                   " is not a positive decimal integer (a number of workers; leave it unset for one per logical "
                   "processor, which -1 or 0 ask for elsewhere): the pool has the default, " +
                       std::to_string(processors) + " workers");
    return processors;
  }
  const std::size_t cap = std::min(MAX_WORKERS_PER_PROCESSOR * processors, MAX_WORKERS);
  if (wanted > cap) {
    report_setting(WORKER_COUNT_VARIABLE, text,
                   " is more than " + std::to_string(MAX_WORKERS_PER_PROCESSOR) + " workers per logical processor (" +
                       std::to_string(processors) + "): the pool has at most " + std::to_string(cap) + " workers");
    return cap;
  }
  return static_cast<std::size_t>(wanted);
}

}  // namespace tarnu_vec
