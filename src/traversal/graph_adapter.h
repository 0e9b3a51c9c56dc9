// The search adapter over the in-memory graph, used by expression-kernel searches and plain
// native-kernel searches. What a result path keeps is the adapter's path form: external ids of
// the graph's repository, borrowed or owned, and states mapped by the caller's function (which
// runs only for states that end up in a result), or the compact form of expression searches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/prefetch_only.h"
#include "dsl/arrow_value.h"
#include "graph/graph.h"
#include "traversal/engine/csr_prefetch.h"
#include "traversal/engine/search_adapter.h"
#include "traversal/kernel.h"
#include "traversal/path_materialize.h"
#include "traversal/search_result.h"

namespace qv {

// K: the kernel (State = its per-path state); P: the path form of its result paths (see
// path_materialize.h).
template <class K, class P>
class GraphSearchAdapter {
 public:
  using State = typename K::State;
  using Cache = PayloadCache;
  using Path = typename P::Path;
  using SearchResult = typename P::SearchResult;

  GraphSearchAdapter(const Graph& graph, const K& kernel, P paths)
      : graph_(graph), kernel_(kernel), paths_(std::move(paths)) {}

  std::optional<std::uint32_t> internal_node(const OwnedGraphId& id) const {
    return graph_.repo().internal_node(id.borrow());
  }
  std::size_t node_count() const { return graph_.repo().node_count(); }
  State initial_state() const { return kernel_.initial_state(); }
  Cache new_cache() const { return PayloadCache(); }

  Result<std::uint32_t> out_degree(std::uint32_t node) const {
    const Csr& csr = graph_.repo().csr();
    return csr.end(node) - csr.begin(node);
  }

  // How many edges ahead of the one being evaluated the kernel's payload cells are requested
  // (for kernels that say which cells they read). Measured on a 10M-edge random graph: 10 beat
  // 6 and no prefetch by about a third of the search time.
  static constexpr std::uint32_t kPrefetchAhead = 10;

  template <class Visit>
  Status for_each_range(std::uint32_t node, std::uint32_t start, std::uint32_t end,
                        Visit&& visit) const {
    const Csr& csr = graph_.repo().csr();
    const std::uint32_t base = csr.begin(node);
    if constexpr (requires { kernel_.prefetch(node, node, node); }) {
      if (kernel_.prefetches_anything()) {
        // Payload rows are in input order, not adjacency order, so every cell the kernel reads is
        // a likely cache miss: ask for the cells of the next edges of the run while this one is
        // evaluated, so that the misses overlap instead of following one another.
        auto ask = [&](std::uint32_t k) __attribute__((always_inline)) {
          kernel_.prefetch(node, csr.targets[base + k], csr.edge_ids[base + k]);
        };
        for (std::uint32_t k = start; k < std::min(end, start + kPrefetchAhead); ++k) ask(k);
        return visit_range(csr, base, start, end, visit, ask);
      }
    }
    return visit_range(csr, base, start, end, visit, [](std::uint32_t) {});
  }

  Result<Transition<State>> transition(const State& state, Cache& cache, std::uint32_t src,
                                       std::uint32_t dst, std::uint32_t edge) const {
    return kernel_.transition(EdgeCtx<State, Cache>{graph_, state, cache, src, dst, edge});
  }

  // For kernels that can write the new state into a given one (see BoundKernel::transition_into):
  // the same answer as `transition`, with the state of Continue and Stop left in `out`.
  Result<TransitionKind> transition_into(const State& state, State& out, Cache&, std::uint32_t src,
                                         std::uint32_t dst, std::uint32_t edge) const
    requires requires(const K& k, const Repo& r, const State& s, State& o, std::uint32_t u) {
      { k.transition_into(r, s, o, u, u, u) } -> std::same_as<Result<TransitionKind>>;
    }
  {
    return kernel_.transition_into(graph_.repo(), state, out, src, dst, edge);
  }

  // Everything is in memory: nothing to fetch ahead.
  Status prefetch_outgoing(std::span<const std::uint32_t>) const { return ok_status(); }

  // Cache hints for the adjacency the search will read next.
  QV_PREFETCH_ONLY void prefetch_children(std::uint32_t node, std::uint32_t slot,
                                                bool deep) const {
    prefetch_csr_children(graph_.repo().csr(), node, slot, deep);
  }
  QV_PREFETCH_ONLY void prefetch_node(std::uint32_t node, bool run) const {
    prefetch_csr_node(graph_.repo().csr(), node, run);
  }

  // The path of arena entry `index`, from its start node, in the adapter's path form.
  Result<Path> materialize(std::span<const PathEntry<State>> entries, std::size_t index,
                           bool intermediate_states) const {
    return materialize_path(entries, index, intermediate_states, paths_);
  }

 private:
  // Calls `visit` for the slots [start, end) of the run at `base`, asking `ask` for the slot
  // kPrefetchAhead further on before each call.
  template <class Visit, class Ask>
  static Status visit_range(const Csr& csr, std::uint32_t base, std::uint32_t start,
                            std::uint32_t end, Visit& visit, Ask&& ask) {
    Status status = ok_status();
    for (std::uint32_t k = start; k < end; ++k) {
      if (k + kPrefetchAhead < end) ask(k + kPrefetchAhead);
      if (visit_ends(visit(csr.edge_ids[base + k], csr.targets[base + k]), status)) break;
    }
    return status;
  }

  const Graph& graph_;
  const K& kernel_;
  P paths_;
};

// The adapter whose result paths carry ids of the graph's repository (Id: borrowed `GraphId` or
// owned `OwnedGraphId`) and states mapped by `map_state` (const K::State& -> Result<T>).
template <class T, class Id = GraphId, class K, class F>
GraphSearchAdapter<K, GraphPathForm<typename K::State, T, RepoIds<Id>, F>> graph_adapter(
    const Graph& graph, const K& kernel, F map_state) {
  using P = GraphPathForm<typename K::State, T, RepoIds<Id>, F>;
  return {graph, kernel, P{RepoIds<Id>{graph.repo()}, std::move(map_state)}};
}

}  // namespace qv
