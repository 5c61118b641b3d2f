#include "lib/numpy_array.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/conversions.h"
#include "lib/interpreter_exit.h"
#include "lib/py_ref.h"
#include "lib/python_error.h"
#include "store/fault.h"
#include "store/pool/fork_safe_lock.h"

namespace tarnu_vec {
namespace {

// Positions in NumPy's C API table; fixed by NumPy's ABI.
constexpr std::size_t API_ARRAY_TYPE = 2;
constexpr std::size_t API_DESCR_FROM_TYPE = 45;
constexpr std::size_t API_EQUIV_TYPES = 182;
constexpr int NPY_FLOAT_TYPE_NUMBER = 11;

using DescrFromType = PyObject* (*)(int);
using EquivTypes = unsigned char (*)(PyObject*, PyObject*);

constexpr const char* ARRAY_KIND = "ndarray";
constexpr const char* MISSING_API_FAULT = "could not reach NumPy's C API (numpy.core.multiarray._ARRAY_API)";
constexpr const char* BORROW_REFUSED_FAULT = "the array is mutably borrowed elsewhere and cannot be read";

// numpy.core.multiarray, or numpy._core.multiarray where the old name is gone.
// Both are imported without touching their deprecated attributes.
PyObject* multiarray_module() {
  static PyObject* module = nullptr;  // kept for the life of the process
  if (module != nullptr) return module;
  module = PyImport_ImportModule("numpy.core.multiarray");
  if (module == nullptr && PyErr_ExceptionMatches(PyExc_ImportError)) {
    PyErr_Clear();
    module = PyImport_ImportModule("numpy._core.multiarray");
  }
  return module;
}

// A module attribute read from the module's own dictionary, so that no
// module-level __getattr__ (which warns on deprecated names) is consulted.
PyObject* module_global(PyObject* module, const char* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  return dict != nullptr ? PyDict_GetItemString(dict, name) : nullptr;  // borrowed
}

void** numpy_api() {
  static void** api = nullptr;
  if (api != nullptr) return api;
  PyObject* module = multiarray_module();
  PyRef capsule;
  if (module != nullptr) {
    capsule = PyRef::borrow(module_global(module, "_ARRAY_API"));
    if (!capsule) capsule = PyRef::steal(PyObject_GetAttrString(module, "_ARRAY_API"));
  }
  void* table = capsule ? PyCapsule_GetPointer(capsule.get(), nullptr) : nullptr;
  if (table == nullptr) {
    if (PyErr_Occurred()) PyErr_Print();
    raise_fault(MISSING_API_FAULT);
  }
  api = static_cast<void**>(table);
  return api;
}

PyTypeObject* array_type() { return static_cast<PyTypeObject*>(numpy_api()[API_ARRAY_TYPE]); }

PyRef float32_descr() {
  auto descr_from_type = reinterpret_cast<DescrFromType>(numpy_api()[API_DESCR_FROM_TYPE]);
  return PyRef::steal(check_python_call(descr_from_type(NPY_FLOAT_TYPE_NUMBER)));
}

bool equivalent_types(PyObject* a, PyObject* b) {
  auto equiv_types = reinterpret_cast<EquivTypes>(numpy_api()[API_EQUIV_TYPES]);
  return equiv_types(a, b) != 0;
}

std::string str_of(PyObject* object) {
  PyRef text = PyRef::steal(check_python_call(PyObject_Str(object)));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) throw PythonError{};
  return std::string(utf8, static_cast<std::size_t>(size));
}

// --- The borrow registry ----------------------------------------------------
// Shared with every copy of this module in the process through a capsule
// attribute of the multiarray module. The layout is versioned; the functions
// are those of the copy that created it.
constexpr const char* REGISTRY_ATTRIBUTE = "_tarnu_vec_array_borrows";
constexpr const char* REGISTRY_CAPSULE_NAME = "tarnu_vec.array_borrows";
constexpr std::uint64_t REGISTRY_VERSION = 1;

struct BorrowRegistry {
  std::uint64_t version;
  void* state;
  // 0 when the shared borrow was taken, -1 when it is refused.
  int (*acquire_shared)(void* state, const void* data);
  void (*release_shared)(void* state, const void* data);
};

// Borrows per data address: n > 0 shared, -1 exclusive.
struct BorrowTable {
  std::unordered_map<const void*, Py_ssize_t> borrows;
};

// Guards the table this copy of the module made, if it made the one in use. Of
// static storage, so that fork handlers can hold it (see keep_borrows_usable_across_fork).
std::mutex borrow_table_mutex;

int acquire_shared_borrow(void* state, const void* data) {
  auto* table = static_cast<BorrowTable*>(state);
  const std::lock_guard<std::mutex> lock(borrow_table_mutex);
  Py_ssize_t& count = table->borrows[data];
  if (count < 0 || count == PY_SSIZE_T_MAX) return -1;
  ++count;
  return 0;
}

void release_shared_borrow(void* state, const void* data) {
  auto* table = static_cast<BorrowTable*>(state);
  const std::lock_guard<std::mutex> lock(borrow_table_mutex);
  auto found = table->borrows.find(data);
  if (found == table->borrows.end() || found->second <= 0) return;
  if (--found->second == 0) table->borrows.erase(found);
}

BorrowRegistry* borrow_registry() {
  static BorrowRegistry* registry = nullptr;
  if (registry != nullptr) return registry;
  PyObject* module = multiarray_module();
  if (module == nullptr) throw PythonError{};
  if (PyObject* existing = module_global(module, REGISTRY_ATTRIBUTE); existing != nullptr) {
    auto* shared = static_cast<BorrowRegistry*>(PyCapsule_GetPointer(existing, REGISTRY_CAPSULE_NAME));
    if (shared == nullptr) PyErr_Clear();
    if (shared != nullptr && shared->version == REGISTRY_VERSION) return registry = shared;
  }
  // Lives until the process ends, as the module that holds it does.
  auto* own = new BorrowRegistry{REGISTRY_VERSION, new BorrowTable, acquire_shared_borrow, release_shared_borrow};
  PyRef capsule = PyRef::steal(check_python_call(PyCapsule_New(own, REGISTRY_CAPSULE_NAME, nullptr)));
  if (PyObject_SetAttrString(module, REGISTRY_ATTRIBUTE, capsule.get()) < 0) throw PythonError{};
  return registry = own;
}

}  // namespace

