// The TarnuIterator class: a filter result that Python can list and count.
#include <vector>

#include "lib/conversions.h"
#include "lib/method_entry.h"
#include "lib/tarnu_iterator_object.h"
#include "lib/type_objects.h"

namespace tarnu_vec {
namespace {

PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

PyObject* to_list_method(PyObject* self) {
  IteratorBorrow borrow(self);
  std::vector<std::int64_t> ids;
  ids.reserve(borrow.value().ids.size());
  borrow.value().ids.for_each([&](std::int64_t id) { ids.push_back(id); });
  return ints_into_py_list(ids);
}

Py_ssize_t iterator_length(PyObject* self) {
  return run_method_body<Py_ssize_t>(
      [&]() -> Py_ssize_t {
        IteratorBorrow borrow(self);
        const std::uint64_t count = borrow.value().count;
        if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
          PyErr_SetNone(PyExc_OverflowError);
          throw PythonError{};
        }
        return static_cast<Py_ssize_t>(count);
      },
      -1);
}

void iterator_tp_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  reinterpret_cast<IteratorObject*>(object)->value.~TarnuIteratorValue();
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(object);
  Py_DECREF(type);
}

PyMethodDef iterator_methods[] = {
    noarg_method<to_list_method>("to_list", "to_list($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

IteratorBorrow::IteratorBorrow(PyObject* object) {
  PyTypeObject* type = require_type_object(PythonClass::TarnuIterator);
  if (!PyObject_TypeCheck(object, type)) throw_downcast_error(object, "TarnuIterator");
  object_ = reinterpret_cast<IteratorObject*>(object);
  if (object_->borrow_flag == -1) throw_python_error(PyExc_RuntimeError, "Already mutably borrowed");
  ++object_->borrow_flag;
}

PyObject* create_iterator_object(TarnuIteratorValue value) {
  PyTypeObject* type = require_type_object(PythonClass::TarnuIterator);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = (alloc != nullptr ? alloc : PyType_GenericAlloc)(type, 0);
  if (object == nullptr) throw PythonError{};
  auto* iterator = reinterpret_cast<IteratorObject*>(object);
  new (&iterator->value) TarnuIteratorValue(std::move(value));
  iterator->borrow_flag = 0;
  return object;
}

PyObject* create_iterator_type() {
  PyType_Slot slots[] = {
      {Py_mp_length, reinterpret_cast<void*>(iterator_length)},
      {Py_tp_methods, iterator_methods},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
      {Py_tp_dealloc, reinterpret_cast<void*>(iterator_tp_dealloc)},
      {0, nullptr},
  };
  PyType_Spec spec{"tarnu_vec.TarnuIterator", static_cast<int>(sizeof(IteratorObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

}  // namespace tarnu_vec
