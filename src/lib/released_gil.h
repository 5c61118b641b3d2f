// Running native work with the interpreter lock released.
//
// The work must not touch any Python object. The lock is taken back when the
// work ends, also when it throws: the exception travels on once the lock is
// held again, so a fault out of a parallel phase reaches the method entry with
// the lock held. The lock is taken back outside every destructor and handler,
// because taking it can end the thread with a forced unwind (see
// lib/interpreter_lock.h), which must be free to pass.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/python.h"

namespace tarnu_vec {

// Returns what work() returns (work may return nothing).
template <class Work>
auto run_with_gil_released(Work&& work) -> decltype(work()) {
  using Result = decltype(work());
  [[maybe_unused]] std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  std::exception_ptr failure;
  PyThreadState* const state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<Result>) {
      work();
    } else {
      result.emplace(work());
    }
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being ended; the lock stays released
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace tarnu_vec
