/*
 * Registers a native callback with the standard atexit module that sets interpreter_exit_flag once
 * the interpreter starts running its exit handlers. The local references are dropped after
 * registration, as atexit keeps its own.
 */
#include "lib/interpreter_exit.h"

#include "lib/py_ref.h"
#include "lib/python.h"
#include "lib/python_error.h"

namespace tarnu_vec {
namespace {

PyObject* note_interpreter_exit(PyObject* /*module*/, PyObject* /*unused*/) {
  interpreter_exit_flag.store(true);
  Py_RETURN_NONE;
}

// This definition has static storage because the callback object made from it points at it for as
// long as the callback lives.
PyMethodDef exit_callback_definition = {"_note_interpreter_exit", note_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

void watch_for_interpreter_exit() {
  PyRef atexit_module = PyRef::steal(check_python_call(PyImport_ImportModule("atexit")));
  PyRef callback = PyRef::steal(check_python_call(PyCFunction_New(&exit_callback_definition, nullptr)));
  PyRef registered =
      PyRef::steal(check_python_call(PyObject_CallMethod(atexit_module.get(), "register", "O", callback.get())));
}

}  // namespace tarnu_vec
