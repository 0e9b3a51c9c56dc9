// The engine's only way to a graph, a kernel and a result format.
//
// The step algorithms and cursors are templates over an adapter, so every per-edge call is a
// direct, inlinable call. The in-memory graph adapter and the typed native adapter implement it.
// An adapter is shared read-only by every worker of a parallel search: all operations are const
// and must be safe for concurrent use; per-worker mutable data lives in the cache (`new_cache`).
//
// Associated types:
//   State         the kernel's per-path state
//   Cache         a worker's payload cache (an empty type for adapters that keep none)
//   Path          one materialised result path
//   SearchResult  the result of a whole search, constructible as {std::vector<Path>, SearchStats}
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/prefetch_only.h"
#include "graph/graph_id.h"
#include "traversal/engine/path_entry.h"
#include "traversal/kernel.h"
#include "traversal/search_result.h"

namespace qv {

// The answer of a `for_each_range` visitor: go on with the next slot, or end the visit early
// with success. A visitor answers a Result<RangeStep>, whose error also ends the visit and is
// returned by `for_each_range`, or a plain RangeStep when it cannot fail (the depth-first step's
// visitor keeps its errors itself). An adapter that stores the answer in a Result<RangeStep>
// serves both; one that tests for a plain RangeStep saves building a Result per slot.
enum class RangeStep : std::uint8_t { Next, Stop };

// Reads one visitor answer inside an adapter's `for_each_range` loop: true when the visit ends
// here, either because the visitor asked (`RangeStep::Stop`) or because it failed, in which case
// its error is moved into `status` (which the loop then returns). A plain RangeStep needs no
// Result to be built and checked per slot.
template <class Answer>
[[gnu::always_inline]] inline bool visit_ends(Answer&& answer, Status& status) {
  if constexpr (std::same_as<std::remove_cvref_t<Answer>, RangeStep>) {
    return answer == RangeStep::Stop;
  } else {
    if (!answer.ok()) {
      status = std::move(answer).error();
      return true;
    }
    return *answer == RangeStep::Stop;
  }
}

namespace detail {
struct RangeVisitorArchetype {
  Result<RangeStep> operator()(std::uint32_t edge, std::uint32_t target) const;
};
}  // namespace detail

template <class A>
concept SearchAdapter =
    std::movable<typename A::Cache> && std::movable<typename A::Path> &&
    requires(const A& a, const OwnedGraphId& id, const typename A::State& state,
             typename A::Cache& cache, std::uint32_t u, std::span<const std::uint32_t> nodes,
             std::span<const PathEntry<typename A::State>> entries, std::size_t index, bool flag,
             std::vector<typename A::Path> paths, SearchStats stats) {
      // Resolves a start node; absent when the graph has no such node.
      { a.internal_node(id) } -> std::same_as<std::optional<std::uint32_t>>;
      // Nodes in the graph (sizes the depth-first visit counters).
      { a.node_count() } -> std::convertible_to<std::size_t>;
      // A fresh copy of the kernel's initial state.
      { a.initial_state() } -> std::same_as<typename A::State>;
      // A fresh, empty payload cache for one worker.
      { a.new_cache() } -> std::same_as<typename A::Cache>;
      { a.out_degree(u) } -> std::same_as<Result<std::uint32_t>>;
      // Calls f(edge, target) for the outgoing slots [start, end) of a node, in slot order.
      { a.for_each_range(u, u, u, detail::RangeVisitorArchetype{}) } -> std::same_as<Status>;
      // Builds the edge context and asks the kernel; the result passes through unchanged.
      {
        a.transition(state, cache, u, u, u)
      } -> std::same_as<Result<Transition<typename A::State>>>;
      // A hint: these nodes' outgoing edges are about to be expanded.
      { a.prefetch_outgoing(nodes) } -> std::same_as<Status>;
      // The result path of arena entry `index`.
      { a.materialize(entries, index, flag) } -> std::same_as<Result<typename A::Path>>;
      { typename A::SearchResult{std::move(paths), stats} };
    };

// Optional member, for adapters over in-memory adjacency: `a.prefetch_children(node, slot, deep)`,
// a cache hint that the targets of `node`'s outgoing slots from `slot` on are about to be
// expanded in slot order, and when `deep`, their children too (a depth-first search announces it
// when it starts a node, with slot 0, and after each descent into one of its children, with the
// slot after that child's). It neither fails nor changes anything; adapters without it get no
// hint. Declare it QV_PREFETCH_ONLY (see base/prefetch_only.h).
template <class A>
QV_PREFETCH_ONLY inline void hint_children(const A& adapter, std::uint32_t node,
                                                 std::uint32_t slot, bool deep) {
  if constexpr (requires { adapter.prefetch_children(node, slot, deep); }) {
    adapter.prefetch_children(node, slot, deep);
  }
}

// Optional member, likewise: `a.prefetch_node(node, run)`, a cache hint that `node` is about to
// be expanded: with `run` false its out-degree will be asked soon, with `run` true its outgoing
// slots (a breadth-first search announces the entries ahead of its queue front).
template <class A>
QV_PREFETCH_ONLY inline void hint_node(const A& adapter, std::uint32_t node, bool run) {
  if constexpr (requires { adapter.prefetch_node(node, run); }) adapter.prefetch_node(node, run);
}

// An adapter whose state and cache types are S and C.
template <class A, class S, class C>
concept SearchAdapterFor =
    SearchAdapter<A> && std::same_as<typename A::State, S> && std::same_as<typename A::Cache, C>;

// A batch of result paths, or absent when the search is finished.
template <class P>
using BatchOutcome = std::optional<std::vector<P>>;

}  // namespace qv
