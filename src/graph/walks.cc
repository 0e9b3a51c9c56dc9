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

namespace {

// One end of the search: its queue, whose last level is [begin, end), the depth of that level,
// and the adjacency slots that expanding the level reads.
struct Frontier {
  std::vector<std::uint32_t> queue;
  std::size_t begin = 0;
  std::size_t end = 1;
  std::uint32_t depth = 0;
  std::uint64_t cost = 0;
};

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
//
// One label per node says everything, so each neighbour looked at costs one read:
// 0 = not reached; 1..n = reached from the source, parent + 1 (the source is its own parent);
// n + 1 + d = distance d to the target. A source-side node that the target side reaches gets the
// top bit on top of its parent. `Label` is 32 bits wide unless the graph is too large for that.
template <class Label>
std::optional<std::vector<std::uint32_t>> search_both_ends(const Csr& out, const IncomingCsr& in,
                                                           std::uint32_t source, std::uint32_t target) {
  const std::size_t n = out.node_count();
  const std::uint32_t* out_offsets = out.offsets.data();
  const std::uint32_t* targets = out.targets.data();
  const std::uint32_t* in_offsets = in.offsets.data();
  const std::uint32_t* sources = in.sources.data();
  constexpr Label kBoth = Label{1} << (sizeof(Label) * 8 - 1);
  const Label to_target = static_cast<Label>(n) + 1;  // + distance
  std::vector<Label> label(n, 0);
  Frontier fwd, bwd;
  fwd.queue.reserve(std::min(n, kInitialQueue));
  bwd.queue.reserve(std::min(n, kInitialQueue));
  fwd.queue.push_back(source);
  bwd.queue.push_back(target);
  fwd.cost = out_offsets[source + 1] - out_offsets[source];
  bwd.cost = in_offsets[target + 1] - in_offsets[target];
  label[source] = Label{source} + 1;
  label[target] = to_target;

  // The first node of the source side's last level that is one step further from the target
  // than the target side's last level.
  std::uint32_t meet = 0;
  for (bool met = false; !met;) {
    if (fwd.cost <= bwd.cost) {
      std::uint64_t cost = 0;
      for (std::size_t i = fwd.begin; i < fwd.end && !met; ++i) {
        prefetch_queue_ahead(fwd.queue.data(), i, fwd.queue.size(), out_offsets, targets);
        const std::uint32_t u = fwd.queue[i];
        for (std::uint32_t slot = out_offsets[u], end = out_offsets[u + 1]; slot < end; ++slot) {
          const std::uint32_t w = targets[slot];
          const Label seen = label[w];
          if (seen == 0) {
            label[w] = Label{u} + 1;
            fwd.queue.push_back(w);
            cost += out_offsets[w + 1] - out_offsets[w];
          } else if (seen >= to_target) {  // w is the first node of level a + 1 on a shortest path
            meet = u;
            met = true;
            break;
          }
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
      const Label next = to_target + bwd.depth + 1;
      for (std::size_t i = bwd.begin; i < bwd.end; ++i) {
        prefetch_queue_ahead(bwd.queue.data(), i, bwd.queue.size(), in_offsets, sources);
        const std::uint32_t v = bwd.queue[i];
        for (std::uint32_t slot = in_offsets[v], end = in_offsets[v + 1]; slot < end; ++slot) {
          const std::uint32_t u = sources[slot];
          const Label seen = label[u];
          if (seen == 0) {
            label[u] = next;
            bwd.queue.push_back(u);
            cost += in_offsets[u + 1] - in_offsets[u];
          } else if (seen < to_target) {
            label[u] = seen | kBoth;
            met = true;
          }
        }
      }
      if (met) {
        // Only the source side's last level can be reached: anything earlier would have met
        // the target side before.
        std::size_t i = fwd.begin;
        while ((label[fwd.queue[i]] & kBoth) == 0) ++i;
        meet = fwd.queue[i];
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
  std::uint32_t v = meet;
  for (std::size_t at = fwd.depth; at > 0; --at) {
    path[at] = v;
    v = static_cast<std::uint32_t>((label[v] & ~kBoth) - 1);
  }
  path[0] = source;
  // Target side: each step takes the first neighbour one step closer to the target.
  std::size_t at = fwd.depth;
  std::uint32_t u = meet;
  for (Label want = to_target + bwd.depth; at + 1 < path.size(); --want) {
    std::uint32_t slot = out_offsets[u];
    while (label[targets[slot]] != want) ++slot;
    u = targets[slot];
    path[++at] = u;
  }
  return path;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> shortest_path_rows(const Csr& out, const IncomingCsr& in,
                                                             std::uint32_t source,
                                                             std::uint32_t target) {
  if (source == target) return std::vector<std::uint32_t>{source};
  // 32-bit labels hold distances up to n and the top bit while 2n + 1 stays below 2^31.
  if (out.node_count() < (std::size_t{1} << 30)) {
    return search_both_ends<std::uint32_t>(out, in, source, target);
  }
  return search_both_ends<std::uint64_t>(out, in, source, target);
}

}  // namespace qv
