// One node of the search tree, as the path entry arena holds it (see path_arena.h).
//
// Entries share their path prefix through `parent` instead of copying node lists; a result path
// is rebuilt by walking the parent chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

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

}  // namespace qv
