// The two searches over the in-memory graph. Both run through the GraphCursor, which picks a
// serial, parallel breadth-first or parallel depth-first run from the options.
#pragma once

#include "dsl/named_state.h"
#include "graph/graph.h"
#include "traversal/config.h"
#include "traversal/engine/cursor/parallel.h"
#include "traversal/graph_adapter.h"
#include "traversal/search_result.h"

namespace qv {

// An expression-kernel search (Graph.search from Python): binds the kernel to this graph, then
// searches. Binding errors come back before any start node is resolved.
Result<SearchResult<NamedState>> graph_search(const Graph& graph, TraversalConfigBuilder config);

// A search with any kernel; result states are the kernel's own state type.
template <class K>
Result<SearchResult<typename K::State>> search_paths_with(const Graph& graph, K kernel,
                                                          RunOptions options) {
  auto adapter = graph_adapter<typename K::State>(graph, kernel, CopyState{});
  return search(adapter, std::move(options));
}

}  // namespace qv
