#include "dsl/bind.h"

#include <algorithm>

namespace qv {

namespace {

// A stand-in for an absent payload table: no columns, so every name is missing.
const arrow::RecordBatch& or_empty(const std::shared_ptr<arrow::RecordBatch>& table) {
  static const std::shared_ptr<arrow::RecordBatch> kEmpty =
      arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), 0, arrow::ArrayVector{});
  return table ? *table : *kEmpty;
}

}  // namespace

ColumnBinder::ColumnBinder(std::shared_ptr<arrow::RecordBatch> node_payloads,
                           std::shared_ptr<arrow::RecordBatch> edge_payloads,
                           std::span<const std::string> state_names)
    : node_payloads_(std::move(node_payloads)),
      edge_payloads_(std::move(edge_payloads)),
      state_names_(state_names) {}

ColumnBinder::ColumnBinder(const Graph& graph, std::span<const std::string> state_names)
    : ColumnBinder(graph.repo().node_payloads(), graph.repo().edge_payloads(), state_names) {
  repo_ = &graph.repo();
}

Result<ColumnReader> ColumnBinder::payload_reader(const std::shared_ptr<arrow::RecordBatch>& table,
                                                  const std::string& name) const {
  const arrow::RecordBatch& columns = or_empty(table);
  if (repo_ != nullptr) QV_TRY(repo_->validate_payload(columns, name));
  return ColumnReader::bind(columns, name);
}

Result<BoundColumn> ColumnBinder::operator()(const ColumnRef& column) const {
  using K = ColumnRef::Kind;
  switch (column.kind) {
    case K::SrcId: return BoundColumn::src_id();
    case K::DestId: return BoundColumn::dest_id();
    case K::EdgeId: return BoundColumn::edge_id();
    // The field "id" of a node scope always means the node's external id: a node payload column
    // named "id" cannot exist (ingestion takes it as the id column).
    case K::Src: {
      if (column.name == "id") return BoundColumn::src_id();
      QV_ASSIGN_OR_RETURN(ColumnReader reader, payload_reader(node_payloads_, column.name));
      return BoundColumn::src(std::move(reader));
    }
    case K::Dest: {
      if (column.name == "id") return BoundColumn::dest_id();
      QV_ASSIGN_OR_RETURN(ColumnReader reader, payload_reader(node_payloads_, column.name));
      return BoundColumn::dest(std::move(reader));
    }
    case K::Edge: {
      if (column.name == "id") return BoundColumn::edge_id();
      if (column.name == "src") return BoundColumn::src_id();
      if (column.name == "dest") return BoundColumn::dest_id();
      QV_ASSIGN_OR_RETURN(ColumnReader reader, payload_reader(edge_payloads_, column.name));
      return BoundColumn::edge(std::move(reader));
    }
    case K::State: {
      // A state variable the kernel does not carry reads as Null rather than failing: kernels
      // may mention variables that only some callers initialise.
      if (auto slot = find_state_slot(state_names_, column.name)) return BoundColumn::state(*slot);
      return BoundColumn::missing_state();
    }
  }
  return Error("unknown column reference");
}

Result<Expr<BoundColumn>> bind_expr(const Expr<ColumnRef>& expr, const ColumnBinder& binder) {
  return expr.try_map_column(binder);
}

std::optional<std::uint32_t> find_state_slot(std::span<const std::string> names, std::string_view name) {
  // std::string_view orders bytes as unsigned, the same byte-wise order the names are sorted in.
  auto it = std::lower_bound(names.begin(), names.end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == names.end() || *it != name) return std::nullopt;
  return static_cast<std::uint32_t>(it - names.begin());
}

}  // namespace qv
