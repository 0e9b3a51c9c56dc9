#include "traversal/graph_search.h"

#include "traversal/compact_path.h"

namespace qv {

Result<SearchResult<NamedState>> graph_search(const Graph& graph, TraversalConfigBuilder config) {
  QV_ASSIGN_OR_RETURN(BoundKernel kernel, BoundKernel::bind(graph, config.kernel()));
  auto name_state = [&kernel](const StateVector& state) -> Result<NamedState> {
    return kernel.name_state(state);
  };
  auto adapter = graph_adapter<NamedState>(graph, kernel, name_state);
  return search(adapter, std::move(config).take_options());
}

Result<CompactSearchResult> graph_search_compact(const Graph& graph, TraversalConfigBuilder config) {
  QV_ASSIGN_OR_RETURN(BoundKernel kernel, BoundKernel::bind(graph, config.kernel()));
  CompactSearchAdapter adapter(graph, kernel, CompactPathForm{RepoIds<GraphId>{graph.repo()}});
  // As `search`, with the batches kept as they come (not joined).
  using CursorT = GraphCursor<StateVector, PayloadCache>;
  QV_ASSIGN_OR_RETURN(CursorT cursor, CursorT::create(std::move(config).take_options()));
  const PoolTeam team(wants_search_team(cursor));
  CompactSearchResult out;
  QV_ASSIGN_OR_RETURN(out.batches, collect_batches(cursor, adapter));
  for (const auto& batch : out.batches) out.path_count += batch.size();
  out.stats = cursor.stats();
  out.state_names = std::make_shared<const std::vector<std::string>>(kernel.state_names());
  return out;
}

}  // namespace qv
