// Cache hints for a depth-first search over an in-memory CSR.
//
// On a graph much larger than the cache, every node a search expands costs two dependent misses:
// its offsets, then the start of its adjacency run. A depth-first search knows which nodes it
// will expand next: the remaining children of the node it is in, in slot order. So when a node
// is started, the offsets of its first children are warmed; after each descent into a child,
// the offsets of the child kFarChildren further on, and the adjacency run of the next child,
// whose offsets are in cache by then. Each child's subtree runs while the next child's memory
// arrives.
#pragma once

#include <algorithm>
#include <cstdint>

#include "graph/csr.h"

namespace qv {

inline constexpr std::uint32_t kFarChildren = 4;
inline constexpr std::uint32_t kNearChildren = 1;

// Adapters' `prefetch_children` over `csr` (see search_adapter.h). Always inlined: GCC judges a
// separate function made only of prefetches to have no effect and drops calls to it.
[[gnu::always_inline]] inline void prefetch_csr_children(const Csr& csr, std::uint32_t node,
                                                         std::uint32_t slot) {
  const std::uint32_t* offsets = csr.offsets.data();
  const std::uint32_t begin = offsets[node];
  const std::uint32_t degree = offsets[node + 1] - begin;
  const std::uint32_t* children = csr.targets.data() + begin;
  if (slot == 0) {
    for (std::uint32_t k = 0; k < std::min(degree, kFarChildren); ++k) {
      __builtin_prefetch(offsets + children[k]);
    }
    return;
  }
  if (slot + kFarChildren - 1 < degree) __builtin_prefetch(offsets + children[slot + kFarChildren - 1]);
  const std::uint32_t near = slot + kNearChildren - 1;
  if (near < degree) {
    const std::uint32_t run = offsets[children[near]];
    __builtin_prefetch(csr.targets.data() + run);
    __builtin_prefetch(csr.edge_ids.data() + run);
  }
}

}  // namespace qv
