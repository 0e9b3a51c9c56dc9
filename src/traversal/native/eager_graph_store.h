// A graph store whose records are all decoded and held in memory.
//
// The store copies and builds nothing: it refers to the graph (whose adjacency it hands out as
// outgoing runs) and to the two record lists (decoded once and shared, or borrowed for one run),
// so making one per search or per stream step costs nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/graph.h"
#include "traversal/native/graph_store.h"
#include "traversal/native/outgoing_run.h"
#include "traversal/native/owner_handle.h"
#include "traversal/native/store_errors.h"
#include "traversal/search_result.h"

namespace qv {

template <class N, class E>
class EagerGraphStore {
 public:
  using NodeRecord = N;
  using EdgeRecord = E;

  // Fails with "native node payload length <n> does not match graph node count <count>", then
  // with the same message for edges, when a list does not have one record per node or edge.
  static Result<EagerGraphStore> create(OwnerHandle<Graph> graph,
                                        OwnerHandle<std::vector<N>> nodes,
                                        OwnerHandle<std::vector<E>> edges) {
    const Repo& repo = graph->repo();
    if (nodes->size() != repo.node_count()) {
      return Error("native node payload length " + std::to_string(nodes->size()) +
                   " does not match graph node count " + std::to_string(repo.node_count()));
    }
    if (edges->size() != repo.edge_count()) {
      return Error("native edge payload length " + std::to_string(edges->size()) +
                   " does not match graph edge count " + std::to_string(repo.edge_count()));
    }
    return EagerGraphStore(std::move(graph), std::move(nodes), std::move(edges));
  }

  std::optional<std::uint32_t> resolve_node(GraphId id) const {
    return graph_->repo().internal_node(id);
  }
  Result<std::optional<GraphId>> external_node(std::uint32_t node) const {
    return graph_->repo().external_node(node);
  }
  Result<std::optional<GraphId>> external_edge(std::uint32_t edge) const {
    return graph_->repo().external_edge(edge);
  }
  std::size_t dense_node_count() const { return graph_->repo().node_count(); }

  Result<OutgoingRun> outgoing(std::uint32_t node) const {
    return outgoing_run(graph_->repo().csr(), node);
  }
  const Csr& adjacency() const { return graph_->repo().csr(); }
  // Edge rows are in input order, which need not follow the adjacency: the records of a run's
  // edges may lie anywhere in the list, unless the edge table was sorted by source.
  [[gnu::always_inline]] void prefetch_edge(std::uint32_t edge) const {
    if (edge < edge_records_.size()) __builtin_prefetch(edge_records_.data() + edge);
  }
  // The records of edges [first, last), which lie in slot order: every line they touch, up to
  // kRunLines (a run of ten 8-byte records spans three lines one time in eight; the rest of a
  // long run is read while its first records are evaluated).
  [[gnu::always_inline]] void prefetch_edges(std::uint32_t first, std::uint32_t last) const {
    constexpr std::uintptr_t kLine = 64;
    constexpr std::uintptr_t kRunLines = 4;
    if (first >= last || last > edge_records_.size()) return;
    const auto begin =
        reinterpret_cast<std::uintptr_t>(edge_records_.data() + first) & ~(kLine - 1);
    const auto back = reinterpret_cast<std::uintptr_t>(edge_records_.data() + (last - 1));
    const std::uintptr_t end = std::min(back + 1, begin + kRunLines * kLine);
    for (std::uintptr_t line = begin; line < end; line += kLine) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  bool records_in_slot_order() const { return slot_order_; }
  // Everything is decoded already.
  Status prefetch_outgoing(std::span<const std::uint32_t>) const { return ok_status(); }

  Result<const N*> node(std::uint32_t node) const {
    if (node >= nodes_->size()) return row_out_of_range(RecordKind::Node, node);
    return &(*nodes_)[node];
  }
  Result<const E*> edge(std::uint32_t edge) const {
    if (edge >= edge_records_.size()) return row_out_of_range(RecordKind::Edge, edge);
    return edge_records_.data() + edge;
  }

  // The eager store reads no files: the payload counters stay 0.
  void add_payload_stats(SearchStats&) const {}

  const Graph& graph() const { return *graph_; }

 private:
  EagerGraphStore(OwnerHandle<Graph> graph, OwnerHandle<std::vector<N>> nodes,
                  OwnerHandle<std::vector<E>> edges)
      : graph_(std::move(graph)),
        nodes_(std::move(nodes)),
        edges_(std::move(edges)),
        edge_records_(*edges_),
        slot_order_(graph_->repo().edges_in_slot_order()) {}

  OwnerHandle<Graph> graph_;
  OwnerHandle<std::vector<N>> nodes_;
  OwnerHandle<std::vector<E>> edges_;
  // The edge records, read once per evaluated edge: held here so that a read is one load away,
  // not three (the list stays where it is when the store moves).
  std::span<const E> edge_records_;
  bool slot_order_;  // the graph's edge ids are its adjacency slots
};

}  // namespace qv
