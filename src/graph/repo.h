// The graph repository: id maps, outgoing adjacency, payload tables, and the lazily derived
// incoming adjacency and degree lists.
//
// Internal node id i is row i of the node table, internal edge id k row k of the edge table.
// Identity variants: Dense (u64 ids equal to the rows, no map at all), U64 (flat index from id to
// row plus the id lists), Str (the same over strings, read in place in the Arrow id columns, which
// the repository keeps alive: ids are stored once, by Arrow, and never copied).
#pragma once

#include <absl/base/call_once.h>
#include <absl/container/flat_hash_map.h>
#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "graph/big_vector.h"
#include "graph/csr.h"
#include "graph/derived_cache.h"
#include "graph/graph_id.h"
#include "graph/str_index.h"
#include "graph/u64_table.h"

namespace qv {

struct DenseIdentity {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
};

struct U64Identity {
  U64Index node_index;
  std::vector<std::uint64_t, BigAllocator<std::uint64_t>> node_ids;
  std::vector<std::uint64_t, BigAllocator<std::uint64_t>> edge_ids;
};

struct StrIdentity {
  StrIndex node_index;
  StrIds node_ids;  // read in place in the node table's id column
  StrIds edge_ids;  // and in the edge table's
  // The Arrow id columns, for those who hand out views into them beyond the repository's life.
  std::vector<std::shared_ptr<arrow::Array>> owners;
};

using Identity = std::variant<DenseIdentity, U64Identity, StrIdentity>;

// Translation between external and internal ids.
class GraphRepo {
 public:
  virtual ~GraphRepo() = default;
  virtual std::optional<std::uint32_t> internal_node(GraphId id) const = 0;
  virtual std::optional<GraphId> external_node(std::uint32_t node) const = 0;
  virtual std::optional<GraphId> external_edge(std::uint32_t edge) const = 0;
};

class Repo final : public GraphRepo {
 public:
  // Validates both tables, maps ids to rows, builds the adjacency and keeps the other columns
  // as payload tables. Fails with the first problem found; nothing is kept on failure.
  static Result<Repo> from_tables(std::shared_ptr<arrow::RecordBatch> nodes,
                                  std::shared_ptr<arrow::RecordBatch> edges);

  Repo(Repo&&) noexcept = default;
  Repo& operator=(Repo&&) noexcept = default;

  // Replaces both payload tables (rows in internal id order). Needs exclusive access.
  Status set_payloads(std::shared_ptr<arrow::RecordBatch> nodes,
                      std::shared_ptr<arrow::RecordBatch> edges);

  std::optional<std::uint32_t> internal_node(GraphId id) const override;
  std::optional<GraphId> external_node(std::uint32_t node) const override;
  std::optional<GraphId> external_edge(std::uint32_t edge) const override;

  IdKind id_kind() const { return identity_.index() == 2 ? IdKind::Str : IdKind::U64; }
  const Identity& identity() const { return identity_; }
  const Csr& csr() const { return csr_; }
  const std::shared_ptr<arrow::RecordBatch>& node_payloads() const { return node_payloads_; }
  const std::shared_ptr<arrow::RecordBatch>& edge_payloads() const { return edge_payloads_; }
  std::uint64_t node_count() const { return node_count_; }
  std::uint64_t edge_count() const { return edge_count_; }

  // Built on first use; concurrent first callers build once and share the result.
  const IncomingCsr& incoming() const;
  const std::vector<std::uint64_t>& out_degrees() const;
  const std::vector<std::uint64_t>& in_degrees() const;
  const std::vector<std::uint64_t>& degrees() const;
  // Whether every edge's internal id is its adjacency slot (the edge table is sorted by source,
  // as edge files usually are): a node's edges then have consecutive ids, and data kept per edge
  // id is read in slot order. Worked out on first use, like the above.
  bool edges_in_slot_order() const;

  // Checks the payload column `name` of `table` (node_payloads() or edge_payloads()) in full
  // once per column: offsets, string bytes and child arrays. Tables from outside may carry
  // buffers that pass Arrow's cheap checks but would send the unchecked reads of searches out of
  // bounds. The verdict is kept, so later searches pay nothing; a column of another table is
  // checked every time, and a missing name passes (binding reports it).
  Status validate_payload(const arrow::RecordBatch& table, std::string_view name) const;

  // What searches derive from the payload columns and share; emptied by set_payloads.
  DerivedCache& derived_cache() const { return lazy_->derived; }

 private:
  struct ColumnCheck {
    absl::once_flag once;
    Status verdict;
  };
  struct Lazy {
    absl::once_flag incoming_once, out_once, in_once, total_once, slot_order_once;
    // One per column of each payload table; replaced with the tables.
    std::vector<std::unique_ptr<ColumnCheck>> node_checks, edge_checks;
    IncomingCsr incoming;
    bool edges_in_slot_order = false;
    std::vector<std::uint64_t> out_degrees, in_degrees, degrees;
    DerivedCache derived;
  };

  Repo() : lazy_(std::make_unique<Lazy>()) {}
  void reset_column_checks();

  Identity identity_;
  Csr csr_;
  std::shared_ptr<arrow::RecordBatch> node_payloads_;
  std::shared_ptr<arrow::RecordBatch> edge_payloads_;
  std::uint64_t node_count_ = 0;
  std::uint64_t edge_count_ = 0;
  std::unique_ptr<Lazy> lazy_;
};

// Column operations of the ingestion, exposed for reuse and tests.
// Arrow's full check of column `name` of `batch` (which must exist): offsets, string bytes and
// child arrays. Fails with "invalid Arrow data in column '<name>': <Arrow's message>".
Status validate_column_data(const arrow::RecordBatch& batch, std::string_view name);
Status validate_type_col(const arrow::RecordBatch& batch, std::string_view table);
Result<IdKind> id_mode(const arrow::RecordBatch& batch, std::string_view column);
// The batch without the named columns; the row count is kept even when no column is left.
Result<std::shared_ptr<arrow::RecordBatch>> strip_topology_columns(
    const arrow::RecordBatch& batch, std::initializer_list<std::string_view> names);

}  // namespace qv
