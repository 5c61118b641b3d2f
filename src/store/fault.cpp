/*
 * Formats a fault report naming the thread, its kernel thread id, the source location and the
 * message, writes it to standard error in one call, and then throws Fault carrying the same
 * message. A backtrace of up to 64 frames follows the report whenever the environment variable is
 * set at the time of the report. An atomic flag shared by all threads limits the hint about that
 * variable to a single report per process. raise_index_fault only builds its message and goes
 * through raise_fault.
 */
#include "store/fault.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/syscall.h>

namespace tarnu_vec {
namespace {

constexpr const char* BACKTRACE_VARIABLE = "TARNU_VEC_BACKTRACE";

std::atomic<bool> backtrace_hint_given{false};

bool backtrace_wanted() {
  const char* value = std::getenv(BACKTRACE_VARIABLE);
  // An unset variable, an empty value or exactly "0" turns backtraces off, and any other value,
  // such as "1" or "yes", turns them on.
  return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

void write_report(const std::string& message, const std::source_location& where) {
  char name[64] = "unnamed";
  pthread_getname_np(pthread_self(), name, sizeof name);
  const long thread_id = syscall(SYS_gettid);
  // One fprintf call per report keeps reports of concurrent faults apart.
  std::string report = "tarnu_vec: thread '" + std::string(name) + "' (" + std::to_string(thread_id) +
                       ") faulted at " + where.file_name() + ":" + std::to_string(where.line()) + ":\n" +
                       message + "\n";
  // Once per process, and only to a reader who has no backtrace yet.
  const bool with_backtrace = backtrace_wanted();
  // exchange returns the flag's old value, so only the first report without a backtrace, on
  // whichever thread it runs, sees false and gets the hint.
  if (!with_backtrace && !backtrace_hint_given.exchange(true)) {
    report += std::string("tarnu_vec: set ") + BACKTRACE_VARIABLE + "=1 to print a backtrace with each fault report\n";
  }
  std::fputs(report.c_str(), stderr);
  if (with_backtrace) {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  }
  std::fflush(stderr);
}

}  // namespace

void raise_fault(std::string message, std::source_location where) {
  write_report(message, where);
  // The report is written before the throw, so it appears even when the exception is later turned
  // into another error.
  throw Fault(std::move(message));
}

void raise_index_fault(std::size_t length, std::size_t index, std::source_location where) {
  raise_fault("index out of range: the length is " + std::to_string(length) + " but the index is " +
                  std::to_string(index),
              where);
}

}  // namespace tarnu_vec
