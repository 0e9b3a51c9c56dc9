// A search adapter over the in-memory Graph for the engine units, with small kernels. Paths carry
// the graph's external ids and the kernel's states as they are.
#pragma once

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <compare>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/graph.h"
#include "traversal/engine/csr_prefetch.h"
#include "traversal/engine/search_adapter.h"
#include "traversal/kernel.h"
#include "traversal/path_materialize.h"
#include "traversal/search_result.h"

namespace qv::testing {

// A worker's cache; counts the transitions it served so that tests can tell caches apart.
struct TestCache {
  std::uint64_t transitions = 0;
};

template <class K>
  requires Kernel<K, TestCache>
class TestAdapter {
 public:
  using State = typename K::State;
  using Cache = TestCache;
  using Path = GraphPath<State>;
  using SearchResult = qv::SearchResult<State>;

  TestAdapter(const Graph& graph, const K& kernel) : graph_(graph), kernel_(kernel) {}

  // Records every prefetch hint (serial searches only: the log is not synchronised).
  void log_prefetches(std::vector<std::vector<std::uint32_t>>* log) { prefetch_log_ = log; }
  // Makes prefetch_outgoing fail when it is told about `node`.
  void fail_prefetch_of(std::uint32_t node) { fail_prefetch_ = node; }

  std::optional<std::uint32_t> internal_node(const OwnedGraphId& id) const {
    return graph_.repo().internal_node(id.borrow());
  }
  std::size_t node_count() const { return graph_.repo().node_count(); }
  State initial_state() const { return kernel_.initial_state(); }
  Cache new_cache() const { return Cache{}; }
  Result<std::uint32_t> out_degree(std::uint32_t node) const {
    const Csr& csr = graph_.repo().csr();
    return csr.end(node) - csr.begin(node);
  }
  template <class F>
  Status for_each_range(std::uint32_t node, std::uint32_t start, std::uint32_t end, F&& f) const {
    const Csr& csr = graph_.repo().csr();
    const std::uint32_t base = csr.begin(node);
    Status status = ok_status();
    for (std::uint32_t k = start; k < end; ++k) {
      if (visit_ends(f(csr.edge_ids[base + k], csr.targets[base + k]), status)) break;
    }
    return status;
  }
  Result<Transition<State>> transition(const State& state, Cache& cache, std::uint32_t src,
                                       std::uint32_t dst, std::uint32_t edge) const {
    ++cache.transitions;
    return kernel_.transition(EdgeCtx<State, Cache>{graph_, state, cache, src, dst, edge});
  }
  // Always inlined, as prefetch_csr_children (see there).
  [[gnu::always_inline]] void prefetch_children(std::uint32_t node, std::uint32_t slot,
                                                bool deep) const {
    prefetch_csr_children(graph_.repo().csr(), node, slot, deep);
  }
  [[gnu::always_inline]] void prefetch_node(std::uint32_t node, bool run) const {
    prefetch_csr_node(graph_.repo().csr(), node, run);
  }
  Status prefetch_outgoing(std::span<const std::uint32_t> nodes) const {
    if (prefetch_log_) prefetch_log_->emplace_back(nodes.begin(), nodes.end());
    for (std::uint32_t node : nodes) {
      if (fail_prefetch_ && node == *fail_prefetch_) return Error("prefetch failed");
    }
    return ok_status();
  }
  Result<Path> materialize(std::span<const PathEntry<State>> entries, std::size_t index,
                           bool intermediate_states) const {
    return materialize_path(entries, index, intermediate_states,
                            RepoPathForm<State>{{graph_.repo()}, {}});
  }

 private:
  const Graph& graph_;
  const K& kernel_;
  std::vector<std::vector<std::uint32_t>>* prefetch_log_ = nullptr;
  std::optional<std::uint32_t> fail_prefetch_;
};

// ---- kernels; the state is the path's depth unless said otherwise ----

struct StopEveryEdge {
  using State = std::uint32_t;
  State initial_state() const { return 0; }
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    return Transition<State>::stop(ctx.state + 1);
  }
};

struct ContinueEveryEdge {
  using State = std::uint32_t;
  State initial_state() const { return 0; }
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    return Transition<State>::continue_with(ctx.state + 1);
  }
};

