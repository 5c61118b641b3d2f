#include "index/filter_tree_reading.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "lib/conversions.h"
#include "lib/py_ref.h"

namespace tarnu_vec {
namespace {

constexpr long FALLBACK_DEPTH_LIMIT = 1000;

std::size_t depth_limit() {
  PyObject* get_limit = PySys_GetObject("getrecursionlimit");  // borrowed; null without an error
  if (get_limit == nullptr) return FALLBACK_DEPTH_LIMIT;
  PyRef value = PyRef::steal(check_python_call(PyObject_CallNoArgs(get_limit)));
  const long limit = PyLong_AsLong(value.get());
  if (limit == -1 && PyErr_Occurred()) throw_pending_python_error();
  return static_cast<std::size_t>(std::max(limit, 1L));
}

// Item i of a tuple; a missing one raises the interpreter's IndexError.
PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) { return check_python_call(PyTuple_GetItem(tuple, i)); }

// One node's own items. A Term or Range comes back complete; an And, Or or Not
// comes back with the object its children are read from.
struct NodeHead {
  FilterNode node;
  PyRef operand;                 // And, Or: the list; Not: the child
  Py_ssize_t start_length = 0;   // And, Or: the list's length when the walk begins
};

NodeHead read_node_head(PyObject* object) {
  if (!PyTuple_Check(object)) throw_downcast_error(object, TUPLE_KIND);
  const std::uint8_t op = extract_u8(tuple_item(object, 0));
  if (op >= FILTER_KIND_COUNT) throw_python_error(PyExc_ValueError, "Invalid OpCode");
  NodeHead head{FilterNode(static_cast<FilterKind>(op)), PyRef(), 0};
  switch (head.node.kind) {
    case FilterKind::Term:
      head.node.term = extract_string(tuple_item(object, 1));
      break;
    case FilterKind::Range:
      head.node.low = extract_string(tuple_item(object, 1));
      head.node.high = extract_string(tuple_item(object, 2));
      break;
    case FilterKind::And:
    case FilterKind::Or: {
      PyObject* list = tuple_item(object, 1);
      if (!PyList_Check(list)) throw_downcast_error(list, LIST_KIND);
      head.operand = PyRef::borrow(list);
      head.start_length = PyList_Size(list);
      break;
    }
    case FilterKind::Not:
      head.operand = PyRef::borrow(tuple_item(object, 1));
      break;
  }
  return head;
}

// An And, Or or Not whose children are being read.
struct OpenNode {
  FilterNode node;
  PyRef operand;
  Py_ssize_t start_length = 0;
  Py_ssize_t next_position = 0;  // And, Or
};

}  // namespace

FilterNode extract_filter_node(PyObject* object) {
  const std::size_t limit = depth_limit();
  std::vector<OpenNode> open;  // the path from the root to the node being read
  PyRef current = PyRef::borrow(object);
  for (;;) {
    if (open.size() + 1 > limit) {
      throw_python_error(PyExc_RecursionError, "maximum recursion depth exceeded while reading a filter tree");
    }
    NodeHead head = read_node_head(current.get());
    std::optional<FilterNode> finished;
    if (head.node.kind == FilterKind::Term || head.node.kind == FilterKind::Range) {
      finished = std::move(head.node);
    } else {
      open.push_back({std::move(head.node), std::move(head.operand), head.start_length, 0});
    }

    // Hand finished nodes to their parents until one has a child left to read.
    for (;;) {
      if (open.empty()) return std::move(*finished);
      OpenNode& top = open.back();
      if (top.node.kind == FilterKind::Not) {
        if (finished) {
          top.node.child = std::make_unique<FilterNode>(std::move(*finished));
        } else {
          current = std::move(top.operand);
          break;
        }
      } else {
        if (finished) top.node.children.push_back(std::move(*finished));
        // The list may change while items are read (an op code's __index__ runs
        // Python code): items appended are not visited, a shrinking list ends early.
        const Py_ssize_t length = PyList_Size(top.operand.get());
        if (length < 0) throw_pending_python_error();
        if (top.next_position < std::min(top.start_length, length)) {
          current = PyRef::borrow(check_python_call(PyList_GetItem(top.operand.get(), top.next_position++)));
          finished.reset();
          break;
        }
      }
      finished = std::move(top.node);
      open.pop_back();
    }
  }
}

}  // namespace tarnu_vec
