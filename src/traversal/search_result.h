// What a search hands back: the found paths with external ids, and the search's statistics.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/graph_id.h"

namespace qv {

// Counters of one search. The engine changes those from start_nodes to max_depth; the payload
// counters (materialized_* and lazy_payload_*) are filled by native searches and only carried
// and summed by the engine.
//
// Invariants: path_entries = start_nodes + accepted_edges; accepted_edges + rejected_edges =
// evaluated_edges, except when a parallel breadth-first search ended with evaluated edges still
// waiting to be accepted (then the sum may be smaller).
struct SearchStats {
  std::uint64_t start_nodes = 0;
  std::uint64_t path_entries = 0;
  std::uint64_t evaluated_edges = 0;
  std::uint64_t parallel_edges = 0;  // part of evaluated_edges made in a parallel section
  std::uint64_t accepted_edges = 0;
  std::uint64_t rejected_edges = 0;
  std::uint64_t skipped_revisits = 0;
  std::uint64_t stopped_paths = 0;
  std::uint64_t max_depth = 0;  // largest depth of any path entry created
  std::uint64_t materialized_node_payloads = 0;
  std::uint64_t materialized_edge_payloads = 0;
  std::uint64_t lazy_payload_read_calls = 0;
  std::uint64_t lazy_payload_requested_rows = 0;
  std::uint64_t lazy_payload_selected_rows = 0;
  std::uint64_t lazy_payload_row_groups = 0;

  // Merges another part of the same search: every counter is summed except max_depth, which
  // takes the larger value.
  void add(const SearchStats& o) {
    start_nodes += o.start_nodes;
    path_entries += o.path_entries;
    evaluated_edges += o.evaluated_edges;
    parallel_edges += o.parallel_edges;
    accepted_edges += o.accepted_edges;
    rejected_edges += o.rejected_edges;
    skipped_revisits += o.skipped_revisits;
    stopped_paths += o.stopped_paths;
    max_depth = std::max(max_depth, o.max_depth);
    materialized_node_payloads += o.materialized_node_payloads;
    materialized_edge_payloads += o.materialized_edge_payloads;
    lazy_payload_read_calls += o.lazy_payload_read_calls;
    lazy_payload_requested_rows += o.lazy_payload_requested_rows;
    lazy_payload_selected_rows += o.lazy_payload_selected_rows;
    lazy_payload_row_groups += o.lazy_payload_row_groups;
  }

  friend bool operator==(const SearchStats&, const SearchStats&) = default;
};

// One found path. With `GraphId`s (the default) the ids borrow from the graph's repository, so
// the path must not outlive the graph it came from; with `OwnedGraphId`s it owns them
// (`OwnedGraphPath`).
template <class S, class Id = GraphId>
struct GraphPath {
  std::vector<Id> nodes;  // start node first
  std::vector<Id> edges;  // one fewer than nodes
  S state;                // the state carried by the Stop that ended the path
  // One state per node when requested: the initial state first, the final state last.
  std::optional<std::vector<S>> intermediate_states;
};

namespace detail {
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};
}  // namespace detail

template <class S, class Id = GraphId>
struct SearchResult {
  std::vector<GraphPath<S, Id>> paths;  // in the order the search produced them
  SearchStats stats;

  // Rewrites every state with `f` (S -> Result<T>): for each path in order, its final state, then
  // its intermediate states in order. Ids, the presence of intermediate states and the
  // statistics are carried over. The first error is returned and everything else is dropped.
  template <class F>
  auto try_map_state(F&& f) && -> Result<
      SearchResult<typename detail::ResultValue<std::invoke_result_t<F&, S&&>>::type, Id>> {
    using T = typename detail::ResultValue<std::invoke_result_t<F&, S&&>>::type;
    SearchResult<T, Id> out;
    out.stats = stats;
    out.paths.reserve(paths.size());
    for (GraphPath<S, Id>& path : paths) {
      QV_ASSIGN_OR_RETURN(T state, f(std::move(path.state)));
      std::optional<std::vector<T>> steps;
      if (path.intermediate_states) {
        steps.emplace();
        steps->reserve(path.intermediate_states->size());
        for (S& step : *path.intermediate_states) {
          QV_ASSIGN_OR_RETURN(T mapped, f(std::move(step)));
          steps->push_back(std::move(mapped));
        }
      }
      out.paths.push_back(GraphPath<T, Id>{std::move(path.nodes), std::move(path.edges),
                                       std::move(state), std::move(steps)});
    }
    paths.clear();
    return out;
  }
};

}  // namespace qv
