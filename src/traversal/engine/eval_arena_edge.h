// Evaluation of one edge against the path entry arena (breadth-first and parallel searches).
//
// It only reads the arena, so many workers may run it at once over the same arena, each with its
// own statistics and cache. The visit limit is answered from the parent chain: the 256-bit node
// filter rules most destinations out at once, and the chain is walked only when both of the
// destination's bits are set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "traversal/engine/path_arena.h"
#include "traversal/engine/path_entry.h"
#include "traversal/engine/search_adapter.h"
#include "traversal/search_result.h"

namespace qv {

// The parent-chain form of the visit rule: does `node` already occur `limit` times on the path
// ending at arena position `tip`? The arena must be summarising.
template <class S>
bool visit_limit_reached(const PathArena<S>& arena, std::size_t tip, std::uint32_t node,
                         std::uint64_t limit) {
  if (!arena.filter(tip).may_contain(node)) return false;
  std::uint64_t seen = 0;
  for (std::size_t i = tip;; i = arena[i].parent) {
    if (arena[i].node == node && ++seen >= limit) return true;
    if (arena[i].is_start()) return false;
  }
}

// Returns the accepted edge, nothing when the edge was skipped (visit limit) or rejected, or the
// kernel's error.
template <SearchAdapter A>
Result<std::optional<EdgeEval<typename A::State>>> eval_arena_edge(
    const A& adapter, const PathArena<typename A::State>& arena, std::size_t parent,
    std::uint32_t edge, std::uint32_t dst, std::uint64_t max_visits_per_node, SearchStats& stats,
    typename A::Cache& cache) {
  using Eval = std::optional<EdgeEval<typename A::State>>;
  if (visit_limit_reached(arena, parent, dst, max_visits_per_node)) {
    ++stats.skipped_revisits;
    return Eval();
  }
  ++stats.evaluated_edges;
  const PathEntry<typename A::State>& p = arena[parent];
  QV_ASSIGN_OR_RETURN(auto t, adapter.transition(p.state, cache, p.node, dst, edge));
  if (t.is_reject()) {
    ++stats.rejected_edges;
    return Eval();
  }
  const bool stop = t.is_stop();
  return Eval(EdgeEval<typename A::State>{std::move(t).take_state(), edge, dst, stop});
}

}  // namespace qv
