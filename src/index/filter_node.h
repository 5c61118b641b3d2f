// FilterNode: a parsed filter tree. It owns all its data and holds no Python
// object, so it can be read from any thread without the interpreter lock.
//
// Release is iterative: a tree of any depth is freed without recursion.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tarnu_vec {

// The op codes of the tree's Python form.
enum class FilterKind : std::uint8_t { Term = 0, Range = 1, And = 2, Or = 3, Not = 4 };
inline constexpr std::uint8_t FILTER_KIND_COUNT = 5;

struct FilterNode {
  FilterKind kind = FilterKind::Term;
  std::string term;                   // Term
  std::string low, high;              // Range, UTF-8 bytes
  std::vector<FilterNode> children;   // And, Or, in list order
  std::unique_ptr<FilterNode> child;  // Not

  FilterNode() = default;
  explicit FilterNode(FilterKind node_kind) : kind(node_kind) {}
  FilterNode(FilterNode&&) noexcept = default;
  FilterNode& operator=(FilterNode&&) noexcept = default;
  ~FilterNode() {
    if (!children.empty() || child) release_subtree();
  }

 private:
  void release_subtree() noexcept;
};

inline void FilterNode::release_subtree() noexcept {
  // Nodes are detached into a list and freed one at a time, each with no
  // subtree left, so no destructor recurses. Where the list cannot grow for want
  // of memory, what is still attached is freed by the nodes' own destructors,
  // each trying the list again: recursion only as deep as allocations fail.
  std::vector<FilterNode> pending;
  auto detach = [&pending](FilterNode& node) {
    while (!node.children.empty()) {
      pending.push_back(std::move(node.children.back()));  // leaves the node as it was when it throws
      node.children.pop_back();
    }
    if (node.child) {
      pending.push_back(std::move(*node.child));
      node.child.reset();
    }
  };
  try {
    detach(*this);
    while (!pending.empty()) {
      FilterNode node = std::move(pending.back());
      pending.pop_back();
      detach(node);
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tarnu_vec
