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
// children of And and Or are evaluated in parallel. Every failure is a fault.
// A tree too deep for the thread's stack is refused with a fault, never run
// into a stack overflow; evaluate deep trees on a pool worker (large stacks).
FilterResult evaluate_filter(const Store& store, const FilterNode& node);

}  // namespace tarnu_vec
