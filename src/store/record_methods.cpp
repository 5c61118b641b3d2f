// The Python face of object records: argument conversion, pickling and
// unpickling with the interpreter lock held, storage work with it released.
#include "lib/argument_binding.h"
#include "lib/conversions.h"
#include "lib/released_gil.h"
#include "lib/store_methods.h"
#include "lib/tarnu_vec_object.h"
#include "store/environment/lmdb_error.h"
#include "store/object_records.h"
#include "store/routing.h"

namespace tarnu_vec {
namespace {

constexpr const char* STORE_DATA_PARAMETERS[] = {"data", "identifiers"};
constexpr ParameterDescription STORE_DATA{"store_data", STORE_DATA_PARAMETERS, 2, 2};
// get_data and delete_data share one parameter list, naming only "identifiers".
constexpr const char* IDENTIFIERS_PARAMETER[] = {"identifiers"};
constexpr ParameterDescription GET_DATA{"get_data", IDENTIFIERS_PARAMETER, 1, 1};
constexpr ParameterDescription DELETE_DATA{"delete_data", IDENTIFIERS_PARAMETER, 1, 1};

// pickle's dumps or loads, looked up afresh at every call.
PyRef pickle_function(const char* name) {
  PyRef module_name = PyRef::steal(check_python_call(PyUnicode_FromString("pickle")));
  PyRef module = PyRef::steal(check_python_call(PyImport_Import(module_name.get())));
  return PyRef::steal(check_python_call(PyObject_GetAttrString(module.get(), name)));
}

void throw_first_failure(const std::vector<int>& codes) { throw_first_lmdb_failure(codes.data(), codes.size()); }

}  // namespace

PyObject* store_data_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto slots = extract_call_arguments<2>(STORE_DATA, args, kwargs);
  StoreBorrow borrow(self);
  const Store& store = borrow.store();
  std::vector<PyRef> objects = extract_object_list(slots[0], "data");
  std::vector<std::int64_t> ids = extract_id_list(slots[1], "identifiers");
  // The lengths are compared before any pickling, and an empty list returns None without importing
  // pickle or touching a shard.
  if (objects.size() != ids.size()) throw_python_error(PyExc_ValueError, "Length mismatch");
  if (ids.empty()) return new_none();

  PyRef dumps = pickle_function("dumps");
  // One batch per shard, indexed by shard number, so the batch a record lands in is the shard it
  // is written to.
  std::vector<RecordWriteBatch> batches(store.num_shards);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The shard is the identifier's magnitude modulo the shard count: with 3 shards, -7 and 7 both
    // go to shard 1.
    const std::uint64_t shard = shard_for_id(ids[i], store.num_shards);
    PyRef pickled = PyRef::steal(check_python_call(PyObject_CallFunctionObjArgs(dumps.get(), objects[i].get(), nullptr)));
    // A dumps that returns something other than bytes is refused here, before its buffer is read.
    if (!PyBytes_Check(pickled.get())) throw_downcast_error(pickled.get(), BYTES_KIND);
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(pickled.get(), &data, &size) < 0) throw PythonError{};
    // Every object is pickled before anything is written, so an exception from dumps leaves the
    // store unchanged.
    batches[shard].add(ids[i], std::string_view(data, static_cast<std::size_t>(size)));
  }
  // The writes run without the interpreter lock. The per-shard codes are turned into an exception
  // only after the lock is back, on this thread.
  const std::vector<int> codes = run_with_gil_released([&] { return write_shard_records(store, std::move(batches)); });
  throw_first_failure(codes);
  return new_none();
}

PyObject* delete_data_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto slots = extract_call_arguments<1>(DELETE_DATA, args, kwargs);
  StoreBorrow borrow(self);
  const Store& store = borrow.store();
  std::vector<std::int64_t> ids = extract_id_list(slots[0], "identifiers");
  if (ids.empty()) return new_none();

  auto batches = make_shard_batches<RecordKey>(store.num_shards);
  // Only keys are batched. There is no pickling step, so nothing here needs the interpreter lock
  // beyond reading the identifiers.
  for (std::int64_t id : ids) batches[shard_for_id(id, store.num_shards)].push_back(RecordKey(id));
  const std::vector<int> codes = run_with_gil_released([&] { return delete_shard_records(store, std::move(batches)); });
  throw_first_failure(codes);
  return new_none();
}

PyObject* get_data_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto slots = extract_call_arguments<1>(GET_DATA, args, kwargs);
  StoreBorrow borrow(self);
  const Store& store = borrow.store();
  // An empty list is not returned early: it flows through with zero lookups and yields an empty
  // list.
  std::vector<std::int64_t> ids = extract_id_list(slots[0], "identifiers");

  auto batches = make_shard_batches<RecordLookup>(store.num_shards);
  for (std::size_t position = 0; position < ids.size(); ++position) {
    // Each lookup carries its input position, so results come back in input order. With 2 shards,
    // [3, 4] puts {0, 3} in shard 1 and {1, 4} in shard 0, yet the list still answers 3 first.
    batches[shard_for_id(ids[position], store.num_shards)].push_back({position, ids[position]});
  }
  RecordReadResult records =
      run_with_gil_released([&] { return read_shard_records(store, std::move(batches), ids.size()); });
  // Shard failures are raised before loads is looked up, so a failed read unpickles nothing.
  throw_first_failure(records.shard_codes);

  PyRef loads = pickle_function("loads");
  PyRef result = PyRef::steal(check_result_object(PyList_New(0)));
  for (std::size_t position = 0; position < ids.size(); ++position) {
    PyRef entry;
    if (records.found(position)) {
      PyRef bytes;
      {
        // Freed before loads runs: the peak is the values plus the objects, not both in full.
        const std::string value = records.take(position);
        bytes = PyRef::steal(
            check_result_object(PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()))));
      }
      entry = PyRef::steal(check_python_call(PyObject_CallFunctionObjArgs(loads.get(), bytes.get(), nullptr)));
    } else {
      // An identifier with no record answers None in its place, keeping the list as long as the
      // input.
      entry = PyRef::borrow(Py_None);
    }
    // A failed append is raised through the same path as a null result from PyList_New.
    if (PyList_Append(result.get(), entry.get()) < 0) check_result_object(nullptr);
  }
  // The new list's reference passes to the caller.
  return result.release();
}

PyObject* get_data_count_method(PyObject* self) {
  StoreBorrow borrow(self);
  // Keeps the interpreter lock: the statistics are quick, need no transaction
  // and are read on this thread, so the count never waits for the pool.
  return u64_to_py(count_shard_entries(borrow.store()));
}

}  // namespace tarnu_vec
