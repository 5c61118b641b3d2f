// Reading NumPy arrays of 32-bit floats without NumPy's headers.
//
// NumPy is reached at run time through its C API table (the `_ARRAY_API`
// capsule), fetched the first time an array argument is read; only the array
// type, the float32 descriptor and the type-equivalence test are used from it.
// Dimensions, element type, shape, strides and data come from the buffer
// protocol.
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
// with the TypeError of the first failed check. Dimensions and element type
// are read from the array's buffer, never from attributes that a subtype may
// override. Faults when NumPy's C API cannot be had, and when a float32 array
// refuses to export its buffer (a refused borrow).
void check_float32_array(PyObject* object, int ndim);

// Registers the fork handlers of the borrow registry's lock (store/pool/fork_safe_lock.h);
// once, when the module initialises.
void keep_borrows_usable_across_fork();

// Where NumPy is imported already, imports its multiarray module now, when the
// module initialises, rather than at the first array argument: a thread
// importing it holds its import lock, and a child forked meanwhile would wait
// for that lock for good. NumPy itself is not imported here (it starts threads
// of its own). A failure is left for the first array argument to meet. With the
// interpreter lock held.
void import_numpy_early();

// The buffer of an array, released on destruction.
class ArrayBuffer {
 public:
  ArrayBuffer() = default;
  ~ArrayBuffer();
  ArrayBuffer(const ArrayBuffer&) = delete;
  ArrayBuffer& operator=(const ArrayBuffer&) = delete;

  // Takes the buffer with its shape, strides and format; false with the
  // exporter's error pending when it is refused.
  bool take(PyObject* array);
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A shared read borrow of a float32 array, held until destruction, with the
// array's data, shape and strides as they were when it was taken.
//
// Take it only once every other argument of the call has been converted, and
// run no Python code between taking it and reading the data: a conversion runs
// Python code (an __index__, a sequence's iteration) that can resize the array
// or change its element type, and NumPy allows that while a buffer is exported.
// The constructor checks the buffer again as check_float32_array does, with
// the same TypeErrors. A refused borrow is a fault. The data may be read
// without the interpreter lock while the borrow is held. Once the interpreter
// has begun to exit, the borrow and the buffer are left alone
// (lib/interpreter_exit.h).
class Float32ArrayBorrow {
 public:
  Float32ArrayBorrow(PyObject* array, int ndim);
  ~Float32ArrayBorrow();
  Float32ArrayBorrow(const Float32ArrayBorrow&) = delete;
  Float32ArrayBorrow& operator=(const Float32ArrayBorrow&) = delete;

  int ndim() const { return view().ndim; }
  std::size_t shape(int axis) const { return static_cast<std::size_t>(view().shape[axis]); }
  // In bytes; may be negative (reversed views).
  std::ptrdiff_t stride(int axis) const { return view().strides[axis]; }
  // The element at index 0 on every axis.
  const char* data() const { return static_cast<const char*>(view().buf); }
  // C- or Fortran-contiguous, as NumPy's flags would say.
  bool is_contiguous() const;

 private:
  const Py_buffer& view() const { return buffer_.view(); }

  ArrayBuffer buffer_;
  bool registered_ = false;
};

}  // namespace tarnu_vec
