// The module tarnu_vec: its definition and single-phase initialisation.
#include "lib/interpreter_exit.h"
#include "lib/method_entry.h"
#include "lib/numpy_array.h"
#include "lib/py_ref.h"
#include "lib/type_objects.h"
#include "store/fault.h"
#include "store/pool/parallel_loop.h"
#include "store/environment/shard_registry.h"

namespace tarnu_vec {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tarnu_vec", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;  // kept for the rest of the process

// Appends `name` to __all__ (made when missing) and sets the attribute.
void module_add(PyObject* module, const char* name, PyObject* object) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = PyRef::steal(check_python_call(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
  } else if (!PyList_Check(all.get())) {
    PyRef type_name = PyRef::steal(check_python_call(PyType_GetName(Py_TYPE(all.get()))));
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'list' for __all__", type_name.get());
    throw PythonError{};
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) raise_fault("could not append __name__ to __all__");
  if (PyObject_SetAttrString(module, name, object) < 0) throw PythonError{};
}

void populate_module(PyObject* module) {
  PyTypeObject* store_type = get_or_init_type_object(PythonClass::TarnuVec);
  if (store_type == nullptr) throw PythonError{};
  module_add(module, "TarnuVec", reinterpret_cast<PyObject*>(store_type));
  PyTypeObject* iterator_type = get_or_init_type_object(PythonClass::TarnuIterator);
  if (iterator_type == nullptr) throw PythonError{};
  module_add(module, "TarnuIterator", reinterpret_cast<PyObject*>(iterator_type));
}

PyObject* create_module_once() {
  if (the_module != nullptr) {
    throw_python_error(PyExc_ImportError,
                       "tarnu_vec may be initialised only once per interpreter process");
  }
  // Before any thread of ours can hold a lock that a forked child would inherit held.
  keep_pool_usable_across_fork();
  keep_borrows_usable_across_fork();
  keep_environments_usable_across_fork();
  // Imported now, not by a first store_data or get_data: a thread importing it
  // holds its import lock, and a child forked meanwhile would find that held.
  PyRef pickle = PyRef::steal(check_python_call(PyImport_ImportModule("pickle")));
  import_numpy_early();
  PyRef module = PyRef::steal(check_python_call(PyModule_Create2(&module_definition, 3)));
  populate_module(module.get());
  watch_for_interpreter_exit();
  the_module = module.release();
  Py_INCREF(the_module);
  return the_module;
}

}  // namespace
}  // namespace tarnu_vec

extern "C" PyMODINIT_FUNC PyInit_tarnu_vec() {
  return tarnu_vec::run_method_body<PyObject*>([] { return tarnu_vec::create_module_once(); }, nullptr);
}
