// The instance layout of TarnuVec: the object header, the store value, then
// the borrow flag (0 free, n > 0 shared borrows, -1 exclusive, never taken).
#pragma once

#include "lib/interpreter_exit.h"
#include "lib/python.h"
#include "store/store.h"

namespace tarnu_vec {

struct StoreObject {
  PyObject_HEAD
  Store value;
  Py_ssize_t borrow_flag;
};

// A shared borrow of a TarnuVec for the whole call, given back on every path
// (also while the interpreter lock is released), but left alone once the
// interpreter has begun to exit (lib/interpreter_exit.h). Throws PythonError
// with TypeError when `object` is not a TarnuVec.
class StoreBorrow {
 public:
  explicit StoreBorrow(PyObject* object);
  ~StoreBorrow() {  // needs the interpreter lock, as the entry holds it
    if (!interpreter_exit_begun()) --object_->borrow_flag;
  }
  StoreBorrow(const StoreBorrow&) = delete;
  StoreBorrow& operator=(const StoreBorrow&) = delete;

  const Store& store() const { return object_->value; }

 private:
  StoreObject* object_;
};

}  // namespace tarnu_vec
