#include "traversal/graph_search.h"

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

}  // namespace qv
