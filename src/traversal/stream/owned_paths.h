// Borrowed-id result paths turned into owned ones, so that a batch outlives the graph it came from.
#pragma once

#include <utility>
#include <vector>

#include "dsl/named_state.h"
#include "traversal/native/owned_result.h"
#include "traversal/search_result.h"

namespace qv {

// Same order; ids copied into owned ids, states and intermediate states moved over.
inline std::vector<OwnedGraphPath> owned_paths(std::vector<GraphPath<NamedState>> paths) {
  std::vector<OwnedGraphPath> out;
  out.reserve(paths.size());
  for (GraphPath<NamedState>& path : paths) {
    OwnedGraphPath owned;
    owned.nodes.reserve(path.nodes.size());
    for (GraphId id : path.nodes) owned.nodes.push_back(id.to_owned());
    owned.edges.reserve(path.edges.size());
    for (GraphId id : path.edges) owned.edges.push_back(id.to_owned());
    owned.state = std::move(path.state);
    owned.intermediate_states = std::move(path.intermediate_states);
    out.push_back(std::move(owned));
  }
  return out;
}

}  // namespace qv