void import_numpy_early() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (modules == nullptr || PyDict_GetItemString(modules, "numpy") == nullptr) return;
  if (multiarray_module() == nullptr) PyErr_Clear();
}

void keep_borrows_usable_across_fork() { keep_usable_across_fork<borrow_table_mutex>(); }

ArrayBuffer::~ArrayBuffer() {
  if (held_ && !interpreter_exit_begun()) PyBuffer_Release(&view_);  // see lib/interpreter_exit.h
}

bool ArrayBuffer::take(PyObject* array) {
  held_ = PyObject_GetBuffer(array, &view_, PyBUF_RECORDS_RO) == 0;
  return held_;
}

namespace {

// The value of one of ndarray's own attributes, read through ndarray's
// descriptor so that a subtype's property of the same name is not consulted.
PyRef own_array_attribute(PyObject* array, const char* name) {
  PyRef descriptor =
      PyRef::steal(check_python_call(PyObject_GetAttrString(reinterpret_cast<PyObject*>(array_type()), name)));
  return PyRef::steal(check_python_call(PyObject_CallMethod(descriptor.get(), "__get__", "O", array)));
}

[[noreturn]] void throw_dimensionality_mismatch(long actual, int wanted) {
  PyErr_Format(PyExc_TypeError, "dimensionality mismatch:\n from=%ld, to=%d", actual, wanted);
  throw PythonError{};
}

[[noreturn]] void throw_type_mismatch(PyObject* element_type) {
  PyRef wanted = float32_descr();
  const std::string from = str_of(element_type), to = str_of(wanted.get());
  PyErr_Format(PyExc_TypeError, "type mismatch:\n from=%s, to=%s", from.c_str(), to.c_str());
  throw PythonError{};
}

// Native float32, as a buffer format: "f", optionally after a byte-order mark
// that means the native order ("=f" is how an unaligned array shows).
bool is_float32_format(const Py_buffer& view) {
  if (view.itemsize != sizeof(float) || view.format == nullptr) return false;
  const char* format = view.format;
  constexpr char NATIVE_ORDER = std::endian::native == std::endian::little ? '<' : '>';
  if (*format == '@' || *format == '=' || *format == NATIVE_ORDER) ++format;
  return std::strcmp(format, "f") == 0;
}

// Takes the buffer of a NumPy array and checks its dimensions and element
// type. NumPy refuses to export some element types (datetime64, timedelta64):
// the checks then read ndarray's own attributes, and a float32 array whose
// export is refused is a refused borrow.
void take_float32_buffer(PyObject* array, int ndim, ArrayBuffer* buffer) {
  if (buffer->take(array)) {
    const Py_buffer& view = buffer->view();
    if (view.ndim != ndim) throw_dimensionality_mismatch(view.ndim, ndim);
    if (!is_float32_format(view)) throw_type_mismatch(own_array_attribute(array, "dtype").get());
    return;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef refusal_type = PyRef::steal(type), refusal = PyRef::steal(value), refusal_traceback = PyRef::steal(traceback);
  const long actual_ndim = PyLong_AsLong(own_array_attribute(array, "ndim").get());
  if (actual_ndim == -1 && PyErr_Occurred()) throw PythonError{};
  if (actual_ndim != ndim) throw_dimensionality_mismatch(actual_ndim, ndim);
  PyRef element_type = own_array_attribute(array, "dtype");
  PyRef wanted = float32_descr();
  if (!equivalent_types(element_type.get(), wanted.get())) throw_type_mismatch(element_type.get());
  PyErr_Restore(refusal_type.release(), refusal.release(), refusal_traceback.release());
  PyErr_Print();
  raise_fault(BORROW_REFUSED_FAULT);
}

}  // namespace

void check_float32_array(PyObject* object, int ndim) {
  if (!PyObject_TypeCheck(object, array_type())) throw_downcast_error(object, ARRAY_KIND);
  ArrayBuffer buffer;
  take_float32_buffer(object, ndim, &buffer);
}

Float32ArrayBorrow::Float32ArrayBorrow(PyObject* array, int ndim) {
  BorrowRegistry* registry = borrow_registry();
  take_float32_buffer(array, ndim, &buffer_);
  if (registry->acquire_shared(registry->state, view().buf) != 0) raise_fault(BORROW_REFUSED_FAULT);
  registered_ = true;
}

Float32ArrayBorrow::~Float32ArrayBorrow() {
  if (interpreter_exit_begun()) return;  // see lib/interpreter_exit.h
  if (registered_) {
    BorrowRegistry* registry = borrow_registry();
    registry->release_shared(registry->state, view().buf);
  }
}

bool Float32ArrayBorrow::is_contiguous() const {
  for (int axis = 0; axis < view().ndim; ++axis) {
    if (view().shape[axis] == 0) return true;
  }
  // C order: the last axis varies fastest; axes of length 1 have any stride.
  bool c_order = true;
  Py_ssize_t expected = view().itemsize;
  for (int axis = view().ndim - 1; axis >= 0; --axis) {
    if (view().shape[axis] != 1 && view().strides[axis] != expected) c_order = false;
    expected *= view().shape[axis];
  }
  if (c_order) return true;
  expected = view().itemsize;
  for (int axis = 0; axis < view().ndim; ++axis) {
    if (view().shape[axis] != 1 && view().strides[axis] != expected) return false;
    expected *= view().shape[axis];
  }
  return true;
}

}  // namespace tarnu_vec
