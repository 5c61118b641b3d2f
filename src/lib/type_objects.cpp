/*
 * Makes each class's type object on first request from a table of names and create functions
 * indexed by PythonClass, and keeps it for the rest of the process. get_or_init_type_object
 * returns the stored type or creates one, wrapping a failure in a RuntimeError whose cause is the
 * creation's own error. require_type_object prints such a failure and then faults.
 */
#include "lib/type_objects.h"

#include <string>

#include "store/fault.h"

namespace tarnu_vec {
namespace {

struct ClassEntry {
  const char* name;
  PyObject* (*create)();
  PyObject* type;  // held for the rest of the process
};

// The order must match PythonClass, because entry_of indexes by the enum's value: TarnuVec is 0
// and TarnuIterator is 1.
ClassEntry class_entries[] = {
    {"TarnuVec", create_store_type, nullptr},
    {"TarnuIterator", create_iterator_type, nullptr},
};

ClassEntry& entry_of(PythonClass python_class) { return class_entries[static_cast<int>(python_class)]; }

}  // namespace

PyTypeObject* get_or_init_type_object(PythonClass python_class) {
  ClassEntry& entry = entry_of(python_class);
  if (entry.type != nullptr) return reinterpret_cast<PyTypeObject*>(entry.type);
  PyObject* type = entry.create();
  if (type == nullptr) {
    // The creation's error is fetched and normalised so that it can become the RuntimeError's
    // __cause__. PyException_SetCause steals cause_value, so only the type and traceback are
    // released here.
    PyObject *cause_type, *cause_value, *cause_traceback;
    PyErr_Fetch(&cause_type, &cause_value, &cause_traceback);
    PyErr_NormalizeException(&cause_type, &cause_value, &cause_traceback);
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", entry.name);
    PyObject *type_, *value, *traceback;
    PyErr_Fetch(&type_, &value, &traceback);
    PyErr_NormalizeException(&type_, &value, &traceback);
    if (cause_value != nullptr) PyException_SetCause(value, cause_value);
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_traceback);
    PyErr_Restore(type_, value, traceback);
    return nullptr;
  }
  // Creating a type runs no Python code of ours, so no other creation can have
  // finished first; keep whichever is stored.
  if (entry.type == nullptr) {
    entry.type = type;
  } else {
    Py_DECREF(type);
  }
  return reinterpret_cast<PyTypeObject*>(entry.type);
}

PyTypeObject* require_type_object(PythonClass python_class) {
  PyTypeObject* type = get_or_init_type_object(python_class);
  if (type == nullptr) {
    // PyErr_Print reports the RuntimeError and clears it before the fault is raised.
    PyErr_Print();
    raise_fault(std::string("failed to create type object for ") + entry_of(python_class).name);
  }
  return type;
}

}  // namespace tarnu_vec
