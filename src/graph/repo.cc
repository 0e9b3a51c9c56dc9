/*
 * Validates Arrow node and edge batches, turns them into a topology and a CSR, and keeps the
 * remaining columns as payloads. `from_tables` refuses repeated topology columns, checks the
 * 'type' column and the id kinds, validates the id data, then hands it to the u64 or string
 * ingestion before the CSR is built. `set_payloads` swaps in new payload tables without touching
 * the topology. Derived data (incoming CSR, degrees, slot order, per-column verdicts) sits in
 * `lazy_` and is computed at most once under `absl::call_once`; `reset_column_checks` must follow
 * every payload change because verdicts are indexed by column position.
 */
#include "graph/repo.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "arrow/schema_check.h"
#include "base/worker_pool.h"
#include "graph/ingest.h"
#include "graph/row_chunks.h"

namespace qv {

namespace {

// Only the three Arrow string layouts count; binary columns are not string ids.
bool is_string_type(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
         id == arrow::Type::STRING_VIEW;
}

}  // namespace

Error too_many_rows(const char* what) {
  return Error("out of range integral type conversion attempted")
      .context(std::string("too many ") + what + "s for u32 internal IDs");
}

// An absent 'type' column passes, and so does a string one. `from_tables` has already refused a
// repeated 'type', so the lookup by name is unambiguous there.
Status validate_type_col(const arrow::RecordBatch& batch, std::string_view table) {
  auto field = batch.schema()->GetFieldByName(std::string("type"));
  if (!field || is_string_type(field->type()->id())) return ok_status();
  return Error("validation failed for " + std::string(table) + " table: 'type' must be a string when present");
}

// Decides the id kind from the column's type alone. Any type other than UInt64 or the three string
// layouts is an error that names the actual type.
Result<IdKind> id_mode(const arrow::RecordBatch& batch, std::string_view column) {
  QV_ASSIGN_OR_RETURN(auto type, validate_field_exists(batch, column));
  if (type->id() == arrow::Type::UINT64) return IdKind::U64;
  if (is_string_type(type->id())) return IdKind::Str;
  return Error("'" + std::string(column) + "' must be UInt64 or string (actual type: " +
               display_type(*type) + ")");
}

// Runs the full Arrow check on the id, src and dest columns in that order and stops at the first
// failure.
Status validate_edge_strings(const arrow::RecordBatch& edges) {
  for (const char* column : {"id", "src", "dest"}) {
    QV_TRY(validate_column_data(edges, column).context("validation failed for edges table"));
  }
  return ok_status();
}

// Only the first field with this name is checked. A missing column passes here, because existence
// is checked elsewhere.
Status validate_column_data(const arrow::RecordBatch& batch, std::string_view name) {
  const auto& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() != name) continue;
    const arrow::Status status = batch.column(i)->ValidateFull();
    if (status.ok()) return ok_status();
    return Error(status.message()).context("invalid Arrow data in column '" + std::string(name) + "'");
  }
  return ok_status();
}

