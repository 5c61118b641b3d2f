// A Python exception travelling through native code.
//
// Thrown only with the interpreter lock held and only after the interpreter's
// error indicator has been set; the method entry returns null on it, leaving the
// indicator for the interpreter. Pool threads never throw it: they raise faults.
#pragma once

#include "lib/python.h"

namespace tarnu_vec {

struct PythonError {};

// Throws PythonError for the error the interpreter already has pending.
[[noreturn]] inline void throw_pending_python_error() { throw PythonError{}; }

// Sets an exception of the given type with a message, then throws.
[[noreturn]] inline void throw_python_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}

// Returns the object, or throws the pending error when it is null.
inline PyObject* check_python_call(PyObject* result) {
  if (result == nullptr) throw PythonError{};
  return result;
}

}  // namespace tarnu_vec
