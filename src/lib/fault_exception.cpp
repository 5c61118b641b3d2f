/*
 * Creates the fault exception type on first use and sets it as the pending Python error with a
 * given message.
 */
#include "lib/fault_exception.h"

#include <cstdio>
#include <cstdlib>

#include "lib/python.h"

namespace tarnu_vec {
namespace {

constexpr const char* FAULT_EXCEPTION_DOC =
    "Raised when native code called from Python fails unrecoverably.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it\n"
    "typically propagates all the way up and ends the interpreter.";

PyObject* fault_exception_type() {
  // The type is made once and kept for the process. If it cannot be created, the process aborts,
  // since there is no exception left to report the fault with.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("tarnu_vec.InternalFault", FAULT_EXCEPTION_DOC, PyExc_BaseException, nullptr);
    if (type == nullptr) {
      PyErr_Print();
      std::fputs("tarnu_vec: cannot create the fault exception type\n", stderr);
      std::abort();
    }
  }
  return type;
}

}  // namespace

void set_fault_exception(const std::string& message) {
  PyObject* type = fault_exception_type();
  // The message is decoded strictly as UTF-8.
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return;  // the decoding error stays pending
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace tarnu_vec
