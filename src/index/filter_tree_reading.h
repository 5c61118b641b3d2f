// Reading a filter tree from its Python form of nested tuples:
//
//   (0, term)   (1, low, high)   (2, [node, ...])   (3, [node, ...])   (4, node)
//
// Needs the interpreter lock; throws PythonError with the first problem found,
// depth first and left to right. Nothing of a partly read tree survives an error.
#pragma once

#include "index/filter_node.h"
#include "lib/python.h"

namespace tarnu_vec {

// The tree may nest at most sys.getrecursionlimit() nodes deep; a deeper tree
// raises RecursionError. The walk keeps its own stack on the heap.
FilterNode extract_filter_node(PyObject* object);

}  // namespace tarnu_vec
