// The interface through which typed native kernels and the native adapter see a graph: external
// ids, outgoing adjacency, and decoded payload records (node records of type N, edge records of
// type E, one per internal id).
//
// Two stores implement it: `EagerGraphStore` (every record decoded and in memory) and
// `ParquetGraphStore` (records decoded from the Parquet files on demand). The interface is a
// concept rather than a virtual base so that the per-edge record lookup of a kernel is a direct,
// inlinable call; a typed kernel's `transition` is a template over the edge context, which names
// the store type.
//
// Every operation takes the store by shared reference and may be called at any time by the thread
// running the search; cells and counters inside the stores are nevertheless safe for concurrent
// use.
//
//   resolve_node(id)          internal id of an external node id, absent when there is none.
//                             The stores answer from the repository's id map, which cannot fail,
//                             so this is the one operation without an error.
//   external_node(node)       the node's external id (borrowing from the repository), absent when
//                             the repository has no id at that row.
//   external_edge(edge)       the same for edges.
//   dense_node_count()        the number of nodes.
//   outgoing(node)            the node's outgoing run, a view into the graph's adjacency;
//                             "node row <node> is out of range" past the node count.
//   adjacency()               the graph's outgoing adjacency, which `outgoing` hands out runs
//                             of; searches read it directly for their cache hints.
//   prefetch_edge(edge)       a hint that the edge's record is about to be read: a store may
//                             start loading it into the processor cache. Never fails.
//   prefetch_edges(first, last)
//                             the same hint for the edges with ids [first, last).
//   records_in_slot_order()   true when the records `prefetch_edge` warms lie in adjacency slot
//                             order (every edge's id is its slot), so that a run's records are
//                             the edges with ids [begin, end) of its slots, warmed together
//                             with the run.
//   prefetch_outgoing(nodes)  makes sure the records of these nodes, of their outgoing edges and
//                             of those edges' targets are materialised (nothing for the eager
//                             store).
//   node(node), edge(edge)    the record, borrowed from the store, or an error.
//   add_payload_stats(stats)  adds the store's payload counters to a search's statistics
//                             (nothing for the eager store).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "graph/csr.h"
#include "graph/graph_id.h"
#include "traversal/native/outgoing_run.h"
#include "traversal/search_result.h"

namespace qv {

template <class St>
concept GraphStore =
    requires(const St& store, GraphId id, std::uint32_t u, std::span<const std::uint32_t> nodes,
             SearchStats& stats) {
      typename St::NodeRecord;
      typename St::EdgeRecord;
      { store.resolve_node(id) } -> std::same_as<std::optional<std::uint32_t>>;
      { store.external_node(u) } -> std::same_as<Result<std::optional<GraphId>>>;
      { store.external_edge(u) } -> std::same_as<Result<std::optional<GraphId>>>;
      { store.dense_node_count() } -> std::same_as<std::size_t>;
      { store.outgoing(u) } -> std::same_as<Result<OutgoingRun>>;
      { store.prefetch_edge(u) } -> std::same_as<void>;
      { store.prefetch_edges(u, u) } -> std::same_as<void>;
      { store.adjacency() } -> std::same_as<const Csr&>;
      { store.records_in_slot_order() } -> std::same_as<bool>;
      { store.prefetch_outgoing(nodes) } -> std::same_as<Status>;
      { store.node(u) } -> std::same_as<Result<const typename St::NodeRecord*>>;
      { store.edge(u) } -> std::same_as<Result<const typename St::EdgeRecord*>>;
      { store.add_payload_stats(stats) };
    };

}  // namespace qv
