// The bodies of TarnuVec's methods, each defined beside the feature it serves:
// store/record_methods.cpp, vectors/vector_methods.cpp, index/index_methods.cpp.
// Each binds and converts its arguments (lib/argument_binding.h,
// lib/conversions.h) and runs under the entry of lib/method_entry.h.
#pragma once

#include "lib/python.h"

namespace tarnu_vec {

// Objects.
PyObject* store_data_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_data_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* delete_data_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_data_count_method(PyObject* self);

// Vectors.
PyObject* search_flat_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* store_flat_vectors_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* delete_flat_vectors_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* compact_vectors_method(PyObject* self, PyObject* args, PyObject* kwargs);

// Index.
PyObject* batch_index_insert_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* batch_index_delete_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_ids_from_filter_method(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tarnu_vec
