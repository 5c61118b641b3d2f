// What both classes' instances share: allocation with the value moved in, the
// shared borrow with its flag after the value, and release.
#pragma once

#include <new>
#include <utility>

#include "lib/conversions.h"
#include "lib/python.h"
#include "lib/python_error.h"
#include "lib/type_objects.h"

namespace tarnu_vec {

// A new instance of `type` holding `value`; throws PythonError when the
// interpreter cannot allocate it (the value is released with the exception).
template <class Object, class Value>
PyObject* new_instance(PyTypeObject* type, Value&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = (alloc != nullptr ? alloc : PyType_GenericAlloc)(type, 0);
  if (object == nullptr) throw PythonError{};
  auto* instance = reinterpret_cast<Object*>(object);
  new (&instance->value) decltype(instance->value)(std::forward<Value>(value));
  instance->borrow_flag = 0;
  return object;
}

// Takes a shared borrow of `object` as an instance of the class, or throws.
template <class Object>
Object* take_shared_borrow(PyObject* object, PythonClass python_class, const char* kind) {
  PyTypeObject* type = require_type_object(python_class);
  if (!PyObject_TypeCheck(object, type)) throw_downcast_error(object, kind);
  auto* instance = reinterpret_cast<Object*>(object);
  if (instance->borrow_flag == -1) throw_python_error(PyExc_RuntimeError, "Already mutably borrowed");
  ++instance->borrow_flag;
  return instance;
}

// The release slot: the value, then the memory, then the heap type's reference.
template <class Object>
void release_instance(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  using Value = decltype(Object::value);
  reinterpret_cast<Object*>(object)->value.~Value();
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(object);
  Py_DECREF(type);
}

}  // namespace tarnu_vec
