// The entry of every call from Python.
//
// A method body runs with the interpreter lock held and returns a new reference.
// It leaves by returning, or by throwing PythonError (the interpreter's error is
// set), StoreError (becomes OSError) or Fault (becomes the fault exception).
// Everything a body owns is released by RAII on the way out. The entry is not
// noexcept: at interpreter exit CPython ends a thread that waits for the lock
// with a forced unwind, which must pass through to the thread's start (see
// lib/interpreter_exit.h). Any other exception that escapes, as one thrown by
// the conversion itself, finds no handler above and ends the process.
#pragma once

#include <new>
#include <stdexcept>

#include "lib/fault_exception.h"
#include "lib/python.h"
#include "lib/python_error.h"
#include "store/fault.h"
#include "store/store_error.h"

namespace tarnu_vec {

// Sets OSError with the error's message as its one argument.
void set_store_error(const StoreError& error);

template <class Result, class Body>
Result run_method_body(Body&& body, Result failure) {
  try {
    return body();
  } catch (const PythonError&) {
  } catch (const Fault& fault) {
    set_fault_exception(fault.message());
  } catch (const StoreError& error) {
    set_store_error(error);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  }
  return failure;
}

template <PyObject* (*Body)(PyObject* self)>
PyObject* call_noarg_method(PyObject* self, PyObject* /*unused*/) {
  return run_method_body<PyObject*>([&] { return Body(self); }, nullptr);
}

template <PyObject* (*Body)(PyObject* self, PyObject* args, PyObject* kwargs)>
PyObject* call_args_kwargs_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_method_body<PyObject*>([&] { return Body(self, args, kwargs); }, nullptr);
}

// Method-table entries of either form.
template <PyObject* (*Body)(PyObject*)>
constexpr PyMethodDef noarg_method(const char* name, const char* doc) {
  return {name, &call_noarg_method<Body>, METH_NOARGS, doc};
}
template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
PyMethodDef args_kwargs_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_args_kwargs_method<Body>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace tarnu_vec
