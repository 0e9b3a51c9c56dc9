// Cache hints for searches over an in-memory CSR.
//
// On a graph much larger than the cache, every node a search expands costs two dependent misses:
// its offsets, then the start of its adjacency run. A depth-first search knows which nodes it
// will expand next: the remaining children of the node it is in, in slot order, and their
// children. Each step of the chain is warmed one child's subtree before the next step needs it,
// so that the subtrees run while the memory of the next children arrives. At the descent into
// child k:
//   the offsets of child k+6, then the run of child k+3 (its offsets were warmed three children
//   ago);
//   when the grandchildren are expanded too ("deep"): the offsets of the first children of
//   child k+2 and the runs of the first children of child k+1.
// When a node is started, its parent has already warmed its first children that way; the runs
// of its first children and, deep, the offsets of their children follow.
//
// A breadth-first search expands its queue in order, so it warms the offsets of the entry
// kFarAhead places ahead and the run of the one kNearAhead ahead (as the breadth-first walks do).
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/prefetch_only.h"
#include "graph/csr.h"
#include "graph/prefetch.h"

namespace qv {

namespace csr_prefetch {
inline constexpr std::uint32_t kOffsetsAhead = 6;  // children ahead whose offsets are warmed
inline constexpr std::uint32_t kRunAhead = 3;      // children ahead whose run is warmed
inline constexpr std::uint32_t kGrandchildren = 6;  // first children of a child warmed (deep)

// What an adapter reads per slot besides the adjacency's first line is warmed with the run by
// `also(begin, end)`, given the run's slots (the rest of a long run, or edge records kept in
// slot order, say); `NoMore` warms nothing more. `also.edge_ids()` says whether the adapter reads
// the run's edge ids: one whose edge ids are the slots themselves (edge rows sorted by source)
// does not, and a line it would never read is not worth a slot among the outstanding misses.
struct NoMore {
  QV_PREFETCH_ONLY void operator()(std::uint32_t, std::uint32_t) const {}
  [[gnu::always_inline]] bool edge_ids() const { return true; }
};

template <class Also = NoMore>
QV_PREFETCH_ONLY inline void run(const Csr& csr, std::uint32_t node, Also also = {}) {
  const std::uint32_t begin = csr.offsets[node];
  __builtin_prefetch(csr.targets.data() + begin);
  if (also.edge_ids()) __builtin_prefetch(csr.edge_ids.data() + begin);
  also(begin, csr.offsets[node + 1]);
}
// The offsets (first: false) or runs (true) of node's first kGrandchildren children.
template <class Also = NoMore>
QV_PREFETCH_ONLY inline void first_children(const Csr& csr, std::uint32_t node, bool runs,
                                                  Also also = {}) {
  const std::uint32_t begin = csr.offsets[node];
  const std::uint32_t n = std::min(csr.offsets[node + 1] - begin, kGrandchildren);
  const std::uint32_t* children = csr.targets.data() + begin;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (runs) {
      run(csr, children[k], also);
    } else {
      __builtin_prefetch(csr.offsets.data() + children[k]);
    }
  }
}
}  // namespace csr_prefetch

// Adapters' `prefetch_children` over `csr` (see search_adapter.h), with `also` warming what the
// adapter reads per slot besides the adjacency (see csr_prefetch::run).
template <class Also = csr_prefetch::NoMore>
QV_PREFETCH_ONLY inline void prefetch_csr_children(const Csr& csr, std::uint32_t node,
                                                         std::uint32_t slot, bool deep,
                                                         Also also = {}) {
  using namespace csr_prefetch;
  const std::uint32_t begin = csr.offsets[node];
  const std::uint32_t degree = csr.offsets[node + 1] - begin;
  const std::uint32_t* children = csr.targets.data() + begin;
  if (slot == 0) {
    const std::uint32_t n = std::min(degree, kRunAhead);
    for (std::uint32_t k = 0; k < n; ++k) run(csr, children[k], also);
    if (deep) {
      for (std::uint32_t k = 0; k < std::min(degree, 2u); ++k) {
        first_children(csr, children[k], false);
      }
    }
    return;
  }
  // The descent into child slot - 1.
  const std::uint32_t k = slot - 1;
  if (k + kOffsetsAhead < degree) __builtin_prefetch(csr.offsets.data() + children[k + kOffsetsAhead]);
  if (k + kRunAhead < degree) run(csr, children[k + kRunAhead], also);
  if (deep) {
    if (k + 2 < degree) first_children(csr, children[k + 2], false);
    if (k + 1 < degree) first_children(csr, children[k + 1], true, also);
  }
}

// Adapters' `prefetch_node` over `csr` (see search_adapter.h): the offsets of `node`, or (`run`)
// the start of its adjacency run, its offsets being in cache by then, and `also` as above.
template <class Also = csr_prefetch::NoMore>
QV_PREFETCH_ONLY inline void prefetch_csr_node(const Csr& csr, std::uint32_t node, bool run,
                                                     Also also = {}) {
  if (run) {
    csr_prefetch::run(csr, node, also);
  } else {
    __builtin_prefetch(csr.offsets.data() + node);
  }
}

}  // namespace qv
