// Reading NumPy arrays of 32-bit floats without NumPy's headers.
//
// NumPy is reached at run time through its C API table (the `_ARRAY_API`
// capsule), fetched the first time an array argument is read; only the array
// type, the float32 descriptor and the type-equivalence test are used from it.
// Shape, strides and data come from the buffer protocol.
//
// While an array is read, a shared borrow of its data is registered in a
// process-wide registry that lives on numpy.core.multiarray, so that every copy
// of this module in the process sees the same borrows.
//
// Everything here needs the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/python.h"

namespace tarnu_vec {

// Checks, in this order, that `object` is a NumPy array (or subtype), that it
// has `ndim` dimensions and that its elements are float32; throws PythonError
// with the TypeError of the first failed check. Faults when NumPy's C API
// cannot be had.
void check_float32_array(PyObject* object, int ndim);

// A shared read borrow of a checked float32 array, held until destruction.
// A refused borrow is a fault. The data may be read without the interpreter
// lock while the borrow is held. Once the interpreter has begun to exit, the
// borrow and the buffer are left alone (lib/interpreter_exit.h).
class Float32ArrayBorrow {
 public:
  explicit Float32ArrayBorrow(PyObject* array);
  ~Float32ArrayBorrow();
  Float32ArrayBorrow(const Float32ArrayBorrow&) = delete;
  Float32ArrayBorrow& operator=(const Float32ArrayBorrow&) = delete;

  int ndim() const { return view_.ndim; }
  std::size_t shape(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
  // In bytes; may be negative (reversed views).
  std::ptrdiff_t stride(int axis) const { return view_.strides[axis]; }
  // The element at index 0 on every axis.
  const char* data() const { return static_cast<const char*>(view_.buf); }
  // C- or Fortran-contiguous, as NumPy's flags would say.
  bool is_contiguous() const;

  // The value at [row, column] of a two-dimensional array, through the strides.
  float at(std::size_t row, std::size_t column) const;
  // The first byte of a row of a two-dimensional array.
  const char* row(std::size_t row) const { return data() + static_cast<std::ptrdiff_t>(row) * view_.strides[0]; }

 private:
  Py_buffer view_{};
  bool registered_ = false;
};

}  // namespace tarnu_vec
