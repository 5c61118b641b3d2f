/*
 * Converts Python (str, int) tuples into IndexEntry values, singly or for a whole list argument,
 * throwing PythonError on any mismatch.
 */
#include "index/entry_list_reading.h"

#include "lib/conversions.h"

namespace tarnu_vec {

constexpr Py_ssize_t ENTRY_TUPLE_LENGTH = 2;

IndexEntry extract_entry_pair(PyObject* object) {
  if (!PyTuple_Check(object)) throw_downcast_error(object, TUPLE_KIND);
  const Py_ssize_t length = PyTuple_Size(object);
  // PyTuple_Size returns -1 with an exception already set when it fails.
  if (length < 0) throw_pending_python_error();
  // For example, a 3-tuple sets a ValueError reporting expected length 2 and got 3, then throws.
  if (length != ENTRY_TUPLE_LENGTH) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", ENTRY_TUPLE_LENGTH,
                 length);
    throw PythonError{};
  }
  IndexEntry entry;
  entry.term = extract_string(check_python_call(PyTuple_GetItem(object, 0)));
  entry.id = extract_i64(check_python_call(PyTuple_GetItem(object, 1)));
  return entry;
}

std::vector<IndexEntry> extract_entry_list(PyObject* object, const char* name) {
  return extract_list_argument<IndexEntry>(object, name, extract_entry_pair);
}

}  // namespace tarnu_vec
