// Breadth-first and depth-first walks and the unweighted shortest path.
//
// visited[u] != 0 once u has been listed (walks) or queued. The breadth-first result doubles as
// its queue: nodes are listed in the order they are queued, so the walk only keeps a read
// position into it. The depth-first walk keeps one frame per node on the current path (the slots
// still to look at, and the depth), which lists nodes in the same order as the textbook stack of
// (node, depth) entries with skip-if-visited, without pushing every edge.
#include "graph/walks.h"

#include <algorithm>

#include "graph/prefetch.h"

namespace qv {

namespace {

constexpr std::size_t kInitialQueue = 1024;

}  // namespace

std::vector<std::uint32_t> walk_breadth_first(const Csr& csr, std::uint32_t start,
                                              std::optional<std::uint64_t> max_depth) {
  const std::uint32_t* offsets = csr.offsets.data();
  const std::uint32_t* targets = csr.targets.data();
  std::vector<std::uint8_t> visited(csr.node_count(), 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(std::min(csr.node_count(), kInitialQueue));
  visited[start] = 1;
  queue.push_back(start);

  // Level by level: [head, level_end) holds the nodes at `depth`; the nodes at the depth limit
  // are already listed and are simply not expanded.
  std::uint64_t depth = 0;
  std::size_t level_end = 1;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    if (head == level_end) {
      ++depth;
      level_end = queue.size();
    }
    if (max_depth && depth >= *max_depth) break;
    prefetch_queue_ahead(queue.data(), head, queue.size(), offsets, targets);
    const std::uint32_t u = queue[head];
    for (std::uint32_t slot = offsets[u], end = offsets[u + 1]; slot < end; ++slot) {
      const std::uint32_t t = targets[slot];
      if (!visited[t]) {
        visited[t] = 1;
        queue.push_back(t);
      }
    }
  }
  return queue;
}

std::vector<std::uint32_t> walk_depth_first(const Csr& csr, std::uint32_t start,
                                            std::optional<std::uint64_t> max_depth) {
  // One frame per node on the current path: the slots of its run still to look at, and its
  // depth (below 2^32, like every path in the graph).
  struct Frame {
    std::uint32_t slot;
    std::uint32_t end;
    std::uint32_t depth;
  };
  // Entering a node, warm the offsets of its first few neighbours: the walk descends into one of
  // them next unless they are all visited.
  constexpr std::uint32_t kWarmNeighbours = 4;
  const std::uint32_t* offsets = csr.offsets.data();
  const std::uint32_t* targets = csr.targets.data();
  std::vector<std::uint8_t> visited(csr.node_count(), 0);
  std::vector<std::uint32_t> order;
  order.reserve(std::min(csr.node_count(), kInitialQueue));
  visited[start] = 1;
  order.push_back(start);
  if (max_depth && *max_depth == 0) return order;

  std::vector<Frame> stack;
  stack.push_back({offsets[start], offsets[start + 1], 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    std::uint32_t slot = top.slot;
    while (slot < top.end && visited[targets[slot]]) ++slot;
    if (slot == top.end) {
      stack.pop_back();
      continue;
    }
    const std::uint32_t t = targets[slot];
    top.slot = slot + 1;
    const std::uint32_t depth = top.depth + 1;
    visited[t] = 1;
    order.push_back(t);
    if (max_depth && depth >= *max_depth) continue;
    const std::uint32_t begin = offsets[t], end = offsets[t + 1];
    for (std::uint32_t j = begin; j < end && j < begin + kWarmNeighbours; ++j) {
      __builtin_prefetch(offsets + targets[j]);
    }
    stack.push_back({begin, end, depth});  // `top` dies here
  }
  return order;
}

std::optional<std::vector<std::uint32_t>> shortest_path_rows(const Csr& csr, std::uint32_t source,
                                                             std::uint32_t target) {
  if (source == target) return std::vector<std::uint32_t>{source};
  // parent[u] == kNone: not discovered yet. The source is its own parent, which doubles as its
  // visited mark.
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  const std::uint32_t* offsets = csr.offsets.data();
  const std::uint32_t* targets = csr.targets.data();
  std::vector<std::uint32_t> parent(csr.node_count(), kNone);
  std::vector<std::uint32_t> queue;
  queue.reserve(std::min(csr.node_count(), kInitialQueue));
  parent[source] = source;
  queue.push_back(source);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    prefetch_queue_ahead(queue.data(), head, queue.size(), offsets, targets);
    const std::uint32_t u = queue[head];
    for (std::uint32_t slot = offsets[u], end = offsets[u + 1]; slot < end; ++slot) {
      const std::uint32_t t = targets[slot];
      if (parent[t] != kNone) continue;
      parent[t] = u;
      if (t == target) {
        std::vector<std::uint32_t> path{target};
        for (std::uint32_t v = target; v != source;) {
          v = parent[v];
          path.push_back(v);
        }
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.push_back(t);
    }
  }
  return std::nullopt;
}

}  // namespace qv
