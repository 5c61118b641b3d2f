// Releases the interpreter lock for the lifetime of the object.
//
// Code inside the scope must not touch any Python object. The lock is taken back
// in the destructor, so a fault unwinding out of a parallel phase reaches the
// method entry with the lock held again.
#pragma once

#include "lib/python.h"

namespace tarnu_vec {

class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ~ReleasedGil() { PyEval_RestoreThread(state_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace tarnu_vec
