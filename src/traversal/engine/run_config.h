// The options as a cursor keeps them after construction.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/error.h"
#include "traversal/algo.h"

namespace qv {

struct RunConfig {
  std::optional<std::uint64_t> max_paths;
  std::vector<OwnedGraphId> start_nodes;
  std::uint64_t max_depth = std::numeric_limits<std::uint64_t>::max();  // unbounded: the largest
  std::uint64_t max_visits_per_node = 1;
  Strategy strategy = Strategy::Dfs;
  bool intermediate_states = false;

  // `parallel` and `progress` are consumed by whoever builds the cursor, not kept here.
  static Result<RunConfig> from_options(RunOptions options) {
    QV_TRY(check_options(options));
    RunConfig c;
    c.max_paths = options.max_paths;
    c.start_nodes = std::move(options.start_nodes);
    c.max_depth = options.max_depth.value_or(std::numeric_limits<std::uint64_t>::max());
    c.max_visits_per_node = options.max_visits_per_node;
    c.strategy = options.strategy;
    c.intermediate_states = options.intermediate_states;
    return c;
  }
};

}  // namespace qv
