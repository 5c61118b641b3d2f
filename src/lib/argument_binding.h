// Binding of a call's positional and keyword arguments to a method's parameters,
// with the interpreter's wording for every binding error.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

#include "lib/python.h"

namespace tarnu_vec {

struct ParameterDescription {
  const char* method_name;            // "get_data", "__new__"
  const char* const* parameter_names;  // every parameter, positional or keyword
  std::size_t parameter_count;
  std::size_t required_count;          // the leading parameters without a default
};

// Fills slots[i] with the borrowed argument of parameter i, or null when absent.
// Throws PythonError with the binding's TypeError.
void bind_call_arguments(const ParameterDescription& description, PyObject* args, PyObject* kwargs,
                         PyObject** slots);

template <std::size_t N>
std::array<PyObject*, N> extract_call_arguments(const ParameterDescription& description, PyObject* args,
                                                PyObject* kwargs) {
  std::array<PyObject*, N> slots{};
  bind_call_arguments(description, args, kwargs, slots.data());
  return slots;
}

}  // namespace tarnu_vec
