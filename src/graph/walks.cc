// Breadth-first and depth-first walks and the unweighted shortest path.
//
// visited[u] != 0 once u has been listed (walks) or queued. The breadth-first result doubles as
// its queue: nodes are listed in the order they are queued, so the walk only keeps a read
// position into it. The depth-first walk keeps one frame per node on the current path (the slots
// still to look at, and the depth), which lists nodes in the same order as the textbook stack of
// (node, depth) entries with skip-if-visited, without pushing every edge.
#include "graph/walks.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "graph/huge_pages.h"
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

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Labels = std::unique_ptr<std::uint32_t[], FreeDeleter>;

// One label per node, all zero. Large blocks come from the system as zero pages that cost
// nothing until written, so a search that meets after a few thousand nodes does not pay for
// clearing labels of a million.
Labels zeroed_labels(std::size_t n) {
  auto* labels = static_cast<std::uint32_t*>(std::calloc(std::max<std::size_t>(n, 1), sizeof(std::uint32_t)));
  if (labels == nullptr) throw std::bad_alloc();
  advise_huge_pages(labels, n * sizeof(std::uint32_t));
  return Labels(labels);
}

// One end of the search: its queue, whose last level is [begin, end), the depth of that level,
// and the adjacency slots that expanding the level reads.
struct Frontier {
  std::vector<std::uint32_t> queue;
  std::size_t begin = 0;
  std::size_t end = 1;
  std::uint32_t depth = 0;
  std::uint64_t cost = 0;
};

}  // namespace

// Which shortest path is the answer: call a node's level its distance from the source and let k
// be the target's. The answer is the parent chain of a breadth-first search from the source. On
// a shortest path every node's parent lies on a shortest path too, and the first node (in queue
// order) of level i on a shortest path is the parent of every level-(i+1) node on a shortest
// path that it reaches. So the answer starts at the source and takes, at each step, the first
// neighbour in slot order that is one step closer to the target: it needs the distances to the
// target of the nodes it passes, not the search order of the whole graph.
//
// The search grows two frontiers level by level: one from the source over the outgoing
// adjacency, which is exactly the breadth-first search above and records parents, and one from
// the target over the incoming adjacency, which records distances to the target. The cheaper
// level (fewer adjacency slots to read) goes next; when one side runs dry, nothing connects the
// two. With the source side's levels 0..a and the target side's levels 0..b done, the first
// node found by both sides gives k = a + b + 1: the answer runs along source-side parents up to
// the first node of the source side's level a that is b + 1 steps from the target, then
// greedily as above, since every distance to the target it still needs is at most b.
std::optional<std::vector<std::uint32_t>> shortest_path_rows(const Csr& out, const IncomingCsr& in,
                                                             std::uint32_t source,
                                                             std::uint32_t target) {
  if (source == target) return std::vector<std::uint32_t>{source};
  const std::size_t n = out.node_count();
  const std::uint32_t* out_offsets = out.offsets.data();
  const std::uint32_t* targets = out.targets.data();
  const std::uint32_t* in_offsets = in.offsets.data();
  const std::uint32_t* sources = in.sources.data();
  // parent[v]: 0 while the source side has not reached v, else v's parent + 1 (the source is its
  // own parent). to_target[v]: 0 while the target side has not reached v, else the distance from
  // v to the target + 1.
  Labels parent = zeroed_labels(n);
  Labels to_target = zeroed_labels(n);
  Frontier fwd, bwd;
  fwd.queue.reserve(std::min(n, kInitialQueue));
  bwd.queue.reserve(std::min(n, kInitialQueue));
  fwd.queue.push_back(source);
  bwd.queue.push_back(target);
  fwd.cost = out_offsets[source + 1] - out_offsets[source];
  bwd.cost = in_offsets[target + 1] - in_offsets[target];
  parent[source] = source + 1;
  to_target[target] = 1;

  // The first node of the source side's last level known to be one step closer to the target
  // than that level.
  std::uint32_t meet = 0;
  bool met = false;
  while (!met) {
    if (fwd.cost <= bwd.cost) {
      std::uint64_t cost = 0;
      for (std::size_t i = fwd.begin; i < fwd.end && !met; ++i) {
        prefetch_queue_ahead(fwd.queue.data(), i, fwd.queue.size(), out_offsets, targets);
        const std::uint32_t u = fwd.queue[i];
        for (std::uint32_t slot = out_offsets[u], end = out_offsets[u + 1]; slot < end; ++slot) {
          const std::uint32_t w = targets[slot];
          if (parent[w] != 0) continue;
          if (to_target[w] != 0) {  // the first node of level a + 1 on a shortest path
            meet = u;
            met = true;
            break;
          }
          parent[w] = u + 1;
          fwd.queue.push_back(w);
          cost += out_offsets[w + 1] - out_offsets[w];
        }
      }
      if (met) break;
      fwd.begin = fwd.end;
      fwd.end = fwd.queue.size();
      fwd.cost = cost;
      ++fwd.depth;
      if (fwd.begin == fwd.end) return std::nullopt;
    } else {
      // The whole level is labelled even after a meeting: the answer needs the first meeting
      // node in the source side's order, not in this side's.
      std::uint64_t cost = 0;
      const std::uint32_t label = bwd.depth + 2;
      bool touched = false;
      for (std::size_t i = bwd.begin; i < bwd.end; ++i) {
        prefetch_queue_ahead(bwd.queue.data(), i, bwd.queue.size(), in_offsets, sources);
        const std::uint32_t v = bwd.queue[i];
        for (std::uint32_t slot = in_offsets[v], end = in_offsets[v + 1]; slot < end; ++slot) {
          const std::uint32_t u = sources[slot];
          if (to_target[u] != 0) continue;
          to_target[u] = label;
          if (parent[u] != 0) {
            touched = true;
            continue;
          }
          bwd.queue.push_back(u);
          cost += in_offsets[u + 1] - in_offsets[u];
        }
      }
      if (touched) {
        // Only the source side's last level can be reached: anything earlier would have met
        // the target side before.
        for (std::size_t i = fwd.begin;; ++i) {
          if (to_target[fwd.queue[i]] != 0) {
            meet = fwd.queue[i];
            break;
          }
        }
        met = true;
        break;
      }
      bwd.begin = bwd.end;
      bwd.end = bwd.queue.size();
      bwd.cost = cost;
      ++bwd.depth;
      if (bwd.begin == bwd.end) return std::nullopt;
    }
  }

  // Source side: the parent chain of `meet`, which is at depth fwd.depth.
  std::vector<std::uint32_t> path(std::size_t{fwd.depth} + 1 + bwd.depth + 1);
  for (std::size_t at = fwd.depth, v = meet;; v = parent[v] - 1) {
    path[at] = static_cast<std::uint32_t>(v);
    if (at == 0) break;
    --at;
  }
  // Target side: each step takes the first neighbour one step closer to the target.
  std::size_t at = fwd.depth;
  std::uint32_t u = meet;
  for (std::uint32_t want = bwd.depth + 1; want != 0; --want) {
    std::uint32_t slot = out_offsets[u];
    while (to_target[targets[slot]] != want) ++slot;
    u = targets[slot];
    path[++at] = u;
  }
  return path;
}

}  // namespace qv
