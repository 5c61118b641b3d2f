// The TarnuIterator class: a filter result that Python can list and count.
#include <vector>

#include "lib/conversions.h"
#include "lib/instance.h"
#include "lib/method_entry.h"
#include "lib/tarnu_iterator_object.h"
#include "lib/type_objects.h"

namespace tarnu_vec {
namespace {

// Used as tp_new, so calling TarnuIterator(...) from Python raises TypeError;
// create_iterator_object builds instances through new_instance instead.
PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

// Copies the ids in for_each order into a vector reserved at ids.size(), then converts it to a
// Python list. A negated value still lists only ids, not the identifiers it stands for.
PyObject* to_list_method(PyObject* self) {
  IteratorBorrow borrow(self);
  std::vector<std::int64_t> ids;
  ids.reserve(borrow.value().ids.size());
  borrow.value().ids.for_each([&](std::int64_t id) { ids.push_back(id); });
  return ints_into_py_list(ids);
}

// len() reports count, the size recorded at creation, not ids.size(). A count above PY_SSIZE_T_MAX
// raises OverflowError rather than wrapping negative. run_method_body returns -1, the length
// slot's error value, when the body throws.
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

void iterator_tp_dealloc(PyObject* object) { release_instance<IteratorObject>(object); }

PyMethodDef iterator_methods[] = {
    noarg_method<to_list_method>("to_list", "to_list($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

IteratorBorrow::IteratorBorrow(PyObject* object)
    : object_(take_shared_borrow<IteratorObject>(object, PythonClass::TarnuIterator, "TarnuIterator")) {}

PyObject* create_iterator_object(TarnuIteratorValue value) {
  return new_instance<IteratorObject>(require_type_object(PythonClass::TarnuIterator), std::move(value));
}

// Builds a fresh class from the spec on each call. Without Py_TPFLAGS_BASETYPE the class cannot be
// subclassed, and its instances are sizeof(IteratorObject) bytes.
PyObject* create_iterator_type() {
  PyType_Slot slots[] = {
      {Py_mp_length, reinterpret_cast<void*>(iterator_length)},
      {Py_tp_methods, iterator_methods},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
      {Py_tp_dealloc, reinterpret_cast<void*>(iterator_tp_dealloc)},
      {0, nullptr},
  };
  PyType_Spec type_spec{"tarnu_vec.TarnuIterator", static_cast<int>(sizeof(IteratorObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&type_spec);
}

}  // namespace tarnu_vec
