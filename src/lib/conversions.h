// Conversions between Python objects and native values.
//
// Every extract_* function needs the interpreter lock and throws PythonError.
// The *_argument forms convert a named parameter: a failure whose type is
// exactly TypeError is rewritten as "argument '{name}': {message}".
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/py_ref.h"
#include "lib/python.h"
#include "lib/python_error.h"

namespace tarnu_vec {

// The kinds that downcast errors name.
inline constexpr const char* STR_KIND = "str";
inline constexpr const char* LIST_KIND = "list";
inline constexpr const char* TUPLE_KIND = "tuple";
inline constexpr const char* BYTES_KIND = "bytes";
inline constexpr const char* SEQUENCE_KIND = "Sequence";

// Sets TypeError "'{type}' object cannot be converted to '{kind}'" and throws.
[[noreturn]] void throw_downcast_error(PyObject* object, const char* kind);

// Rewrites the pending error as the error of parameter `name`, then throws.
[[noreturn]] void throw_argument_error(const char* name);

// Runs convert(); a PythonError it throws becomes the argument error of `name`.
template <class Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PythonError&) {
    throw_argument_error(name);
  }
}

std::uint64_t extract_u64(PyObject* object);
std::int64_t extract_i64(PyObject* object);
std::uint8_t extract_u8(PyObject* object);
// A str (or subclass) as UTF-8 bytes.
std::string extract_string(PyObject* object);

// The most items a list conversion reserves up front from the sequence's length.
constexpr Py_ssize_t MAX_RESERVED_LIST_ITEMS = Py_ssize_t{1} << 24;

// Walks a sequence argument (never a str) item by item.
template <class Item, class ConvertItem>
std::vector<Item> extract_list_argument(PyObject* object, const char* name, ConvertItem&& convert_item) {
  return convert_argument(name, [&] {
    if (PyUnicode_Check(object)) throw_python_error(PyExc_TypeError, "a str cannot be converted to a list of items");
    if (!PySequence_Check(object)) throw_downcast_error(object, SEQUENCE_KIND);
    std::vector<Item> items;
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) {
      PyErr_Clear();
    } else {
      // Only a hint: a sequence may claim far more items than it yields.
      items.reserve(static_cast<std::size_t>(std::min(size, MAX_RESERVED_LIST_ITEMS)));
    }
    PyRef iterator = PyRef::steal(check_python_call(PyObject_GetIter(object)));
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) items.push_back(convert_item(item.get()));
    if (PyErr_Occurred()) throw_pending_python_error();
    return items;
  });
}

std::uint64_t extract_u64_argument(PyObject* object, const char* name);
std::vector<std::int64_t> extract_id_list(PyObject* object, const char* name);
std::vector<PyRef> extract_object_list(PyObject* object, const char* name);
std::string extract_string_argument(PyObject* object, const char* name);

// Result conversions. A result object the interpreter cannot make prints its
// error and becomes the fault "Python API call failed".
PyObject* check_result_object(PyObject* object);
// Clears the pending error and returns "{type}: {message}" for a fault's text.
std::string take_pending_python_error_text();
PyObject* new_none();
PyObject* u64_to_py(std::uint64_t value);
PyObject* ints_into_py_list(const std::vector<std::int64_t>& values);

}  // namespace tarnu_vec
