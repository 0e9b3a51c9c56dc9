/*
 * Opens an expression-kernel stream. It binds the kernel to the graph, keeps the bound kernel's
 * state names in a shared NameStates encoder, and hands the graph, bound kernel and encoder to the
 * plain graph stream.
 */
#include "traversal/stream/expression_stream.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dsl/named_state.h"
#include "traversal/stream/graph_stream.h"

namespace qv {

namespace {

// The kernel moves into the stream; its variable names stay here to name the result states.
struct NameStates {
  std::vector<std::string> names;

  Result<NamedState> operator()(const StateVector& state) const {
    NamedState out;
    // Only as many pairs as both sides have: with 3 names and 2 state values the result has 2
    // pairs.
    const std::size_t n = std::min(names.size(), state.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(names[i], state[i].to_value());
    return out;
  }
};

}  // namespace

Result<NativeBatchStreamPtr> open_expression_stream(std::shared_ptr<const Graph> graph,
                                                    const DslKernel& kernel, RunOptions options) {
  QV_ASSIGN_OR_RETURN(BoundKernel bound, BoundKernel::bind(*graph, kernel));
  // The names are taken before `bound` is moved into the stream on the next line.
  auto names = std::make_shared<const NameStates>(NameStates{bound.state_names()});
  return open_graph_stream(std::move(graph), std::move(bound), std::move(names), std::move(options));
}

}  // namespace qv
