// An owned (strong) reference to a Python object.
//
// The holder must have the interpreter lock whenever a PyRef is created from a
// new reference, copied, reset or destroyed. A null PyRef is valid and owns
// nothing. Once the interpreter has begun to exit, a destroyed PyRef leaves its
// reference alone (lib/interpreter_exit.h).
#pragma once

#include <utility>

#include "lib/interpreter_exit.h"
#include "lib/python.h"

namespace tarnu_vec {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed one.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() {
    if (object_ != nullptr && !interpreter_exit_begun()) Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace tarnu_vec
