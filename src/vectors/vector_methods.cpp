// The Python face of the vector methods: argument conversion, the borrowing of
// arrays and the reading of filters with the interpreter lock held; storage
// work, with store_flat_vectors' copying of its rows, with it released; then
// the failure of the lowest-numbered shard raised.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/argument_binding.h"
#include "lib/conversions.h"
#include "lib/numpy_array.h"
#include "lib/released_gil.h"
#include "lib/store_methods.h"
#include "lib/tarnu_iterator_object.h"
#include "lib/tarnu_vec_object.h"
#include "store/keys.h"
#include "store/environment/lmdb_error.h"
#include "store/routing.h"
#include "vectors/dimension_gate.h"
#include "vectors/flat_search.h"
#include "vectors/ieee_float_mode.h"
#include "vectors/vector_compaction.h"
#include "vectors/vector_pages.h"
#include "vectors/vector_tombstones.h"

namespace tarnu_vec {
namespace {

constexpr const char* SEARCH_PARAMETERS[] = {"query_vector", "filter_obj", "k"};
constexpr ParameterDescription SEARCH_FLAT{"search_flat", SEARCH_PARAMETERS, 3, 1};
constexpr const char* STORE_PARAMETERS[] = {"data", "identifiers"};
constexpr ParameterDescription STORE_FLAT_VECTORS{"store_flat_vectors", STORE_PARAMETERS, 2, 2};
constexpr const char* DELETE_PARAMETERS[] = {"identifiers", "dim"};
constexpr ParameterDescription DELETE_FLAT_VECTORS{"delete_flat_vectors", DELETE_PARAMETERS, 2, 2};
constexpr const char* COMPACT_PARAMETERS[] = {"dim"};
constexpr ParameterDescription COMPACT_VECTORS{"compact_vectors", COMPACT_PARAMETERS, 1, 1};

constexpr std::uint64_t DEFAULT_K = 10;
constexpr const char* NOT_CONTIGUOUS_MESSAGE = "The given array is not contiguous";
constexpr const char* RESERVED_ID_MESSAGE =
    "the identifier -9223372036854775808 is reserved for deleted vectors and cannot be stored";
constexpr const char* ROW_OUT_OF_RANGE_FAULT = "assertion failed: row index out of range (more identifiers than rows)";

// Raises the failure of the lowest-numbered shard that reported one.
void throw_first_vector_failure(const std::vector<VectorShardOutcome>& outcomes, std::uint64_t dim) {
  const VectorShardOutcome failure = first_failure(outcomes);
  if (failure.dimension_mismatch) {
    const std::string message =
        "the stored vector records do not match the dimension " + std::to_string(dim) + " of this call";
    throw_python_error(PyExc_ValueError, message.c_str());
  }
  if (failure.lmdb_code != MDB_SUCCESS) throw_lmdb_failure(failure.lmdb_code);
}

// An array argument is checked in its place among the parameters, so that the
// first wrong argument decides the error; its memory is taken only after the
// last conversion (see Float32ArrayBorrow) and checked again then.
void check_array_argument(PyObject* object, const char* name, int ndim) {
  convert_argument(name, [&] { check_float32_array(object, ndim); });
}

const Float32ArrayBorrow& borrow_array_argument(std::optional<Float32ArrayBorrow>& borrow, PyObject* object,
                                                const char* name, int ndim) {
  convert_argument(name, [&] { borrow.emplace(object, ndim); });
  return *borrow;
}

PyObject* hits_into_py_list(const std::vector<SearchHit>& hits) {
  PyRef list = PyRef::steal(check_result_object(PyList_New(static_cast<Py_ssize_t>(hits.size()))));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    PyRef score = PyRef::steal(check_result_object(PyFloat_FromDouble(static_cast<double>(hits[i].score))));
    PyRef id = PyRef::steal(check_result_object(PyLong_FromLongLong(hits[i].id)));
    PyObject* tuple = check_result_object(PyTuple_New(2));
    PyTuple_SetItem(tuple, 0, score.release());
    PyTuple_SetItem(tuple, 1, id.release());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return list.release();
}

}  // namespace

PyObject* store_flat_vectors_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto slots = extract_call_arguments<2>(STORE_FLAT_VECTORS, args, kwargs);
  StoreBorrow borrow(self);
  const Store& store = borrow.store();
  check_array_argument(slots[0], "data", 2);
  std::vector<std::int64_t> ids = extract_id_list(slots[1], "identifiers");
  std::optional<Float32ArrayBorrow> array_borrow;
  const Float32ArrayBorrow& data = borrow_array_argument(array_borrow, slots[0], "data", 2);
  if (ids.empty()) return new_none();
  for (std::int64_t id : ids) {
    if (id == TOMBSTONE_ID) throw_python_error(PyExc_ValueError, RESERVED_ID_MESSAGE);
  }

