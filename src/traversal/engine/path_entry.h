// The path entry arena: one node of the search tree per entry, parents referred to by position.
//
// Entries share their path prefix through `parent` instead of copying node lists; a result path
// is rebuilt by walking the parent chain. Depth-first search uses the arena as a stack (only the
// current path is held); breadth-first search keeps every accepted `Continue` entry because later
// entries and results refer to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "traversal/engine/node_filter.h"

namespace qv {

template <class S>
struct PathEntry {
  static constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();
  // Edge ids stay below 2^32 - 1 (the adjacency holds at most 2^32 - 1 edges), so the largest
  // value is free to mean "no edge".
  static constexpr std::uint32_t kNoEdge = std::numeric_limits<std::uint32_t>::max();

  std::size_t parent;  // arena position of the parent, kNoParent for a start entry
  S state;             // the path's state after arriving at `node`
  std::uint32_t edge;  // internal id of the edge from the parent, kNoEdge for a start entry
  std::uint32_t node;  // internal id of the node the path prefix ends at
  std::uint64_t depth;  // edges from the start node
  NodeFilter node_filter;  // the nodes from the start node to `node`, inclusive

  bool is_start() const { return parent == kNoParent; }
};

// An edge the kernel accepted, not yet recorded in the arena.
template <class S>
struct EdgeEval {
  S state;             // the state after the edge
  std::uint32_t edge;  // internal edge id
  std::uint32_t node;  // internal id of the destination
  bool stop;           // Stop (the path ends here) rather than Continue
};

template <class S>
PathEntry<S> start_entry(std::uint32_t node, S state) {
  return PathEntry<S>{PathEntry<S>::kNoParent, std::move(state), PathEntry<S>::kNoEdge, node, 0,
                      NodeFilter::of(node)};
}

// Appends the entry for `eval` below arena position `parent` and returns its position.
template <class S>
std::size_t push_entry(std::vector<PathEntry<S>>& entries, std::size_t parent, EdgeEval<S> eval) {
  // Read the parent before appending: the append may move the arena.
  NodeFilter filter = entries[parent].node_filter;
  filter.add(eval.node);
  const std::uint64_t depth = entries[parent].depth + 1;
  entries.push_back(
      PathEntry<S>{parent, std::move(eval.state), eval.edge, eval.node, depth, filter});
  return entries.size() - 1;
}

}  // namespace qv