namespace {

// The same data seen as bytes: Utf8 as Binary, LargeUtf8 as LargeBinary, Utf8View as BinaryView.
// Checking it in full checks the offsets (or views) as the string type would, but not UTF-8.
std::shared_ptr<arrow::Array> as_bytes(const std::shared_ptr<arrow::Array>& column) {
  std::shared_ptr<arrow::DataType> type;
  switch (column->type_id()) {
    case arrow::Type::STRING: type = arrow::binary(); break;
    case arrow::Type::LARGE_STRING: type = arrow::large_binary(); break;
    case arrow::Type::STRING_VIEW: type = arrow::binary_view(); break;
    default: return column;
  }
  // `Copy` duplicates only the ArrayData header and shares its buffers, so only this view's type
  // changes, not the caller's column.
  auto data = column->data()->Copy();
  data->type = std::move(type);
  return arrow::MakeArray(std::move(data));
}

// The id maps read the id columns without bounds checks (string offsets above all), and Arrow's
// import and cheap checks let through arrays whose offsets run backwards or past the data. The
// four checks are independent; on large tables they run side by side on the worker pool, which
// keeps their share of an ingestion small. The first failure in column order is reported.
//
// With `layout_only`, the edge columns are checked as bytes, not as UTF-8: an endpoint that names
// a node is byte-equal to a node id, checked here in full, and the string ingestion checks the
// edge ids (or, when it cannot prove every row fine, calls `validate_edge_strings`).
Status validate_id_columns(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges,
                           bool layout_only = false) {
  struct Check {
    const arrow::RecordBatch* table;
    const char* column;
    const char* context;
  };
  const std::array<Check, 4> checks{{{&nodes, "id", "validation failed for nodes table"},
                                     {&edges, "id", "validation failed for edges table"},
                                     {&edges, "src", "validation failed for edges table"},
                                     {&edges, "dest", "validation failed for edges table"}}};
  // Each task writes only its own slot k, so the pool tasks share no result memory.
  std::array<Status, 4> verdicts;
  // Made on this thread: Arrow makes its type singletons on first use, unseen by the sanitizer.
  std::array<std::shared_ptr<arrow::Array>, 4> bytes;
  // Starts at 1 because the node id column is always checked in full. A missing edge column leaves
  // its view null and is skipped in `run`.
  for (std::size_t k = 1; layout_only && k < checks.size(); ++k) {
    if (auto column = checks[k].table->GetColumnByName(checks[k].column)) bytes[k] = as_bytes(column);
  }
  auto run = [&](std::size_t k) {
    if (!layout_only || k == 0) {
      verdicts[k] = validate_column_data(*checks[k].table, checks[k].column);
    } else if (bytes[k] != nullptr && !bytes[k]->ValidateFull().ok()) {
      // This message is never shown. A layout fault triggers the full recheck below, which
      // produces the real message.
      verdicts[k] = Error("invalid layout");  // named below, as the full check names it
    }
    return true;
  };
  // Small tables are checked inline, where dispatching four tasks would cost more than it saves.
  if (std::max(nodes.num_rows(), edges.num_rows()) >= static_cast<std::int64_t>(kMinChunkRows)) {
    run_on_pool(checks.size(), run);
  } else {
    for (std::size_t k = 0; k < checks.size(); ++k) run(k);
  }
  for (std::size_t k = 0; k < checks.size(); ++k) {
    if (verdicts[k].ok()) continue;
    // A layout fault of an edge column: the full checks in column order name the first fault,
    // which may be the UTF-8 of an earlier column.
    if (layout_only && k > 0) return validate_id_columns(nodes, edges);
    return std::move(verdicts[k]).context(checks[k].context);
  }
  return ok_status();
}

// The edge id, src and dest columns must share the node id kind. A UInt64 src with string node ids
// fails here.
Status require_mode(const arrow::RecordBatch& batch, std::string_view column, IdKind expected) {
  QV_ASSIGN_OR_RETURN(IdKind kind, id_mode(batch, column));
  if (kind != expected) {
    return Error("'" + std::string(column) + "' must use the same ID type as nodes.id");
  }
  return ok_status();
}

}  // namespace

// Keeps every other column in its original order. For example, names {"id","src","dest"} on
// columns (id, src, weight, dest) leave only (weight).
Result<std::shared_ptr<arrow::RecordBatch>> strip_topology_columns(
    const arrow::RecordBatch& batch, std::initializer_list<std::string_view> names) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  const auto& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto& field = schema.field(i);
    bool drop = false;
    // Every field matching any listed name is dropped, repeats included.
    for (auto name : names) drop = drop || field->name() == name;
    if (drop) continue;
    fields.push_back(field);
    columns.push_back(batch.column(i));
  }
  // Schema-level metadata is dropped; field metadata stays with each field.
  auto result = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch.num_rows(),
                                         std::move(columns));
  if (!result) return Error("failed to build payload table");
  auto status = result->Validate();
  // A cheap Validate catches a malformed batch here rather than at first use.
  if (!status.ok()) return Error(status.message()).context("failed to build payload table");
  return result;
}

