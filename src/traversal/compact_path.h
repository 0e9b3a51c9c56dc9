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

#include <algorithm>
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

namespace detail {
// The state mapping of the graph adapter underneath; never called, since `materialize` is the
// compact adapter's own.
struct NoStateMapping {
  Result<std::optional<int>> operator()(const StateVector&) const { return std::optional<int>(); }
};
}  // namespace detail

// The graph adapter of expression searches with compact result paths: the same walk over the
// graph and the same kernel calls, only `materialize` differs.
class CompactSearchAdapter
    : public GraphSearchAdapter<BoundKernel, detail::NoStateMapping, std::optional<int>> {
 public:
  using Path = CompactPath;
  struct SearchResult {
    std::vector<CompactPath> paths;
    SearchStats stats;
  };

  CompactSearchAdapter(const Graph& graph, const BoundKernel& kernel)
      : GraphSearchAdapter(graph, kernel, detail::NoStateMapping{}), repo_(graph.repo()) {}

  // The path of arena entry `index` with external ids, as GraphSearchAdapter::materialize builds
  // it (same errors), with the states' values in slot order.
  Result<CompactPath> materialize(std::span<const PathEntry<StateVector>> entries,
                                  std::size_t index, bool intermediate_states) const {
    const PathEntry<StateVector>& last = entries[index];
    const std::size_t nodes = last.depth + 1;
    CompactPath path;
    path.ids.reserve(2 * nodes - 1);
    for (const StateValue& slot : last.state) path.state.push_back(slot.to_value());
    // Nodes from the last one back to the start node, then the edges likewise; each half is
    // turned round afterwards.
    for (std::size_t i = index;; i = entries[i].parent) {
      QV_ASSIGN_OR_RETURN(GraphId node, path_node_id(repo_, entries[i].node));
      path.ids.push_back(node);
      if (entries[i].is_start()) break;
    }
    for (std::size_t i = index; !entries[i].is_start(); i = entries[i].parent) {
      QV_ASSIGN_OR_RETURN(GraphId edge, path_edge_id(repo_, entries[i].edge));
      path.ids.push_back(edge);
    }
    std::reverse(path.ids.begin(), path.ids.begin() + nodes);
    std::reverse(path.ids.begin() + nodes, path.ids.end());
    if (intermediate_states) {
      const std::size_t width = last.state.size();
      auto steps_ptr = std::make_shared<std::vector<Value>>(nodes * width);
      std::vector<Value>& steps = *steps_ptr;
      for (std::size_t i = index;; i = entries[i].parent) {
        const PathEntry<StateVector>& entry = entries[i];
        Value* out = steps.data() + entry.depth * width;
        for (std::size_t k = 0; k < std::min(width, entry.state.size()); ++k) {
          out[k] = entry.state[k].to_value();
        }
        if (entry.is_start()) break;
      }
      path.steps = std::move(steps_ptr);
    }
    return path;
  }

 private:
  const Repo& repo_;
};

// An expression-kernel search with compact result paths: the same paths, order, states and
// statistics as graph_search.
Result<CompactSearchResult> graph_search_compact(const Graph& graph, TraversalConfigBuilder config);

}  // namespace qv
