// A graph store that decodes records on demand from a graph's node and edge Parquet files.
//
// The topology (ids and adjacency) comes from the graph; node and edge records are read only for
// the nodes and edges a search reaches. Reads are batched: `prefetch_outgoing` reads, with one
// `read_selected` call per kind, the records of the nodes about to be expanded, of their outgoing
// edges and of those edges' targets, touching only the row groups holding them. Every record is
// read at most once in the store's life: it stays in its cell until the store is dropped.
//
// A kind whose field list is empty (a kernel without node records, say) never touches its file's
// data: its records are decoded from a batch without columns, and still counted as materialised.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/graph.h"
#include "traversal/native/graph_store.h"
#include "traversal/native/once_cells.h"
#include "traversal/native/outgoing_run.h"
#include "traversal/native/owner_handle.h"
#include "traversal/native/store_errors.h"
#include "traversal/search_result.h"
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
  // returned unchanged. No record is read yet.
  static Result<ParquetGraphStore> from_owner(OwnerHandle<Graph> graph, ParquetPaths paths,
                                              std::vector<PayloadField> node_fields,
                                              std::vector<PayloadField> edge_fields) {
    const std::size_t node_count = graph->repo().node_count();
    const std::size_t edge_count = graph->repo().edge_count();
    QV_ASSIGN_OR_RETURN(ParquetPayloadFile node_file, ParquetPayloadFile::open(paths.nodes));
    QV_ASSIGN_OR_RETURN(ParquetPayloadFile edge_file, ParquetPayloadFile::open(paths.edges));
    return ParquetGraphStore(std::move(graph), std::move(node_file), std::move(edge_file),
                             std::move(node_fields), std::move(edge_fields), node_count,
                             edge_count);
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
  std::size_t dense_node_count() const { return node_cells_.size(); }

  Result<OutgoingRun> outgoing(std::uint32_t node) const {
    return outgoing_run(graph_->repo().csr(), node);
  }
  const Csr& adjacency() const { return graph_->repo().csr(); }
  // Records are materialised by `prefetch_outgoing` in batches; nothing to do per edge.
  void prefetch_edge(std::uint32_t) const {}
  void prefetch_edges(std::uint32_t, std::uint32_t) const {}
  bool records_in_slot_order() const { return false; }

  // Materialises the records of `nodes`, of their outgoing edges and of those edges' targets:
  // nodes first, then edges, each kind with at most one read.
  Status prefetch_outgoing(std::span<const std::uint32_t> nodes) const {
    const bool want_nodes = !node_fields_.empty();
    const bool want_edges = !edge_fields_.empty();
    std::vector<std::uint32_t> node_rows;
    std::vector<std::uint32_t> edge_rows;
    for (std::uint32_t node : nodes) {
      if (want_nodes) node_rows.push_back(node);
      QV_ASSIGN_OR_RETURN(OutgoingRun out, outgoing(node));
      for (const OutgoingEdge e : out) {
        if (want_edges) edge_rows.push_back(e.edge);
        if (want_nodes) node_rows.push_back(e.target);
      }
    }
    QV_TRY(materialize(RecordKind::Node, node_file_, node_fields_, node_cells_, *node_count_,
                       std::move(node_rows)));
    return materialize(RecordKind::Edge, edge_file_, edge_fields_, edge_cells_, *edge_count_,
                       std::move(edge_rows));
  }

  Result<const N*> node(std::uint32_t node) const {
    return record(RecordKind::Node, node_file_, node_fields_, node_cells_, *node_count_, node);
  }
  Result<const E*> edge(std::uint32_t edge) const {
    return record(RecordKind::Edge, edge_file_, edge_fields_, edge_cells_, *edge_count_, edge);
  }

  // Materialised record counts and the read counters of both files.
  void add_payload_stats(SearchStats& stats) const {
    stats.materialized_node_payloads += node_count_->load(std::memory_order_relaxed);
    stats.materialized_edge_payloads += edge_count_->load(std::memory_order_relaxed);
    add_payload_file_stats(node_file_, edge_file_, stats);
  }

  const Graph& graph() const { return *graph_; }
  const ParquetPayloadFile& node_file() const { return node_file_; }
  const ParquetPayloadFile& edge_file() const { return edge_file_; }

 private:
  ParquetGraphStore(OwnerHandle<Graph> graph, ParquetPayloadFile node_file,
                    ParquetPayloadFile edge_file, std::vector<PayloadField> node_fields,
                    std::vector<PayloadField> edge_fields, std::size_t node_count,
                    std::size_t edge_count)
      : graph_(std::move(graph)),
        node_file_(std::move(node_file)),
        edge_file_(std::move(edge_file)),
        node_fields_(std::move(node_fields)),
        edge_fields_(std::move(edge_fields)),
        node_cells_(node_count),
        edge_cells_(edge_count),
        node_count_(std::make_unique<std::atomic<std::uint64_t>>(0)),
        edge_count_(std::make_unique<std::atomic<std::uint64_t>>(0)) {}

  // Reads the records of the candidate rows whose cells are still empty (one read for all of
  // them) and fills their cells. A failed read or decoding changes no cell.
  template <class R>
  static Status materialize(RecordKind kind, const ParquetPayloadFile& file,
                            const std::vector<PayloadField>& fields, const OnceCells<R>& cells,
                            std::atomic<std::uint64_t>& filled_count,
                            std::vector<std::uint32_t> candidates) {
    std::vector<std::uint64_t> rows;
    rows.reserve(candidates.size());
    for (std::uint32_t row : candidates) {
      if (row >= cells.size()) return row_out_of_range(kind, row);
      if (cells.get(row) == nullptr) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.empty()) return ok_status();
    QV_ASSIGN_OR_RETURN(auto records, read_many<R>(file, fields, std::move(rows)));
    std::uint64_t filled = 0;
    for (auto& [row, record] : records) {
      if (cells.fill(row, std::move(record))) ++filled;
    }
    filled_count.fetch_add(filled, std::memory_order_relaxed);
    return ok_status();
  }

  template <class R>
  static Result<const R*> record(RecordKind kind, const ParquetPayloadFile& file,
                                 const std::vector<PayloadField>& fields,
                                 const OnceCells<R>& cells,
                                 std::atomic<std::uint64_t>& filled_count, std::uint32_t row) {
    if (row >= cells.size()) return row_out_of_range(kind, row);
    if (const R* found = cells.get(row)) return found;
    QV_TRY(materialize(kind, file, fields, cells, filled_count, std::vector<std::uint32_t>{row}));
    if (const R* found = cells.get(row)) return found;
    return row_not_materialized(kind, row);
  }

  OwnerHandle<Graph> graph_;
  ParquetPayloadFile node_file_;
  ParquetPayloadFile edge_file_;
  std::vector<PayloadField> node_fields_;
  std::vector<PayloadField> edge_fields_;
  OnceCells<N> node_cells_;
  OnceCells<E> edge_cells_;
  // Cells filled by this store; boxed so that the store stays movable.
  std::unique_ptr<std::atomic<std::uint64_t>> node_count_;
  std::unique_ptr<std::atomic<std::uint64_t>> edge_count_;
};

}  // namespace qv