Result<Repo> Repo::from_tables(std::shared_ptr<arrow::RecordBatch> nodes,
                               std::shared_ptr<arrow::RecordBatch> edges) {
  // Repeated topology columns are refused first, so every later lookup by name finds the one
  // column.
  QV_TRY(refuse_repeated_columns(*nodes->schema(), {"id", "type"})
             .context("validation failed for nodes table"));
  QV_TRY(refuse_repeated_columns(*edges->schema(), {"id", "src", "dest", "type"})
             .context("validation failed for edges table"));
  QV_TRY(validate_type_col(*nodes, "nodes"));
  QV_TRY(validate_type_col(*edges, "edges"));
  QV_ASSIGN_OR_RETURN(IdKind kind,
                      id_mode(*nodes, "id").context("validation failed for nodes table"));
  for (const char* column : {"id", "src", "dest"}) {
    QV_TRY(require_mode(*edges, column, kind).context("validation failed for edges table"));
  }
  // String ids get a byte-layout check on the edge columns, and their UTF-8 is left to the string
  // ingestion.
  QV_TRY(validate_id_columns(*nodes, *edges, /*layout_only=*/kind == IdKind::Str));

  QV_ASSIGN_OR_RETURN(Topology topo, kind == IdKind::U64 ? preprocess_u64(*nodes, *edges)
                                                         : preprocess_str(*nodes, *edges));
  const auto node_count = static_cast<std::size_t>(nodes->num_rows());
  const auto edge_count = static_cast<std::size_t>(edges->num_rows());
  // A direct topology points at the input's own endpoint values. Otherwise the ingestion filled
  // u32 endpoint rows, and the callback lets the build free them once it is done with them.
  auto csr_result = topo.direct
                        ? build_csr(node_count, topo.direct_sources, topo.direct_targets)
                        : build_csr(node_count, std::span<const std::uint32_t>(topo.sources, edge_count),
                                    std::span<const std::uint32_t>(topo.targets, edge_count),
                                    [&] { topo.release_endpoints(); });
  // Direct endpoints were never looked up, so a bad endpoint first shows up as a CSR failure. The
  // ordered rerun names the first bad row; if it passes, the CSR error itself is returned.
  if (!csr_result.ok() && topo.direct) {
    // Endpoints read straight from the input are only checked by the adjacency build; the ordered
    // checks name the first offending row.
    auto ordered = preprocess_u64(*nodes, *edges, /*ordered=*/true);
    if (!ordered.ok()) return std::move(ordered).error();
  }
  QV_ASSIGN_OR_RETURN(Csr csr, std::move(csr_result).context("failed to construct CSR"));
  // The endpoint arrays are no longer needed once the CSR exists.
  topo.release_endpoints();

  Repo repo;
  QV_ASSIGN_OR_RETURN(repo.node_payloads_, strip_topology_columns(*nodes, {"id"}));
  QV_ASSIGN_OR_RETURN(repo.edge_payloads_, strip_topology_columns(*edges, {"id", "src", "dest"}));
  repo.identity_ = std::move(topo.identity);
  repo.csr_ = std::move(csr);
  repo.node_count_ = static_cast<std::uint64_t>(nodes->num_rows());
  repo.edge_count_ = static_cast<std::uint64_t>(edges->num_rows());
  // Sizes the per-column check cells to the payload tables just stored.
  repo.reset_column_checks();
  return repo;
}

Status Repo::set_payloads(std::shared_ptr<arrow::RecordBatch> nodes,
                          std::shared_ptr<arrow::RecordBatch> edges) {
  // The topology is not rebuilt, so the new tables must match the stored row counts exactly.
  if (static_cast<std::uint64_t>(nodes->num_rows()) != node_count_) {
    return Error("projected nodes table has " + std::to_string(nodes->num_rows()) +
                 " rows but topology expects " + std::to_string(node_count_));
  }
  if (static_cast<std::uint64_t>(edges->num_rows()) != edge_count_) {
    return Error("projected edges table has " + std::to_string(edges->num_rows()) +
                 " rows but topology expects " + std::to_string(edge_count_));
  }
  QV_ASSIGN_OR_RETURN(auto node_payloads, strip_topology_columns(*nodes, {"id"}));
  QV_ASSIGN_OR_RETURN(auto edge_payloads, strip_topology_columns(*edges, {"id", "src", "dest"}));
  // Assigned only after both strips succeed, so a failure leaves the previous payloads in place.
  node_payloads_ = std::move(node_payloads);
  edge_payloads_ = std::move(edge_payloads);
  lazy_->derived.clear();  // derived from the columns just replaced
  reset_column_checks();
  return ok_status();
}

// Makes one fresh check cell per payload column; a null table gets none.
void Repo::reset_column_checks() {
  auto fill = [](std::vector<std::unique_ptr<ColumnCheck>>& checks, const arrow::RecordBatch* table) {
    checks.clear();
    const int columns = table ? table->num_columns() : 0;
    for (int i = 0; i < columns; ++i) checks.push_back(std::make_unique<ColumnCheck>());
  };
  fill(lazy_->node_checks, node_payloads_.get());
  fill(lazy_->edge_checks, edge_payloads_.get());
}