  // The rows are read by the shards' tasks; here only their shards are found.
  const std::size_t cols = data.shape(1);
  const VectorRows rows{data.data(), data.stride(0), data.stride(1), cols, ids.data()};
  std::vector<std::size_t> counts(store.num_shards);
  for (std::int64_t id : ids) ++counts[shard_for_id(id, store.num_shards)];
  if (ids.size() > data.shape(0)) raise_fault(ROW_OUT_OF_RANGE_FAULT);
  std::vector<VectorAppendBatch> batches(store.num_shards);
  for (std::size_t shard = 0; shard < batches.size(); ++shard) batches[shard].rows.reserve(counts[shard]);
  for (std::size_t row = 0; row < ids.size(); ++row) {
    batches[shard_for_id(ids[row], store.num_shards)].rows.push_back(row);
  }
  const std::uint64_t record_len = rows.record_len();
  const std::vector<VectorShardOutcome> outcomes = run_with_gil_released([&] {
    const DimensionGateHold one_dimension_at_a_time(store, record_len);
    // Refused before any shard is written; checked again as each shard appends.
    std::vector<VectorShardOutcome> checked = check_appended_shards(store, batches, record_len);
    if (first_failure(checked).failed()) return checked;
    return append_shard_vectors(store, rows, batches);
  });
  throw_first_vector_failure(outcomes, cols);
  return new_none();
}

PyObject* search_flat_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto slots = extract_call_arguments<3>(SEARCH_FLAT, args, kwargs);
  StoreBorrow borrow(self);
  const Store& store = borrow.store();
  check_array_argument(slots[0], "query_vector", 1);
  std::optional<IteratorBorrow> filter_borrow;
  if (slots[1] != nullptr && slots[1] != Py_None) {
    convert_argument("filter_obj", [&] { filter_borrow.emplace(slots[1]); });
  }
  const std::uint64_t k = slots[2] ? extract_u64_argument(slots[2], "k") : DEFAULT_K;
  std::optional<Float32ArrayBorrow> array_borrow;
  const Float32ArrayBorrow& query = borrow_array_argument(array_borrow, slots[0], "query_vector", 1);
  if (!query.is_contiguous()) throw_python_error(PyExc_TypeError, NOT_CONTIGUOUS_MESSAGE);

  const std::size_t dim = query.shape(0);
  std::vector<float> query_values(dim);
  for (std::size_t j = 0; j < dim; ++j) std::memcpy(&query_values[j], query.data() + 4 * j, sizeof(float));
  FlatSearch search;
  search.query = query_values.data();
  search.dim = dim;
  search.record_len = 8 + 4 * std::uint64_t{dim};
  search.k = k;
  // The filter's ids and flag never change; the tasks read them without the lock.
  if (filter_borrow) search.filter = SearchFilter::from_result(filter_borrow->value().ids, filter_borrow->value().negated);

  // The hits are ordered and made Python floats on this thread: in that mode too.
  const IeeeFloatMode ieee_mode;
  FlatSearchResult result = run_with_gil_released([&] { return search_shards(store, search); });
  throw_first_vector_failure(result.outcomes, dim);
  return hits_into_py_list(result.hits.take_best());
}

PyObject* delete_flat_vectors_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto slots = extract_call_arguments<2>(DELETE_FLAT_VECTORS, args, kwargs);
  StoreBorrow borrow(self);
  const Store& store = borrow.store();
  std::vector<std::int64_t> ids = extract_id_list(slots[0], "identifiers");
  const std::uint64_t dim = extract_u64_argument(slots[1], "dim");
  IdSet id_set;
  id_set.reserve(ids.size());
  for (std::int64_t id : ids) id_set.insert(id);
  ids.clear();
  std::uint64_t record_len;
  if (!vector_record_len(dim, &record_len)) return new_none();  // matches no record of any page

  const std::vector<VectorShardOutcome> outcomes = run_with_gil_released([&] {
    // A wrong dimension is refused before any shard writes; each shard checks again as it writes.
    std::vector<VectorShardOutcome> checked = check_all_pages(store, record_len);
    if (first_failure(checked).failed()) return checked;
    return tombstone_shard_vectors(store, id_set, record_len);
  });
  throw_first_vector_failure(outcomes, dim);
  return new_none();
}

PyObject* compact_vectors_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto slots = extract_call_arguments<1>(COMPACT_VECTORS, args, kwargs);
  StoreBorrow borrow(self);
  const Store& store = borrow.store();
  const std::uint64_t dim = extract_u64_argument(slots[0], "dim");
  std::uint64_t record_len;
  if (!vector_record_len(dim, &record_len)) return u64_to_py(0);  // matches no record of any page

  std::vector<ShardCompaction> compactions;
  std::vector<VectorShardOutcome> outcomes;
  run_with_gil_released([&] {
    outcomes = check_all_pages(store, record_len);
    if (!first_failure(outcomes).failed()) compactions = compact_shard_pages(store, record_len);
  });
  throw_first_vector_failure(outcomes, dim);
  outcomes.clear();
  std::uint64_t removed = 0;
  for (const ShardCompaction& compaction : compactions) {
    outcomes.push_back(compaction.outcome);
    removed += compaction.removed;
  }
  throw_first_vector_failure(outcomes, dim);
  return u64_to_py(removed);
}

}  // namespace tarnu_vec
