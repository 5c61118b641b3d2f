// The Python face of the metadata index: argument conversion and tree reading
// with the interpreter lock held, storage work and evaluation with it released.
#include "index/entry_list_reading.h"
#include "index/filter_evaluation.h"
#include "index/filter_tree_reading.h"
#include "index/index_entries.h"
#include "lib/argument_binding.h"
#include "lib/conversions.h"
#include "lib/released_gil.h"
#include "lib/store_methods.h"
#include "lib/tarnu_iterator_object.h"
#include "lib/tarnu_vec_object.h"
#include "store/fault.h"
#include "store/keys.h"
#include "store/environment/lmdb_error.h"

namespace tarnu_vec {
namespace {

constexpr const char* ENTRIES_PARAMETER[] = {"entries"};
constexpr ParameterDescription BATCH_INDEX_INSERT{"batch_index_insert", ENTRIES_PARAMETER, 1, 1};
constexpr ParameterDescription BATCH_INDEX_DELETE{"batch_index_delete", ENTRIES_PARAMETER, 1, 1};
constexpr const char* FILTER_TREE_PARAMETER[] = {"filter_tree"};
constexpr ParameterDescription GET_IDS_FROM_FILTER{"get_ids_from_filter", FILTER_TREE_PARAMETER, 1, 1};

enum class IndexWrite { Insert, Delete };

// Argument reading, the store borrow, entry conversion and routing all run with the lock held.
// Only the storage writes run with it released.
PyObject* write_index_entries(PyObject* self, PyObject* args, PyObject* kwargs, IndexWrite write) {
  auto slots = extract_call_arguments<1>(write == IndexWrite::Insert ? BATCH_INDEX_INSERT : BATCH_INDEX_DELETE,
                                         args, kwargs);
  StoreBorrow borrow(self);
  const Store& store = borrow.store();
  std::vector<IndexEntry> entries = extract_entry_list(slots[0], "entries");
  // An empty list returns None without routing or touching any shard.
  if (entries.empty()) return new_none();
  // Only inserts reject an overlong term, with ValueError and before anything is written. Deletes
  // pass such terms to routing, which drops them because no stored key can match them.
  if (write == IndexWrite::Insert) {
    if (const auto position = first_overlong_term(entries)) {
      PyErr_Format(PyExc_ValueError, "index term of %zu UTF-8 bytes is longer than the limit of %zu bytes",
                   entries[*position].term.size(), MAX_TERM_BYTES);
      throw PythonError{};
    }
  }
  // The entries are moved into routing, and their term buffers become the keys.
  ShardBatches<std::string> batches = route_index_entries(std::move(entries), store.num_shards);
  // The batches are moved into the released-lock work. The per-shard codes are examined only after
  // the lock is held again.
  const std::vector<int> codes = run_with_gil_released([&] {
    return write == IndexWrite::Insert ? insert_index_entries(store, std::move(batches))
                                       : delete_index_keys(store, std::move(batches));
  });
  throw_first_lmdb_failure(codes.data(), codes.size());
  return new_none();
}

}  // namespace

PyObject* batch_index_insert_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write_index_entries(self, args, kwargs, IndexWrite::Insert);
}

PyObject* batch_index_delete_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write_index_entries(self, args, kwargs, IndexWrite::Delete);
}

// The Python filter tree is converted to a native FilterNode while the lock is held.
// evaluate_filter then runs on native data only, with the lock released.
PyObject* get_ids_from_filter_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto slots = extract_call_arguments<1>(GET_IDS_FROM_FILTER, args, kwargs);
  StoreBorrow borrow(self);
  const Store& store = borrow.store();
  PyRef filter_tree = PyRef::borrow(slots[0]);
  FilterNode root = extract_filter_node(filter_tree.get());
  FilterResult result = run_with_gil_released([&] { return evaluate_filter(store, root); });
  // The tree is released before the reference to its Python form.
  {
    FilterNode released = std::move(root);
  }
  filter_tree = PyRef();
  // count is taken from ids before ids is moved into the value.
  TarnuIteratorValue value;
  value.count = result.ids.size();
  value.negated = result.negated;
  value.ids = std::move(result.ids);
  // A Python error raised while creating the iterator is turned into a fault whose message carries
  // that error's pending text.
  try {
    return create_iterator_object(std::move(value));
  } catch (const PythonError&) {
    raise_fault(std::string(UNEXPECTED_ERROR_FAULT) + ": " + take_pending_python_error_text());
  }
}

}  // namespace tarnu_vec
