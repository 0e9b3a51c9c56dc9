// What the engine benchmark searches with: a seeded random graph of u64 ids, a search adapter
// over it that reads nothing but the adjacency, and two kernels that follow every edge.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/prefetch_only.h"
#include "graph/graph.h"
#include "traversal/engine/csr_prefetch.h"
#include "traversal/engine/search_adapter.h"
#include "traversal/kernel.h"
#include "traversal/path_materialize.h"
#include "traversal/search_result.h"

namespace qv::bench {

// The adapter keeps nothing per worker.
struct NoCache {};

// Adapter that a search drives over a Graph. It answers node lookups, degrees and edge ranges from
// the repository's CSR, and asks kernel K for each edge's transition with an empty NoCache. It
// holds references only, so the graph and the kernel must outlive it.
template <class K>
  requires Kernel<K, NoCache>
class PlainAdapter {
 public:
  using State = typename K::State;
  using Cache = NoCache;
  using Path = GraphPath<State>;
  using SearchResult = qv::SearchResult<State>;

  PlainAdapter(const Graph& graph, const K& kernel) : graph_(graph), kernel_(kernel) {}

  // Hands a borrowed view of the owned id to the repository's lookup and returns its answer
  // unchanged.
  std::optional<std::uint32_t> internal_node(const OwnedGraphId& id) const {
    return graph_.repo().internal_node(id.borrow());
  }
  std::size_t node_count() const { return graph_.repo().node_count(); }
  State initial_state() const { return kernel_.initial_state(); }
  Cache new_cache() const { return Cache{}; }
  // A node's out-edges fill CSR slots begin..end, so the degree is their difference: begin 10 and
  // end 13 give 3. This adapter never returns an error here.
  Result<std::uint32_t> out_degree(std::uint32_t node) const {
    const Csr& csr = graph_.repo().csr();
    return csr.end(node) - csr.begin(node);
  }
  // Slots are counted from the node's first slot, so with begin 10, start 1 and end 3 the callback
  // gets the edge id and target at slots 11 and 12. No bounds check is made, so end must not
  // exceed out_degree. The walk stops early when visit_ends says so, and the status it sets is
  // returned.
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
  // Packs the edge, the graph and the caller's cache into an EdgeCtx and leaves the decision
  // wholly to the kernel.
  Result<Transition<State>> transition(const State& state, Cache& cache, std::uint32_t src,
                                       std::uint32_t dst, std::uint32_t edge) const {
    return kernel_.transition(EdgeCtx<State, Cache>{graph_, state, cache, src, dst, edge});
  }
  QV_PREFETCH_ONLY void prefetch_children(std::uint32_t node, std::uint32_t slot, bool deep) const {
    prefetch_csr_children(graph_.repo().csr(), node, slot, deep);
  }
  QV_PREFETCH_ONLY void prefetch_node(std::uint32_t node, bool run) const {
    prefetch_csr_node(graph_.repo().csr(), node, run);
  }
  // There is nothing to fetch ahead, since only the adjacency is read, so this returns ok without
  // looking at the nodes.
  Status prefetch_outgoing(std::span<const std::uint32_t>) const { return ok_status(); }
  // Builds the path from the recorded entries through a path form over the graph's repository.
  Result<Path> materialize(std::span<const PathEntry<State>> entries, std::size_t index,
                           bool intermediate_states) const {
    return materialize_path(entries, index, intermediate_states,
                            RepoPathForm<State>{{graph_.repo()}, {}});
  }

 private:
  const Graph& graph_;
  const K& kernel_;
};

// Follows every edge; the state is the path's depth.
struct ContinueEveryEdge {
  using State = std::uint32_t;
  // Each transition adds one to the state, so after k edges it is k. This kernel never stops a
  // path, so only the search's own limits end it.
  State initial_state() const { return 0; }
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    return Transition<State>::continue_with(ctx.state + 1);
  }
};

// Follows every edge and ends the path when it reaches `stop_depth` edges.
struct StopAtDepth {
  using State = std::uint32_t;
  // With stop_depth 6, edges one to five continue with states 1 to 5 and the sixth returns
  // stop(6). A value of 0 or 1 stops at the first edge, because next is already 1.
  std::uint32_t stop_depth;
  State initial_state() const { return 0; }
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    const State next = ctx.state + 1;
    return next >= stop_depth ? Transition<State>::stop(next)
                              : Transition<State>::continue_with(next);
  }
};

// Nodes 0..node_count-1 and `edge_count` edges between random nodes (self-loops and parallel
// edges included), edge ids 0.. in drawing order; null if the graph cannot be built.
inline std::shared_ptr<Graph> random_graph(std::uint64_t node_count, std::uint64_t edge_count,
                                           std::uint64_t seed) {
  // The same seed always yields the same graph.
  std::mt19937_64 rng(seed);
  // Bounds are inclusive, so every id 0..node_count-1 can be drawn.
  std::uniform_int_distribution<std::uint64_t> pick(0, node_count - 1);
  arrow::UInt64Builder ids, eids, srcs, dests;
  // Node ids equal their row numbers.
  for (std::uint64_t i = 0; i < node_count; ++i) (void)ids.Append(i);
  for (std::uint64_t k = 0; k < edge_count; ++k) {
    // The source is drawn into a local first, so each edge takes its source and then its
    // destination from the generator in a fixed order.
    const std::uint64_t src = pick(rng);
    (void)eids.Append(k);
    (void)srcs.Append(src);
    (void)dests.Append(pick(rng));
  }
  // Finish ends a builder; ValueOrDie aborts on failure instead of returning null. The Append
  // statuses are discarded.
  auto col = [](arrow::UInt64Builder& b) { return b.Finish().ValueOrDie(); };
  auto nodes = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::uint64())}),
                                        static_cast<std::int64_t>(node_count), {col(ids)});
  auto edges = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("src", arrow::uint64()),
                     arrow::field("dest", arrow::uint64())}),
      static_cast<std::int64_t>(edge_count), {col(eids), col(srcs), col(dests)});
  // Only a failed repository build leads to the null result.
  Result<Repo> repo = Repo::from_tables(nodes, edges);
  if (!repo.ok()) return nullptr;
  return std::make_shared<Graph>(std::move(repo).value());
}

}  // namespace qv::bench
