/*
 * Matches a call's positional tuple and keyword dict against a ParameterDescription, storing
 * borrowed argument pointers in caller-supplied slots indexed by parameter. Positional items fill
 * the leading slots first. Each keyword then finds its parameter by exact UTF-8 name and may not
 * land on a slot that is already filled. Required parameters still empty are reported last. Every
 * failure sets a TypeError and throws PythonError, and the slots must start out null because a
 * non-null slot counts as already bound.
 */
#include "lib/argument_binding.h"

#include <string>
#include <vector>

#include "lib/py_ref.h"
#include "lib/python_error.h"

namespace tarnu_vec {
namespace {

std::string full_name(const ParameterDescription& d) { return std::string("TarnuVec.") + d.method_name + "()"; }

[[noreturn]] void raise_type_error(const std::string& message) {
  throw_python_error(PyExc_TypeError, message.c_str());
}

std::string quoted_list(const std::vector<const char*>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names give "'a' and 'b'", three give "'a', 'b', and 'c'", and the first name never gets
    // a separator.
    if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    list += std::string("'") + names[i] + "'";
  }
  return list;
}

}  // namespace

void bind_call_arguments(const ParameterDescription& d, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const std::size_t n = d.parameter_count;
  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
  // Only the first n positional items are copied; any surplus is rejected just below, before
  // keywords are looked at.
  for (std::size_t i = 0; i < n && static_cast<Py_ssize_t>(i) < given; ++i) slots[i] = PyTuple_GetItem(args, i);

  if (given > static_cast<Py_ssize_t>(n)) {
    const std::string verb = given == 1 ? "was" : "were";
    // With no defaults the message names one count, e.g. "takes 2 positional arguments but 3 were
    // given"; otherwise it names a range, as in "takes from 1 to 2 positional arguments".
    if (d.required_count == n) {
      raise_type_error(full_name(d) + " takes " + std::to_string(n) + " positional arguments but " +
                       std::to_string(given) + " " + verb + " given");
    }
    raise_type_error(full_name(d) + " takes from " + std::to_string(d.required_count) + " to " + std::to_string(n) +
                     " positional arguments but " + std::to_string(given) + " " + verb + " given");
  }

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      Py_ssize_t size = 0;
      // A key that is not a str, or that cannot be encoded, leaves utf8 null; its error is cleared
      // so the key falls through to the unexpected-keyword error.
      const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
      if (utf8 == nullptr) PyErr_Clear();
      std::size_t match = n;
      for (std::size_t i = 0; utf8 != nullptr && i < n; ++i) {
        // The comparison covers the key's full size, so a key with an embedded NUL never matches a
        // parameter name.
        if (std::string_view(utf8, size) == d.parameter_names[i]) {
          match = i;
          break;
        }
      }
      if (match == n) {
        // %S formats the key's str() as it is, so a key that has no UTF-8 form
        // (a lone surrogate) is still named rather than raising its encoding error.
        const std::string prefix = full_name(d) + " got an unexpected keyword argument '";
        PyErr_Format(PyExc_TypeError, "%s%S'", prefix.c_str(), key);
        throw PythonError{};
      }
      // A slot already set by a positional item or by an earlier keyword means the parameter was
      // given twice.
      if (slots[match] != nullptr) {
        raise_type_error(full_name(d) + " got multiple values for argument '" + d.parameter_names[match] + "'");
      }
      slots[match] = value;
    }
  }

  // Only parameters past the positional count can be missing. With required_count 3, one
  // positional and a keyword for parameter 2, only parameter 1 is listed: "missing 1 required
  // positional argument: '...'".
  if (given < static_cast<Py_ssize_t>(d.required_count)) {
    std::vector<const char*> missing;
    for (std::size_t i = given; i < d.required_count; ++i) {
      if (slots[i] == nullptr) missing.push_back(d.parameter_names[i]);
    }
    if (!missing.empty()) {
      raise_type_error(full_name(d) + " missing " + std::to_string(missing.size()) + " required positional " +
                       (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
    }
  }
}

}  // namespace tarnu_vec
