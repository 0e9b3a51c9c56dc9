// What a search is asked to do: the strategy and the run options shared by every search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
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

// The one check of a search's options. Every way into a search makes it before anything is
// built; an option the check refuses is the caller's invalid argument.
inline Status check_options(const RunOptions& options) {
  if (options.max_visits_per_node == 0) return Error("max_visits_per_node must be at least 1");
  return ok_status();
}

// The one check of the size asked of a batch of paths.
inline Status check_batch_size(std::size_t batch_size) {
  if (batch_size == 0) return Error("batch_size must be at least 1");
  return ok_status();
}

}  // namespace qv
