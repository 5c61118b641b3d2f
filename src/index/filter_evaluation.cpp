#include "index/filter_evaluation.h"

#include <algorithm>
#include <vector>

#include "index/key_range_scan.h"
#include "index/term_routing.h"
#include "store/pool/parallel_loop.h"

namespace tarnu_vec {
namespace {

// And and Or nodes of two or more children, counted from the root, whose
// children are evaluated in parallel, each level a nested loop. Below them a
// subtree's leaves are evaluated in one loop and its branches combined without
// recursion, so no thread's stack grows with the tree's depth.
constexpr std::size_t PARALLEL_LEVELS = 16;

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

// An And or Or whose children need evaluating; the others are leaves here.
bool is_branch(const FilterNode& node) {
  return (node.kind == FilterKind::And || node.kind == FilterKind::Or) && node.children.size() >= 2;
}

// A Term, a Range, or an And or Or without children.
FilterResult evaluate_leaf(const Store& store, const FilterNode& node) {
  switch (node.kind) {
    case FilterKind::Term:
      return evaluate_term(store, node.term);
    case FilterKind::Range:
      return evaluate_range(store, node.low, node.high);
    default:
      return {};
  }
}

FilterResult combine_branch(const FilterNode& branch, std::vector<FilterResult> results) {
  return branch.kind == FilterKind::And ? combine_and(std::move(results)) : combine_or(std::move(results));
}

// The leaves of a tree (Terms, Ranges, And and Or without children), in the
// order of a depth-first walk from the left.
std::vector<const FilterNode*> leaves_in_order(const FilterNode& root) {
  std::vector<const FilterNode*> leaves, pending{&root};
  while (!pending.empty()) {
    bool flipped = false;
    const FilterNode& node = skip_pass_through(*pending.back(), &flipped);
    pending.pop_back();
    if (is_branch(node)) {
      for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) pending.push_back(&*child);
    } else {
      leaves.push_back(&node);
    }
  }
  return leaves;
}

// A branch whose children are being combined, and what Not nodes above it do
// to its result.
struct OpenBranch {
  const FilterNode* node;
  bool flipped;
  std::vector<FilterResult> results;  // of its first children, in order
};

// Evaluates a tree without recursion: every leaf first, in one parallel loop
// (which nests no evaluation of its own), then the branches bottom-up on this
// thread, keeping the path from the root on the heap.
FilterResult evaluate_flat(const Store& store, const FilterNode& root) {
  const std::vector<const FilterNode*> leaves = leaves_in_order(root);
  std::vector<FilterResult> leaf_results = parallel_map<FilterResult>(
      leaves.size(), [&](std::size_t i) { return evaluate_leaf(store, *leaves[i]); });
  std::size_t next_leaf = 0;
  std::vector<OpenBranch> open;
  const FilterNode* next = &root;
  for (;;) {
    bool flipped = false;
    const FilterNode& node = skip_pass_through(*next, &flipped);
    if (is_branch(node)) {
      open.push_back({&node, flipped, {}});
      open.back().results.reserve(node.children.size());
      next = &node.children.front();
      continue;
    }
    FilterResult result = std::move(leaf_results[next_leaf++]);  // the same walk as leaves_in_order
    result.negated = result.negated != flipped;
    // Hand results to their branches until one has a child left.
    for (;;) {
      if (open.empty()) return result;
      OpenBranch& top = open.back();
      top.results.push_back(std::move(result));
      if (top.results.size() < top.node->children.size()) {
        next = &top.node->children[top.results.size()];
        break;
      }
      result = combine_branch(*top.node, std::move(top.results));
      result.negated = result.negated != top.flipped;
      open.pop_back();
    }
  }
}

FilterResult evaluate_node(const Store& store, const FilterNode& root, std::size_t parallel_levels) {
  bool flipped = false;
  const FilterNode& node = skip_pass_through(root, &flipped);
  FilterResult result;
  if (!is_branch(node)) {
    result = evaluate_leaf(store, node);
  } else if (parallel_levels == 0) {
    result = evaluate_flat(store, node);
  } else {
    result = combine_branch(node, parallel_map<FilterResult>(node.children.size(), [&](std::size_t i) {
                              return evaluate_node(store, node.children[i], parallel_levels - 1);
                            }));
  }
  result.negated = result.negated != flipped;
  return result;
}

}  // namespace

FilterResult evaluate_filter(const Store& store, const FilterNode& root) {
  bool flipped = false;
  if (!is_branch(skip_pass_through(root, &flipped))) return evaluate_node(store, root, PARALLEL_LEVELS);
  // A branch is evaluated on a worker, which evaluates its first child itself
  // and so combines from a set in its own cache.
  return on_pool<FilterResult>([&] { return evaluate_node(store, root, PARALLEL_LEVELS); });
}

}  // namespace tarnu_vec
