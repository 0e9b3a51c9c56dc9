#include "traversal/graph_search.h"

#include "traversal/compact_path.h"

namespace qv {

Result<SearchResult<NamedState>> graph_search(const Graph& graph, TraversalConfigBuilder config) {
  QV_ASSIGN_OR_RETURN(BoundKernel kernel, BoundKernel::bind(graph, config.kernel()));
  auto name_state = [&kernel](const StateVector& state) -> Result<NamedState> {
    return kernel.name_state(state);
  };
  GraphSearchAdapter<BoundKernel, decltype(name_state), NamedState> adapter(graph, kernel,
                                                                           name_state);
  return search(adapter, std::move(config).take_options());
}

Result<CompactSearchResult> graph_search_compact(const Graph& graph, TraversalConfigBuilder config) {
  QV_ASSIGN_OR_RETURN(BoundKernel kernel, BoundKernel::bind(graph, config.kernel()));
  CompactSearchAdapter adapter(graph, kernel);
  QV_ASSIGN_OR_RETURN(auto result, search(adapter, std::move(config).take_options()));
  return CompactSearchResult{std::move(result.paths), result.stats,
                             std::make_shared<const std::vector<std::string>>(kernel.state_names())};
}

}  // namespace qv
