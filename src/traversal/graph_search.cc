#include "traversal/graph_search.h"

#include "traversal/compact_batch.h"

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
  CompactSearchAdapter adapter(graph, kernel, CompactPathForm{IdWords{graph.repo()}});
  RunOptions options = std::move(config).take_options();
  CompactBatchBuilder packed(CompactIds::of(graph.repo()), options.intermediate_states,
                             kSearchBatchSize);
  // As `search`, with each batch packed as it comes: the search's own batch is dropped right
  // away, so its storage is reused for the next one while the packed paths stay.
  using CursorT = GraphCursor<StateVector, PayloadCache>;
  QV_ASSIGN_OR_RETURN(CursorT cursor, CursorT::create(std::move(options)));
  const PoolTeam team(wants_search_team(cursor));
  for (;;) {
    QV_ASSIGN_OR_RETURN(BatchOutcome<CompactPath> batch, cursor.next_batch(adapter, kSearchBatchSize));
    if (!batch) break;
    for (CompactPath& path : *batch) QV_TRY(packed.add(std::move(path)));
  }
  CompactSearchResult out;
  out.path_count = packed.path_count();
  out.batches = packed.finish();
  out.stats = cursor.stats();
  out.state_names = std::make_shared<const std::vector<std::string>>(kernel.state_names());
  return out;
}

}  // namespace qv
