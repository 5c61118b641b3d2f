// The instance layout of TarnuIterator: the object header, the value, then the
// borrow flag. The value never changes after creation, so pool threads read it
// without the interpreter lock while a call holds a shared borrow.
#pragma once

#include <cstdint>

#include "index/id_set.h"
#include "lib/interpreter_exit.h"
#include "lib/python.h"

namespace tarnu_vec {

struct TarnuIteratorValue {
  IdSet ids;
  std::uint64_t count = 0;  // size of ids when the object was made
  bool negated = false;     // true: every identifier except ids
};

struct IteratorObject {
  PyObject_HEAD
  TarnuIteratorValue value;
  Py_ssize_t borrow_flag;
};

class IteratorBorrow {
 public:
  explicit IteratorBorrow(PyObject* object);
  ~IteratorBorrow() {  // as ~StoreBorrow
    if (!interpreter_exit_begun()) --object_->borrow_flag;
  }
  IteratorBorrow(const IteratorBorrow&) = delete;
  IteratorBorrow& operator=(const IteratorBorrow&) = delete;

  const TarnuIteratorValue& value() const { return object_->value; }

 private:
  IteratorObject* object_;
};

// A new TarnuIterator holding the value (moved in). Throws PythonError when the
// interpreter cannot allocate it (the value is released with the exception).
PyObject* create_iterator_object(TarnuIteratorValue value);

}  // namespace tarnu_vec
