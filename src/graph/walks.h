// Walks over the outgoing adjacency, in internal ids.
//
// Neighbours are always taken in slot order, which is edge table row order, so every walk has one
// exact visit order. Working state: one visited byte per node and a queue or stack of u32 ids;
// nothing is allocated per edge.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/csr.h"

namespace qv {

// Breadth-first visit order from `start` (listed first). With a depth limit d, nodes up to depth
// d are listed and those at depth d are not expanded, so d = 0 gives just `start`.
std::vector<std::uint32_t> walk_breadth_first(const Csr& csr, std::uint32_t start,
                                              std::optional<std::uint64_t> max_depth);

// Depth-first pre-order from `start`: the order of the recursive walk that descends into each
// unvisited neighbour in slot order. With a depth limit, a node is expanded only at the depth at
// which it is first reached, even if a shorter route reaches it later.
std::vector<std::uint32_t> walk_depth_first(const Csr& csr, std::uint32_t start,
                                            std::optional<std::uint64_t> max_depth);

// The nodes of an unweighted shortest path from `source` to `target` along edge direction, both
// included, or nothing when `target` cannot be reached. Among several shortest paths the answer
// is the one a breadth-first search from `source` finds: the target is taken when first
// discovered, and every node's parent is the first node (in queue order, then slot order) that
// discovers it. `in` is the incoming adjacency of `out`: the search runs from both ends and
// explores only a small part of a large graph.
std::optional<std::vector<std::uint32_t>> shortest_path_rows(const Csr& out, const IncomingCsr& in,
                                                             std::uint32_t source,
                                                             std::uint32_t target);

}  // namespace qv
