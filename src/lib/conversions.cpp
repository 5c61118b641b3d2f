/*
 * Converts Python objects into native integers, strings and lists, and native values back into new
 * Python references. Interpreter failures in extraction become a thrown PythonError with the error
 * left pending. The *_argument wrappers go through convert_argument, so throw_argument_error can
 * reword an exact TypeError to name the parameter. Result conversions pass through
 * check_result_object, which prints the pending error and raises a fault instead of returning
 * null. take_pending_python_error_text consumes the pending error to build a fault message.
 */
#include "lib/conversions.h"

#include "store/fault.h"

namespace tarnu_vec {

void throw_downcast_error(PyObject* object, const char* kind) {
  // __qualname__ names the type without its module. If it cannot be read or encoded, the lookup
  // error is discarded and a placeholder is used instead.
  PyRef qualname = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  const char* type_name = nullptr;
  if (qualname && PyUnicode_Check(qualname.get())) type_name = PyUnicode_AsUTF8AndSize(qualname.get(), nullptr);
  if (type_name == nullptr) {
    PyErr_Clear();
    type_name = "<failed to extract type name>";
  }
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name, kind);
  throw PythonError{};
}

void throw_argument_error(const char* name) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Only an error whose type is exactly TypeError is reworded; a subclass or any other error is
  // restored untouched and propagates as it is.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    throw PythonError{};
  }
  // Normalisation makes the value an exception instance, so its str() is the message and its cause
  // can be read.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef first_type = PyRef::steal(type), first_value = PyRef::steal(value), first_traceback = PyRef::steal(traceback);
  PyRef message = PyRef::steal(PyObject_Str(first_value.get()));
  if (!message) throw PythonError{};
  PyRef rewritten = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, message.get()));
  if (!rewritten) throw PythonError{};
  // A fresh TypeError carries "argument 'name': old message". The original's __cause__ is copied
  // onto it, while the original exception and its traceback are dropped.
  PyRef error = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, rewritten.get(), nullptr));
  if (!error) throw PythonError{};
  if (PyObject* cause = PyException_GetCause(first_value.get())) PyException_SetCause(error.get(), cause);
  PyErr_SetObject(PyExc_TypeError, error.get());
  throw PythonError{};
}

std::uint64_t extract_u64(PyObject* object) {
  // PyNumber_Index accepts int and objects with __index__ but raises TypeError for a float such as
  // 3.0.
  PyRef index = PyRef::steal(check_python_call(PyNumber_Index(object)));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All ones is also the error sentinel, so a genuine 2**64-1 is told apart only by
  // PyErr_Occurred; a negative number raises OverflowError here.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return value;
}

std::int64_t extract_i64(PyObject* object) {
  PyRef index = PyRef::steal(check_python_call(PyNumber_Index(object)));
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) throw PythonError{};
  return value;
}

std::uint8_t extract_u8(PyObject* object) {
  PyRef index = PyRef::steal(check_python_call(PyNumber_Index(object)));
  // The value is read as a long and then range-checked, so 256 or -1 end in the OverflowError
  // below rather than wrapping to a byte.
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) throw PythonError{};
  if (value < 0 || value > 255) throw_python_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint8_t>(value);
}

std::string extract_string(PyObject* object) {
  // A str subclass passes the check. Strict UTF-8 encoding fails on a lone surrogate, and that
  // interpreter error propagates.
  if (!PyUnicode_Check(object)) throw_downcast_error(object, STR_KIND);
  PyRef utf8 = PyRef::steal(check_python_call(PyUnicode_AsUTF8String(object)));
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(utf8.get(), &data, &size) < 0) throw PythonError{};
  return std::string(data, static_cast<std::size_t>(size));
}

std::uint64_t extract_u64_argument(PyObject* object, const char* name) {
  return convert_argument(name, [&] { return extract_u64(object); });
}

std::string extract_string_argument(PyObject* object, const char* name) {
  return convert_argument(name, [&] { return extract_string(object); });
}

std::vector<std::int64_t> extract_id_list(PyObject* object, const char* name) {
  return extract_list_argument<std::int64_t>(object, name, extract_i64);
}

std::vector<PyRef> extract_object_list(PyObject* object, const char* name) {
  return extract_list_argument<PyRef>(object, name, [](PyObject* item) { return PyRef::borrow(item); });
}

PyObject* check_result_object(PyObject* object) {
  if (object == nullptr) {
    // The error is printed to stderr first, and PyErr_Print clears it, because the fault itself
    // carries only a fixed message.
    PyErr_Print();
    raise_fault(PYTHON_API_FAULT);
  }
  return object;
}

std::string take_pending_python_error_text() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // When no error was pending, the value stays null and the text stays "unknown Python error". The
  // same default is kept when the type name or str() cannot be produced.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
  std::string text = "unknown Python error";
  if (owned_value) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(owned_value.get())));
    PyRef message = PyRef::steal(PyObject_Str(owned_value.get()));
    const char* name_text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    const char* message_text = message ? PyUnicode_AsUTF8AndSize(message.get(), nullptr) : nullptr;
    if (name_text != nullptr && message_text != nullptr) text = std::string(name_text) + ": " + message_text;
  }
  // Clears any error raised while reading the name or message, so none is left pending for the
  // caller.
  PyErr_Clear();
  return text;
}

PyObject* new_none() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* u64_to_py(std::uint64_t value) { return check_result_object(PyLong_FromUnsignedLongLong(value)); }

PyObject* ints_into_py_list(const std::vector<std::int64_t>& values) {
  PyRef list = PyRef::steal(check_result_object(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // PyList_SetItem takes over the new integer's reference, so each item is owned by the list.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check_result_object(PyLong_FromLongLong(values[i])));
  }
  return list.release();
}

}  // namespace tarnu_vec