// Follows every edge and ends the path when it reaches `stop_depth` edges.
struct StopAtDepth {
  using State = std::uint32_t;
  std::uint32_t stop_depth;
  State initial_state() const { return 0; }
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    const State next = ctx.state + 1;
    return next >= stop_depth ? Transition<State>::stop(next)
                              : Transition<State>::continue_with(next);
  }
};

// Follows every edge and ends the path when it arrives at node `target` (an internal id).
struct StopAtNode {
  using State = std::uint32_t;
  std::uint32_t target;
  State initial_state() const { return 0; }
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    return ctx.dst == target ? Transition<State>::stop(ctx.state + 1)
                             : Transition<State>::continue_with(ctx.state + 1);
  }
};

// Fails on its n-th call (counting from 1), stops on every other edge.
struct FailOnNthEdge {
  using State = std::uint32_t;
  std::uint64_t n;
  mutable std::atomic<std::uint64_t> calls{0};
  explicit FailOnNthEdge(std::uint64_t fail_at) : n(fail_at) {}
  State initial_state() const { return 0; }
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    if (calls.fetch_add(1) + 1 == n) return Error("kernel failed on edge " + std::to_string(ctx.edge));
    return Transition<State>::stop(ctx.state + 1);
  }
};

// A mixed kernel for property tests: the answer depends on the edge and the path so far; the
// state sums the edge ids along the path, so a wrong parent shows in the result.
struct MixedKernel {
  struct State {
    std::uint32_t depth = 0;
    std::uint64_t edge_sum = 0;
    friend auto operator<=>(const State&, const State&) = default;
  };
  std::uint32_t salt = 0;
  State initial_state() const { return {}; }
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    const State next{ctx.state.depth + 1, ctx.state.edge_sum + ctx.edge};
    const std::uint32_t h = (ctx.edge * 2654435761u) ^ (next.depth * 40503u) ^ salt ^
                            static_cast<std::uint32_t>(ctx.state.edge_sum * 97);
    switch ((h >> 7) % 10) {
      case 0:
      case 1:
        return Transition<State>::reject();
      case 2:
      case 3:
      case 4:
        return Transition<State>::stop(next);
      default:
        return Transition<State>::continue_with(next);
    }
  }
};

// ---- graphs ----

struct Edge {
  std::uint64_t src, dest;
};

// Nodes 0..node_count-1 (plus `id_offset`), edges with ids 0.. in the given order.
inline std::shared_ptr<Graph> make_graph(std::uint64_t node_count, const std::vector<Edge>& edges,
                                         std::uint64_t id_offset = 0) {
  arrow::UInt64Builder ids, eids, srcs, dests;
  for (std::uint64_t i = 0; i < node_count; ++i) (void)ids.Append(i + id_offset);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    (void)eids.Append(k + id_offset);
    (void)srcs.Append(edges[k].src + id_offset);
    (void)dests.Append(edges[k].dest + id_offset);
  }
  auto col = [](arrow::UInt64Builder& b) { return b.Finish().ValueOrDie(); };
  auto nodes = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::uint64())}),
                                        static_cast<std::int64_t>(node_count), {col(ids)});
  auto edge_table = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("src", arrow::uint64()),
                     arrow::field("dest", arrow::uint64())}),
      static_cast<std::int64_t>(edges.size()), {col(eids), col(srcs), col(dests)});
  Result<Repo> repo = Repo::from_tables(nodes, edge_table);
  if (!repo.ok()) return nullptr;
  return std::make_shared<Graph>(std::move(repo).value());
}

// `edge_count` edges between random nodes (self-loops and parallel edges included).
inline std::vector<Edge> random_edges(std::uint64_t node_count, std::uint64_t edge_count,
                                      std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> pick(0, node_count - 1);
  std::vector<Edge> edges(edge_count);
  for (Edge& e : edges) e = {pick(rng), pick(rng)};
  return edges;
}

inline std::vector<OwnedGraphId> ids(std::initializer_list<std::uint64_t> values) {
  std::vector<OwnedGraphId> out;
  for (std::uint64_t v : values) out.push_back(OwnedGraphId::u64(v));
  return out;
}

// The node ids of each path, for compact comparisons.
template <class S>
std::vector<std::vector<std::uint64_t>> node_lists(const std::vector<GraphPath<S>>& paths) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& p : paths) {
    std::vector<std::uint64_t> nodes;
    for (const GraphId& id : p.nodes) nodes.push_back(id.as_u64());
    out.push_back(std::move(nodes));
  }
  return out;
}

}  // namespace qv::testing
