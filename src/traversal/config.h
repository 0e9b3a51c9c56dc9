// The configuration of an expression-kernel search: the unbound kernel plus the run options,
// starting from the defaults and set option by option by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "dsl/dsl_kernel.h"
#include "traversal/algo.h"

namespace qv {

class TraversalConfigBuilder {
 public:
  explicit TraversalConfigBuilder(DslKernel kernel) : kernel_(std::move(kernel)) {}

  // Replaces every option at once.
  TraversalConfigBuilder with_options(RunOptions options) && {
    options_ = std::move(options);
    return std::move(*this);
  }
  // Replaces the whole start node list.
  TraversalConfigBuilder with_start_nodes(std::vector<OwnedGraphId> nodes) && {
    options_.start_nodes = std::move(nodes);
    return std::move(*this);
  }
  TraversalConfigBuilder& max_depth(std::uint64_t v) { options_.max_depth = v; return *this; }
  TraversalConfigBuilder& max_paths(std::uint64_t v) { options_.max_paths = v; return *this; }
  TraversalConfigBuilder& max_visits_per_node(std::uint64_t v) {
    options_.max_visits_per_node = v;
    return *this;
  }
  TraversalConfigBuilder& strategy(Strategy v) { options_.strategy = v; return *this; }
  TraversalConfigBuilder& parallel(bool v) { options_.parallel = v; return *this; }
  TraversalConfigBuilder& intermediate_states(bool v) {
    options_.intermediate_states = v;
    return *this;
  }
  TraversalConfigBuilder& progress(bool v) { options_.progress = v; return *this; }

  const DslKernel& kernel() const { return kernel_; }
  const RunOptions& options() const { return options_; }
  RunOptions take_options() && { return std::move(options_); }

 private:
  DslKernel kernel_;
  RunOptions options_;
};

}  // namespace qv
