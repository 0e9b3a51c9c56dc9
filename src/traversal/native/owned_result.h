// Results of native searches with owned ids and encoded states: they outlive the graph store
// that produced them and can be handed to Python without borrowing from the graph.
#pragma once

#include <optional>
#include <vector>

#include "dsl/named_state.h"
#include "graph/graph_id.h"
#include "traversal/search_result.h"

namespace qv {

struct OwnedGraphPath {
  std::vector<OwnedGraphId> nodes;  // start node first
  std::vector<OwnedGraphId> edges;  // one fewer than nodes
  NamedState state;                 // the final state, encoded
  // One encoded state per node when requested: the initial state first, the final state last.
  std::optional<std::vector<NamedState>> intermediate_states;
};

struct OwnedSearchResult {
  std::vector<OwnedGraphPath> paths;  // in the order the search produced them
  SearchStats stats;
};

}  // namespace qv
