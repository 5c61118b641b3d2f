// The TarnuVec class: its type object, constructor, close() and release.
#include <string>

#include "lib/argument_binding.h"
#include "lib/conversions.h"
#include "lib/instance.h"
#include "lib/method_entry.h"
#include "lib/store_methods.h"
#include "lib/tarnu_vec_object.h"
#include "lib/type_objects.h"

namespace tarnu_vec {
namespace {

// The text before "--" is the class's signature for introspection; the defaults it shows must
// agree with the two constants below.
constexpr const char* STORE_CLASS_DOC = "TarnuVec(base_path, num_shards=5, map_size=200000000000)\n--\n\n";
constexpr std::uint64_t DEFAULT_NUM_SHARDS = 5;
constexpr std::uint64_t DEFAULT_MAP_SIZE = 200000000000;

// Three parameters, each bound into one slot by extract_call_arguments; a slot is null when the
// caller left it out.
constexpr const char* CONSTRUCTOR_PARAMETERS[] = {"base_path", "num_shards", "map_size"};
constexpr ParameterDescription CONSTRUCTOR{"__new__", CONSTRUCTOR_PARAMETERS, 3, 1};

// Every argument is converted before open_store runs, so a bad argument fails before any shard is
// opened. For example, TarnuVec("db") opens 5 shards with a map size of 200000000000.
PyObject* construct_store(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto slots = extract_call_arguments<3>(CONSTRUCTOR, args, kwargs);
  std::string base_path = extract_string_argument(slots[0], "base_path");
  const std::uint64_t num_shards = slots[1] ? extract_u64_argument(slots[1], "num_shards") : DEFAULT_NUM_SHARDS;
  const std::uint64_t map_size = slots[2] ? extract_u64_argument(slots[2], "map_size") : DEFAULT_MAP_SIZE;

  Store store = open_store(base_path, num_shards, map_size);
  base_path.clear();

  // When allocation fails, the Store moved into new_instance is released as the exception unwinds.
  // The method entry returns null on PythonError, which needs an exception to be pending, so
  // SystemError is set when none was.
  try {
    return new_instance<StoreObject>(type, std::move(store));
  } catch (const PythonError&) {
    // The value releases its environments (each closes unless another store shares it).
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw;
  }
}

// run_method_body turns a thrown PythonError into a null return with the exception pending.
PyObject* store_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_method_body<PyObject*>([&] { return construct_store(type, args, kwargs); }, nullptr);
}

// Takes a shared borrow, which raises TypeError when self is not a TarnuVec, and returns None.
PyObject* close_method(PyObject* self) {
  StoreBorrow borrow(self);
  return new_none();
}

// Releasing the environments cannot raise; a fault here would end the process.
void store_tp_dealloc(PyObject* object) { release_instance<StoreObject>(object); }

// Each entry binds a method body declared in store_methods.h. The first line of each docstring
// gives its signature, and the null entry ends the table.
PyMethodDef store_methods[] = {
    noarg_method<close_method>("close", "close($self)\n--\n\n"),
    args_kwargs_method<get_ids_from_filter_method>("get_ids_from_filter",
                                                   "get_ids_from_filter($self, filter_tree)\n--\n\n"),
    args_kwargs_method<search_flat_method>("search_flat",
                                           "search_flat($self, query_vector, filter_obj=None, k=10)\n--\n\n"),
    args_kwargs_method<store_flat_vectors_method>("store_flat_vectors",
                                                  "store_flat_vectors($self, data, identifiers)\n--\n\n"),
    args_kwargs_method<delete_flat_vectors_method>("delete_flat_vectors",
                                                   "delete_flat_vectors($self, identifiers, dim)\n--\n\n"),
    args_kwargs_method<batch_index_insert_method>("batch_index_insert", "batch_index_insert($self, entries)\n--\n\n"),
    args_kwargs_method<batch_index_delete_method>("batch_index_delete", "batch_index_delete($self, entries)\n--\n\n"),
    args_kwargs_method<store_data_method>("store_data", "store_data($self, data, identifiers)\n--\n\n"),
    args_kwargs_method<get_data_method>("get_data", "get_data($self, identifiers)\n--\n\n"),
    args_kwargs_method<delete_data_method>("delete_data", "delete_data($self, identifiers)\n--\n\n"),
    noarg_method<get_data_count_method>("get_data_count", "get_data_count($self)\n--\n\n"),
    args_kwargs_method<compact_vectors_method>("compact_vectors", "compact_vectors($self, dim)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// take_shared_borrow checks the object against the TarnuVec type object; the name is passed for
// its TypeError.
StoreBorrow::StoreBorrow(PyObject* object)
    : object_(take_shared_borrow<StoreObject>(object, PythonClass::TarnuVec, "TarnuVec")) {}

// Builds a fresh class from the spec on each call, with the docstring above. Without
// Py_TPFLAGS_BASETYPE it cannot be subclassed.
PyObject* create_store_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(STORE_CLASS_DOC)},
      {Py_tp_new, reinterpret_cast<void*>(store_tp_new)},
      {Py_tp_methods, store_methods},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_dealloc, reinterpret_cast<void*>(store_tp_dealloc)},
      {0, nullptr},
  };
  PyType_Spec type_spec{"tarnu_vec.TarnuVec", static_cast<int>(sizeof(StoreObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&type_spec);
}

}  // namespace tarnu_vec
