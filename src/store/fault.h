// Unrecoverable faults.
//
// A fault is a condition the store treats as impossible or not worth recovering
// from. raise_fault() may be called on any thread inside a call (the interpreter
// thread or a pool worker): it writes a report to standard error and throws
// Fault, which unwinds (aborting transactions, closing cursors, freeing
// buffers) up to the method entry. There it becomes the fault exception, which
// derives from BaseException.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

namespace tarnu_vec {

class Fault {
 public:
  explicit Fault(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void raise_fault(std::string message,
                              std::source_location where = std::source_location::current());

// Fault texts shared by several callers.
inline constexpr const char* REMAINDER_BY_ZERO_FAULT =
    "attempted a remainder by a divisor of zero: the store has no shards";
inline constexpr const char* CAPACITY_OVERFLOW_FAULT = "capacity overflow";
inline constexpr const char* PYTHON_API_FAULT = "Python API call failed";
// Followed by ": " and what the error was (an LMDB error kind, a Python error).
inline constexpr const char* UNEXPECTED_ERROR_FAULT = "a result held an error where none was expected";

// Faults with "index out of range" for a list of the given length.
[[noreturn]] void raise_index_fault(std::size_t length, std::size_t index,
                                    std::source_location where = std::source_location::current());

}  // namespace tarnu_vec