// Recognizes the stored payload tables by address. Any other table, or a column index past the
// cell list, is validated anew on every call. Otherwise the verdict is cached per column.
Status Repo::validate_payload(const arrow::RecordBatch& table, std::string_view name) const {
  const bool nodes = &table == node_payloads_.get();
  const bool edges = &table == edge_payloads_.get();
  const char* what = nodes ? "nodes table" : edges ? "edges table" : "payload table";
  const auto& schema = *table.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() != name) continue;
    auto check = [&] {
      Status verdict = validate_column_data(table, name);
      if (!verdict.ok()) verdict.context(std::string("validation failed for ") + what);
      return verdict;
    };
    const auto& checks = nodes ? lazy_->node_checks : lazy_->edge_checks;
    if ((!nodes && !edges) || static_cast<std::size_t>(i) >= checks.size()) return check();
    ColumnCheck& cell = *checks[static_cast<std::size_t>(i)];
    // `call_once` makes concurrent callers validate a column only once, and all of them see the
    // same verdict.
    absl::call_once(cell.once, [&] { cell.verdict = check(); });
    return cell.verdict;
  }
  // A column that is not present is not an error here.
  return ok_status();
}

// Maps an external id to its internal row. A kind mismatch, such as a string id on u64 ids, yields
// nullopt. With dense ids and 5 nodes, id 3 maps to 3 and id 7 to nullopt.
std::optional<std::uint32_t> Repo::internal_node(GraphId id) const {
  return std::visit(
      [&](const auto& ident) -> std::optional<std::uint32_t> {
        using T = std::decay_t<decltype(ident)>;
        if constexpr (std::is_same_v<T, DenseIdentity>) {
          if (id.is_u64() && id.as_u64() < ident.node_count) {
            return static_cast<std::uint32_t>(id.as_u64());
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, U64Identity>) {
          if (!id.is_u64()) return std::nullopt;
          return ident.node_index.find(id.as_u64());
        } else {
          if (!id.is_str()) return std::nullopt;
          return ident.node_index.find(id.as_str());
        }
      },
      identity_);
}

// Variant index 0 is treated as dense (the row is the id), 1 as u64 ids and anything else as
// string ids. The bound check keeps the id lists' indexing in range.
std::optional<GraphId> Repo::external_node(std::uint32_t node) const {
  if (node >= node_count_) return std::nullopt;
  switch (identity_.index()) {
    case 0: return GraphId::u64(node);
    case 1: return GraphId::u64(std::get<1>(identity_).node_ids[node]);
    default: return GraphId::str(std::get<2>(identity_).node_ids[node]);
  }
}

std::optional<GraphId> Repo::external_edge(std::uint32_t edge) const {
  if (edge >= edge_count_) return std::nullopt;
  switch (identity_.index()) {
    case 0: return GraphId::u64(edge);
    case 1: return GraphId::u64(std::get<1>(identity_).edge_ids[edge]);
    default: return GraphId::str(std::get<2>(identity_).edge_ids[edge]);
  }
}

// The reverse CSR is built from the outgoing offsets and targets on first use, then shared by
// every later caller.
const IncomingCsr& Repo::incoming() const {
  absl::call_once(lazy_->incoming_once, [&] {
    lazy_->incoming = build_incoming_csr(node_count_, csr_.offsets, csr_.targets);
  });
  return lazy_->incoming;
}

const std::vector<std::uint64_t>& Repo::out_degrees() const {
  absl::call_once(lazy_->out_once, [&] { lazy_->out_degrees = degrees_from_offsets(csr_.offsets); });
  return lazy_->out_degrees;
}

// True when CSR slot i holds edge i for every slot; an empty graph counts as true.
bool Repo::edges_in_slot_order() const {
  absl::call_once(lazy_->slot_order_once, [&] {
    const U32Vector& ids = csr_.edge_ids;
    std::size_t slot = 0;
    while (slot < ids.size() && ids[slot] == slot) ++slot;
    lazy_->edges_in_slot_order = slot == ids.size();
  });
  return lazy_->edges_in_slot_order;
}

// May build the incoming CSR first, through `incoming()`.
const std::vector<std::uint64_t>& Repo::in_degrees() const {
  absl::call_once(lazy_->in_once,
                  [&] { lazy_->in_degrees = degrees_from_offsets(incoming().offsets); });
  return lazy_->in_degrees;
}

// Combines the outgoing and incoming offsets, so the first call may also build the incoming CSR.
const std::vector<std::uint64_t>& Repo::degrees() const {
  absl::call_once(lazy_->total_once, [&] {
    lazy_->degrees = compute_degrees(csr_.offsets, incoming().offsets);
  });
  return lazy_->degrees;
}

}  // namespace qv
