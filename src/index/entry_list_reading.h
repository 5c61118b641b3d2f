// Reading the `entries` argument of the index writers from Python objects.
// Needs the interpreter lock; throws PythonError.
#pragma once

#include <vector>

#include "index/index_entries.h"
#include "lib/python.h"

namespace tarnu_vec {

// One (str, int) tuple.
IndexEntry extract_entry_pair(PyObject* object);

// Every element, in order; the first failure ends the conversion. A TypeError
// is reported as the error of the parameter `name`.
std::vector<IndexEntry> extract_entry_list(PyObject* object, const char* name);

}  // namespace tarnu_vec
