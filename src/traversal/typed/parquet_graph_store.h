// A graph store that decodes records on demand from a graph's node and edge Parquet files.
//
// The topology (ids and adjacency) comes from the graph; node and edge records are decoded a
// whole row group at a time, only for the row groups holding the nodes and edges a search
// reaches, and kept in the graph's derived cache for every later search and stream of the graph
// (`LazyRecords`). Reads are batched: `prefetch_outgoing` makes available, with at most one read
// per kind, the records of the nodes about to be expanded, of their outgoing edges and of those
// edges' targets.
//
// A kind whose field list is empty (a kernel without node records, say) never touches its file's
// data: its records are decoded from a batch without columns, and still counted as materialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/graph.h"
#include "traversal/native/graph_store.h"
#include "traversal/native/outgoing_run.h"
#include "traversal/native/owner_handle.h"
#include "traversal/native/store_errors.h"
#include "traversal/search_result.h"
#include "traversal/typed/lazy_records.h"
#include "traversal/typed/parquet_files.h"
#include "traversal/typed/parquet_payload_file.h"
#include "traversal/typed/payload_batch.h"
#include "traversal/typed/record_decoding.h"

namespace qv {

// Adds the four read counters of both payload files to `stats`.
void add_payload_file_stats(const ParquetPayloadFile& nodes, const ParquetPayloadFile& edges,
                            SearchStats& stats);

template <DecodableRecord N, DecodableRecord E>
class ParquetGraphStore {
 public:
  using NodeRecord = N;
  using EdgeRecord = E;

  // Opens the node file, then the edge file; their errors ("failed to open <path>", ...) are
  // returned unchanged, and so is a stamp in `paths` that the file no longer has. No record is
  // read yet.
  static Result<ParquetGraphStore> from_owner(OwnerHandle<Graph> graph, ParquetPaths paths,
                                              std::vector<PayloadField> node_fields,
                                              std::vector<PayloadField> edge_fields) {
    const std::size_t node_count = graph->repo().node_count();
    const std::size_t edge_count = graph->repo().edge_count();
    DerivedCache& cache = graph->repo().derived_cache();
    QV_ASSIGN_OR_RETURN(ParquetPayloadFile node_file,
                        ParquetPayloadFile::open(paths.nodes, paths.nodes_stamp));
    QV_ASSIGN_OR_RETURN(ParquetPayloadFile edge_file,
                        ParquetPayloadFile::open(paths.edges, paths.edges_stamp));
    return ParquetGraphStore(
        std::move(graph),
        LazyRecords<N>(RecordKind::Node, std::move(node_file), std::move(node_fields), cache,
                       node_count),
        LazyRecords<E>(RecordKind::Edge, std::move(edge_file), std::move(edge_fields), cache,
                       edge_count));
  }

  ParquetGraphStore(ParquetGraphStore&&) noexcept = default;
  ParquetGraphStore& operator=(ParquetGraphStore&&) noexcept = default;

  std::optional<std::uint32_t> resolve_node(GraphId id) const {
    return graph_->repo().internal_node(id);
  }
  Result<std::optional<GraphId>> external_node(std::uint32_t node) const {
    return graph_->repo().external_node(node);
  }
  Result<std::optional<GraphId>> external_edge(std::uint32_t edge) const {
    return graph_->repo().external_edge(edge);
  }
  std::size_t dense_node_count() const { return nodes_.size(); }

  Result<OutgoingRun> outgoing(std::uint32_t node) const {
    return outgoing_run(graph_->repo().csr(), node);
  }
  const Csr& adjacency() const { return graph_->repo().csr(); }
  // Records are made available by `prefetch_outgoing` in batches; per edge, the engine's cache
  // hints only ask the processor for records already decoded.
  [[gnu::always_inline]] void prefetch_edge(std::uint32_t edge) const {
    edges_.prefetch_record(edge);
  }
  // The records of edges [first, last), which lie in slot order (within a row group, in row
  // order): the first and the last one's lines.
  [[gnu::always_inline]] void prefetch_edges(std::uint32_t first, std::uint32_t last) const {
    if (first >= last) return;
    edges_.prefetch_record(first);
    if (last - 1 != first) edges_.prefetch_record(last - 1);
  }
  // An edge file sorted by source makes edge ids the adjacency slots, as in memory.
  bool records_in_slot_order() const { return slot_order_; }

  // Makes available the records of `nodes`, of their outgoing edges and of those edges' targets:
  // nodes first, then edges, each kind with at most one read. Records returned earlier may be let
  // go here (see LazyRecords).
  Status prefetch_outgoing(std::span<const std::uint32_t> nodes) const {
    // Called once per expanded node: the lists are the thread's, kept from call to call.
    thread_local std::vector<std::uint32_t> node_rows;
    thread_local std::vector<std::uint32_t> edge_rows;
    node_rows.clear();
    edge_rows.clear();
    // Without node fields the search asks for node records only on its result paths; a kind
    // without fields is not collected at all.
    const bool want_nodes = !nodes_fields_empty_;
    const bool want_edges = !edges_fields_empty_;
    for (std::uint32_t node : nodes) {
      if (want_nodes) node_rows.push_back(node);
      QV_ASSIGN_OR_RETURN(OutgoingRun out, outgoing(node));
      for (const OutgoingEdge e : out) {
        if (want_edges) edge_rows.push_back(e.edge);
        if (want_nodes) node_rows.push_back(e.target);
      }
    }
    QV_TRY(nodes_.prefetch(node_rows));
    return edges_.prefetch(edge_rows);
  }

  Result<const N*> node(std::uint32_t node) const { return nodes_.get(node); }
  Result<const E*> edge(std::uint32_t edge) const { return edges_.get(edge); }

  // Materialised record counts and the read counters of both files.
  void add_payload_stats(SearchStats& stats) const {
    stats.materialized_node_payloads += nodes_.materialized();
    stats.materialized_edge_payloads += edges_.materialized();
    add_payload_file_stats(nodes_.file(), edges_.file(), stats);
  }

  const Graph& graph() const { return *graph_; }
  const ParquetPayloadFile& node_file() const { return nodes_.file(); }
  const ParquetPayloadFile& edge_file() const { return edges_.file(); }

 private:
  ParquetGraphStore(OwnerHandle<Graph> graph, LazyRecords<N> nodes, LazyRecords<E> edges)
      : graph_(std::move(graph)),
        nodes_(std::move(nodes)),
        edges_(std::move(edges)),
        nodes_fields_empty_(nodes_.fields_empty()),
        edges_fields_empty_(edges_.fields_empty()),
        slot_order_(graph_->repo().edges_in_slot_order()) {}

  OwnerHandle<Graph> graph_;
  LazyRecords<N> nodes_;
  LazyRecords<E> edges_;
  bool nodes_fields_empty_;
  bool edges_fields_empty_;
  bool slot_order_;  // the graph's edge ids are its adjacency slots
};

}  // namespace qv
