// Evaluation of a parsed filter tree against the index, on native values only:
// it never needs the interpreter lock and runs on any thread.
#pragma once

#include "index/filter_node.h"
#include "index/id_set.h"
#include "store/store.h"

namespace tarnu_vec {

// negated false: exactly the identifiers in ids; true: every identifier but those.
struct FilterResult {
  IdSet ids;
  bool negated = false;
};

// Term leaves read their one shard, Range leaves every shard in parallel, the
// children of And and Or are evaluated in parallel down to a fixed depth; below
// it a subtree's leaves are evaluated in one parallel loop and its branches
// combined on one thread. A storage condition (a full or resized map, an I/O
// error) throws StoreError; every other failure is a fault. The stack used on
// any thread does not grow with the tree's depth: every tree that parses
// evaluates.
FilterResult evaluate_filter(const Store& store, const FilterNode& node);

}  // namespace tarnu_vec
