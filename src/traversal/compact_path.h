// Result paths of expression searches in one object each, for callers that convert them to
// another form right away (the Python layer).
//
// A `GraphPath<NamedState>` costs three heap blocks per path (node ids, edge ids, the named
// state), and a search may find hundreds of thousands of paths: allocating those blocks, and
// freeing them again when the result goes, took about a sixth of a whole search. A `CompactPath`
// keeps the ids and the state values inline for the usual short paths (up to four edges and two
// state variables) and leaves the state names to the result, which holds them once.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "dsl/dsl_kernel.h"
#include "dsl/value.h"
#include "graph/graph.h"
#include "graph/graph_id.h"
#include "traversal/config.h"
#include "traversal/graph_adapter.h"
#include "traversal/path_materialize.h"
#include "traversal/search_result.h"

namespace qv {

struct CompactPath {
  // The node ids from the start node to the last node, then the edge ids in path order. Ids
  // borrow from the graph's id columns, as in GraphPath.
  absl::InlinedVector<GraphId, 9> ids;
  // The final state's values in slot order (the names are the kernel's state names).
  absl::InlinedVector<Value, 1> state;
  // With intermediate states: one state per node, start node first, each state's values in slot
  // order, one after the other. Copies of the path share it.
  std::shared_ptr<const std::vector<Value>> steps;

  std::size_t node_count() const { return (ids.size() + 1) / 2; }
  std::span<const GraphId> nodes() const { return {ids.data(), node_count()}; }
  std::span<const GraphId> edges() const {
    return {ids.data() + node_count(), ids.size() - node_count()};
  }
};

struct CompactSearchResult {
  // The paths in the order the search produced them, in the batches the search delivered: joining
  // them into one list would write every path once more, to memory fresh from the system.
  std::vector<std::vector<CompactPath>> batches;
  std::size_t path_count = 0;
  SearchStats stats;
  // Slot i of every state is the variable state_names[i]; shared by every path.
  std::shared_ptr<const std::vector<std::string>> state_names;
};

// The path form of CompactPath (see path_materialize.h): ids borrowed from the repository, the
// states' values in slot order.
struct CompactPathForm {
  using Path = CompactPath;
  struct SearchResult {
    std::vector<CompactPath> paths;
    SearchStats stats;
  };

  RepoIds<GraphId> ids;

  Result<CompactPath> begin(const StateVector& final_state, std::size_t nodes,
                            bool intermediate_states) const {
    CompactPath path;
    path.ids.reserve(2 * nodes - 1);
    for (const StateValue& slot : final_state) path.state.push_back(slot.to_value());
    if (intermediate_states) {
      auto steps = std::make_shared<std::vector<Value>>();
      steps->reserve(nodes * final_state.size());
      path.steps = std::move(steps);
    }
    return path;
  }
  // Nodes come before edges, so both land in `ids` in the order CompactPath lays them out.
  Status node(CompactPath& path, std::uint32_t node) const {
    QV_ASSIGN_OR_RETURN(GraphId id, ids.node(node));
    path.ids.push_back(id);
    return ok_status();
  }
  Status edge(CompactPath& path, std::uint32_t edge) const {
    QV_ASSIGN_OR_RETURN(GraphId id, ids.edge(edge));
    path.ids.push_back(id);
    return ok_status();
  }
  // Every step has the final state's width: extra values are dropped, missing ones left null.
  Status step(CompactPath& path, const StateVector& state) const {
    // `begin` made the vector, not const, and it is shared only once the path is handed out.
    auto& steps = const_cast<std::vector<Value>&>(*path.steps);
    const std::size_t width = path.state.size();
    for (std::size_t k = 0; k < width; ++k) {
      steps.push_back(k < state.size() ? state[k].to_value() : Value());
    }
    return ok_status();
  }
};

// The graph adapter of expression searches with compact result paths.
using CompactSearchAdapter = GraphSearchAdapter<BoundKernel, CompactPathForm>;

// An expression-kernel search with compact result paths: the same paths, order, states and
// statistics as graph_search.
Result<CompactSearchResult> graph_search_compact(const Graph& graph, TraversalConfigBuilder config);

}  // namespace qv
