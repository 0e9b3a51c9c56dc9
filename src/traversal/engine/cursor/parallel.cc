/*
 * Picks the serial or a parallel cursor from the options and the thread count, and computes how a
 * parallel search splits its work: per-turn path quotas, the members' start nodes and the width of
 * a breadth-first work item.
 */
#include "traversal/engine/cursor/parallel.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/worker_pool.h"

namespace qv {

CursorVariant choose_cursor_variant(const RunOptions& options, std::size_t threads) {
  if (!options.parallel) return CursorVariant::Serial;
  // Breadth-first goes parallel whatever the path limit or start count.
  if (options.strategy == Strategy::Bfs) return CursorVariant::ParallelBfs;
  // A small path limit or fewer start nodes than threads would leave workers idle for a
  // search that is quick anyway.
  const bool enough_paths = !options.max_paths || *options.max_paths >= kParallelDfsMinPaths;
  const bool enough_starts = options.start_nodes.size() >= threads;
  return enough_paths && enough_starts ? CursorVariant::ParallelDfs : CursorVariant::Serial;
}

std::vector<std::uint64_t> dfs_quotas(std::uint64_t q, std::size_t active) {
  std::vector<std::uint64_t> quotas(active, 0);
  if (active == 0) return quotas;
  // For example, q = 10 over 4 members gives base 2 and extra 2, so the quotas are 3, 3, 2, 2.
  const std::uint64_t base = q / active;
  const std::uint64_t extra = q % active;
  for (std::size_t k = 0; k < active; ++k) quotas[k] = base + (k < extra ? 1 : 0);
  return quotas;
}

std::vector<RunOptions> parallel_dfs_member_options(const RunOptions& options,
                                                    std::size_t threads) {
  // With no start nodes there is still one member.
  const std::size_t count = std::max<std::size_t>(1, std::min(options.start_nodes.size(), threads));
  RunOptions member = options;
  // The limit is held back from the members.
  member.max_paths.reset();
  member.start_nodes.clear();
  member.parallel = false;
  member.progress = false;
  std::vector<RunOptions> members(count, member);
  for (std::size_t i = 0; i < options.start_nodes.size(); ++i) {
    members[i % count].start_nodes.push_back(options.start_nodes[i]);
  }
  return members;
}

std::uint32_t bfs_slice_width(std::size_t threads) {
  if (threads == 0 || threads > kWorkQuantum) return 1;
  // Rounds up, so width × threads covers at least one quantum.
  return static_cast<std::uint32_t>((kWorkQuantum + threads - 1) / threads);
}

}  // namespace qv
