// The two classes' type objects, each made once per process on first use.
#pragma once

#include "lib/python.h"

namespace tarnu_vec {

enum class PythonClass { TarnuVec, TarnuIterator };

// The class's type object (borrowed), or null with RuntimeError set:
// "An error occurred while initializing class {name}", caused by the creation's error.
PyTypeObject* get_or_init_type_object(PythonClass python_class);

// For callers that cannot go on without the type: prints the error and faults
// with "failed to create type object for {name}".
PyTypeObject* require_type_object(PythonClass python_class);

// Built by tarnu_vec_type.cpp and tarnu_iterator_type.cpp.
PyObject* create_store_type();
PyObject* create_iterator_type();

}  // namespace tarnu_vec
