// Results with owned ids and encoded states: they outlive the graph or graph store that produced
// them and can be handed to Python without borrowing from the graph.
#pragma once

#include <utility>
#include <vector>

#include "dsl/named_state.h"
#include "graph/graph_id.h"
#include "traversal/search_result.h"

namespace qv {

using OwnedGraphPath = GraphPath<NamedState, OwnedGraphId>;
using OwnedSearchResult = SearchResult<NamedState, OwnedGraphId>;

// Borrowed-id paths as owned ones, in the same order: ids copied into owned ids, states and
// intermediate states moved over.
inline std::vector<OwnedGraphPath> owned_paths(std::vector<GraphPath<NamedState>> paths) {
  std::vector<OwnedGraphPath> out;
  out.reserve(paths.size());
  auto own = [](const std::vector<GraphId>& ids) {
    std::vector<OwnedGraphId> owned;
    owned.reserve(ids.size());
    for (GraphId id : ids) owned.push_back(id.to_owned());
    return owned;
  };
  for (GraphPath<NamedState>& path : paths) {
    out.push_back(OwnedGraphPath{own(path.nodes), own(path.edges), std::move(path.state),
                                 std::move(path.intermediate_states)});
  }
  return out;
}

}  // namespace qv
