// The search adapter of typed native kernels: a graph store, a typed kernel and owned result
// paths, seen by the engine as any other adapter. The serial search and the resumable
// cursor run over it unchanged, whichever store is behind it.
//
// The cursor calls `prefetch_outgoing` right before it asks for the outgoing edges of nodes it
// is about to expand (one node per depth-first frame, a run of queued nodes of one depth
// breadth-first), which is when a lazy store reads their records in one batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/prefetch_only.h"
#include "graph/graph_id.h"
#include "traversal/engine/csr_prefetch.h"
#include "traversal/engine/path_entry.h"
#include "traversal/engine/search_adapter.h"
#include "traversal/native/graph_store.h"
#include "traversal/native/owned_result.h"
#include "traversal/native/typed_kernel.h"
#include "traversal/path_materialize.h"
#include "traversal/state_encoder.h"

namespace qv {

// Typed searches keep no per-worker payload cache.
struct NoPayloadCache {};

// The ids of a graph store, owned. Each node's and edge's record is asked from the store on the
// way (which checks the id and, in a lazy store, materialises the record), so a result never
// names a row the store cannot serve.
template <GraphStore Store>
struct StoreIds {
  const Store& store;

  Result<OwnedGraphId> node(std::uint32_t node) const {
    QV_TRY(store.node(node));
    QV_ASSIGN_OR_RETURN(std::optional<GraphId> id, store.external_node(node));
    if (!id) return Error("path references missing node");
    return id->to_owned();
  }
  Result<OwnedGraphId> edge(std::uint32_t edge) const {
    QV_TRY(store.edge(edge));
    QV_ASSIGN_OR_RETURN(std::optional<GraphId> id, store.external_edge(edge));
    if (!id) return Error("path references missing edge");
    return id->to_owned();
  }
};

// The state encoding of owned paths.
struct EncodeState {
  template <Describable S>
  Result<NamedState> operator()(const S& state) const {
    return encode(state);
  }
};

// The path form of native searches: owned ids from the store, encoded states.
template <GraphStore Store, Describable S>
using OwnedPathForm = GraphPathForm<S, NamedState, StoreIds<Store>, EncodeState>;

// The path of arena entry `index` with owned ids and encoded states.
template <GraphStore Store, Describable S>
Result<OwnedGraphPath> materialize_owned(const Store& store, std::span<const PathEntry<S>> entries,
                                         std::size_t index, bool intermediate_states) {
  return materialize_path(entries, index, intermediate_states,
                          OwnedPathForm<Store, S>{StoreIds<Store>{store}, EncodeState{}});
}

// Store: a GraphStore; KA: a TypedKernelAdapter. Borrows the store and the kernel adapter: it is
// a cheap view, made per run or per stream step.
template <GraphStore Store, class KA>
class NativeSearchAdapter {
 public:
  using State = typename KA::State;
  using Cache = NoPayloadCache;
  using Path = OwnedGraphPath;
  using SearchResult = OwnedSearchResult;

  NativeSearchAdapter(const Store& store, const KA& kernel)
      : store_(store), kernel_(kernel), slot_order_(store.records_in_slot_order()) {}

  std::optional<std::uint32_t> internal_node(const OwnedGraphId& id) const {
    return store_.resolve_node(id.borrow());
  }
  std::size_t node_count() const { return store_.dense_node_count(); }
  State initial_state() const { return kernel_.initial_state(); }
  Cache new_cache() const { return Cache{}; }

  Result<std::uint32_t> out_degree(std::uint32_t node) const {
    QV_ASSIGN_OR_RETURN(OutgoingRun out, store_.outgoing(node));
    return out.size();
  }

  // A search over a large graph mostly waits for memory. The engine's cache hints ask ahead for
  // the adjacency runs of the nodes it will expand (prefetch_children, prefetch_node); when the
  // store's records lie in slot order, a run's records are warmed with the run and then read in
  // sequence, and the run's edge ids, which are then its slots, are not read at all (one line
  // less to wait for per node). Otherwise the records may lie anywhere, and the visit asks for
  // the records of the next few edges of the run while the current one is evaluated.
  template <class Visit>
  Status for_each_range(std::uint32_t node, std::uint32_t start, std::uint32_t end,
                        Visit&& visit) const {
    QV_ASSIGN_OR_RETURN(OutgoingRun out, store_.outgoing(node));
    Status status = ok_status();
    if (slot_order_) {
      const std::uint32_t first = out.first_slot();
      for (std::uint32_t k = start; k < end; ++k) {
        if (visit_ends(visit(first + k, out.target(k)), status)) break;
      }
      return status;
    }
    constexpr std::uint32_t kAhead = 4;
    // A later visit of the same run resumes where the previous one asked ahead.
    if (start == 0) {
      for (std::uint32_t k = 0; k < end && k < kAhead; ++k) store_.prefetch_edge(out.edge(k));
    }
    for (std::uint32_t k = start; k < end; ++k) {
      if (end - k > kAhead) store_.prefetch_edge(out.edge(k + kAhead));
      if (visit_ends(visit(out.edge(k), out.target(k)), status)) break;
    }
    return status;
  }

  // Cache hints (see search_adapter.h).
  QV_PREFETCH_ONLY void prefetch_children(std::uint32_t node, std::uint32_t slot,
                                                bool deep) const {
    prefetch_csr_children(store_.adjacency(), node, slot, deep, RunRest{store_, slot_order_});
  }
  QV_PREFETCH_ONLY void prefetch_node(std::uint32_t node, bool run) const {
    prefetch_csr_node(store_.adjacency(), node, run, RunRest{store_, slot_order_});
  }

  Result<Transition<State>> transition(const State& state, Cache&, std::uint32_t src,
                                       std::uint32_t dst, std::uint32_t edge) const {
    return kernel_.transition(store_, state, src, dst, edge);
  }

  Status prefetch_outgoing(std::span<const std::uint32_t> nodes) const {
    return store_.prefetch_outgoing(nodes);
  }

  Result<Path> materialize(std::span<const PathEntry<State>> entries, std::size_t index,
                           bool intermediate_states) const {
    return materialize_owned(store_, entries, index, intermediate_states);
  }

  const Store& store() const { return store_; }

 private:
  // What a search reads of a run besides the first line of its targets: their last line when
  // the run crosses one (a run of ten edges does so in its targets more often than not), and
  // either, when the records lie in slot order, the run's records (its edge ids are then its
  // slots and are never read), or else the edge ids' last line. A line already asked for, or
  // never read, is not asked for: the processor tracks only a dozen or so outstanding misses,
  // and a search that asks for more waits.
  struct RunRest {
    const Store& store;
    bool records;
    [[gnu::always_inline]] bool edge_ids() const { return !records; }
    [[gnu::always_inline]] void operator()(std::uint32_t begin, std::uint32_t end) const {
      if (begin == end) return;
      const Csr& csr = store.adjacency();
      if (crosses_line(csr.targets.data() + begin, csr.targets.data() + end - 1)) {
        __builtin_prefetch(csr.targets.data() + end - 1);
        if (!records) __builtin_prefetch(csr.edge_ids.data() + end - 1);
      }
      if (records) store.prefetch_edges(begin, end);
    }
  };
  template <class T>
  [[gnu::always_inline]] static bool crosses_line(const T* first, const T* last) {
    return (reinterpret_cast<std::uintptr_t>(first) ^ reinterpret_cast<std::uintptr_t>(last)) >= 64;
  }

  const Store& store_;
  const KA& kernel_;
  bool slot_order_;  // the store's records lie in adjacency slot order
};

}  // namespace qv
