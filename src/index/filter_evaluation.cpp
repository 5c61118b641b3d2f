#include "index/filter_evaluation.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "index/key_range_scan.h"
#include "index/term_routing.h"
#include "store/fault.h"
#include "store/parallel_loop.h"

namespace tarnu_vec {
namespace {

// Stack kept free below the deepest evaluation frame, for the pool's own frames
// between two levels of the tree and for the fault's unwinding.
constexpr std::size_t STACK_RESERVE_BYTES = std::size_t{256} << 10;
constexpr const char* TREE_TOO_DEEP_FAULT = "filter tree nested too deeply for the evaluating thread's stack";

// The lowest address this thread's evaluation frames may reach, or null when
// the stack's bounds are unknown.
const char* find_stack_floor() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return nullptr;
  void* base = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attributes, &base, &size);
  pthread_attr_destroy(&attributes);
  if (rc != 0 || base == nullptr) return nullptr;
  return static_cast<const char*>(base) + std::min(size, STACK_RESERVE_BYTES);
}

void check_stack_room() {
  thread_local const char* const floor = find_stack_floor();
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  if (floor != nullptr && here < floor) raise_fault(TREE_TOO_DEEP_FAULT);
}

// Not nodes and one-child And and Or nodes pass their child's result on (a Not
// flipping it), so chains of them are walked in a loop, not by recursion.
const FilterNode& skip_pass_through(const FilterNode& node, bool* flipped) {
  const FilterNode* at = &node;
  for (;;) {
    if (at->kind == FilterKind::Not) {
      *flipped = !*flipped;
      at = at->child.get();
    } else if ((at->kind == FilterKind::And || at->kind == FilterKind::Or) && at->children.size() == 1) {
      at = &at->children.front();
    } else {
      return *at;
    }
  }
}

FilterResult evaluate_term(const Store& store, const std::string& term) {
  const std::uint64_t shard = shard_for_term(term, store.num_shards);
  return {scan_term_entries(store, shard, term), false};
}

FilterResult evaluate_range(const Store& store, const std::string& low, const std::string& high) {
  const std::string_view prefix = range_prefix(low);
  std::vector<IdSet> shard_sets = parallel_map<IdSet>(store.num_shards, [&](std::size_t shard) {
    return scan_shard_key_range(store, shard, low, high, prefix);
  });
  FilterResult result;
  if (shard_sets.empty()) return result;
  // The largest shard's set takes in the others.
  std::size_t total = 0, largest = 0;
  for (std::size_t s = 0; s < shard_sets.size(); ++s) {
    total += shard_sets[s].size();
    if (shard_sets[s].size() > shard_sets[largest].size()) largest = s;
  }
  result.ids = std::move(shard_sets[largest]);
  result.ids.reserve(total);
  for (IdSet& set : shard_sets) {
    if (!set.empty()) result.ids.union_in_place(std::move(set));
  }
  return result;
}

std::vector<FilterResult> evaluate_children(const Store& store, const std::vector<FilterNode>& children) {
  return parallel_map<FilterResult>(children.size(),
                                    [&](std::size_t i) { return evaluate_filter(store, children[i]); });
}

// Exact set algebra, combined in child order:
//   A and B = A ∩ B; A and not-B = A − B; not-A and B = B − A;
//   not-A and not-B = not-(A ∪ B).
FilterResult combine_and(std::vector<FilterResult> results) {
  FilterResult acc = std::move(results.front());
  for (std::size_t i = 1; i < results.size(); ++i) {
    FilterResult& c = results[i];
    if (!acc.negated && !c.negated) {
      acc.ids.intersect_in_place(c.ids);
    } else if (!acc.negated && c.negated) {
      acc.ids.subtract_in_place(c.ids);
    } else if (acc.negated && !c.negated) {
      c.ids.subtract_in_place(acc.ids);
      acc = {std::move(c.ids), false};
    } else {
      acc.ids.union_from_ref(c.ids);
    }
    // Nothing can be added back to an empty positive result.
    if (!acc.negated && acc.ids.empty()) return {IdSet(), false};
  }
  return acc;
}

// The union of positive children P and negated children not-N1 ... not-Nm is
// not-((N1 ∩ ... ∩ Nm) − P); with no negated child it is P.
FilterResult combine_or(std::vector<FilterResult> results) {
  FilterResult* first_negated = nullptr;
  for (FilterResult& c : results) {
    if (!c.negated) continue;
    if (first_negated == nullptr) {
      first_negated = &c;
    } else {
      first_negated->ids.intersect_in_place(c.ids);
    }
  }
  if (first_negated != nullptr) {
    IdSet excluded = std::move(first_negated->ids);
    for (FilterResult& c : results) {
      if (excluded.empty()) break;
      if (!c.negated) excluded.subtract_in_place(c.ids);
    }
    return {std::move(excluded), true};
  }
  IdSet ids;
  for (FilterResult& c : results) ids.union_in_place(std::move(c.ids));
  return {std::move(ids), false};
}

}  // namespace

FilterResult evaluate_filter(const Store& store, const FilterNode& root) {
  check_stack_room();
  bool flipped = false;
  const FilterNode& node = skip_pass_through(root, &flipped);
  FilterResult result;
  switch (node.kind) {
    case FilterKind::Term:
      result = evaluate_term(store, node.term);
      break;
    case FilterKind::Range:
      result = evaluate_range(store, node.low, node.high);
      break;
    case FilterKind::And:
      if (!node.children.empty()) result = combine_and(evaluate_children(store, node.children));
      break;
    case FilterKind::Or:
      if (!node.children.empty()) result = combine_or(evaluate_children(store, node.children));
      break;
    case FilterKind::Not:  // passed through above
      break;
  }
  result.negated = result.negated != flipped;
  return result;
}

}  // namespace tarnu_vec
