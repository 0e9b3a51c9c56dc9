// What a search is asked to do: the strategy and the run options shared by every search.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph_id.h"

namespace qv {

// How a search orders its work. The stored values are part of the interface.
enum class Strategy : std::uint8_t { Bfs = 0, Dfs = 1 };

struct RunOptions {
  // Largest number of edges on a path; absent means unbounded, 0 means no edge is ever tried.
  std::optional<std::uint64_t> max_depth;
  // The search stops after this many paths; absent means no limit, 0 finds nothing.
  std::optional<std::uint64_t> max_paths;
  // External ids in caller order; duplicates are kept and each one starts its own paths.
  std::vector<OwnedGraphId> start_nodes;
  // How often one node may occur on one path, start node included; 1 gives simple paths.
  std::uint64_t max_visits_per_node = 1;
  Strategy strategy = Strategy::Dfs;
  // Allows the worker pool; whether it is used depends on the other options.
  bool parallel = true;
  // Every result path carries the state after each of its steps.
  bool intermediate_states = false;
  // Progress lines on standard error.
  bool progress = false;
};

}  // namespace qv
