// Binding: column references of a parsed tree become ids, typed payload column readers and state
// slots of one graph and one kernel. Every name is resolved here, once per search, so that
// evaluation reads cells by row through prepared readers and never looks a name up.
#pragma once

#include <arrow/record_batch.h>

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "dsl/expr.h"
#include "graph/graph.h"

namespace qv {

// The column mapping used when a kernel is bound to a graph.
//   src.id / dest.id / edge.id, and edge.src / edge.dest -> the id columns;
//   src.x / dest.x -> a reader over the node payload table, edge.x over the edge payload table;
//   state.x -> the slot of x among `state_names` (sorted byte-wise), or MissingState.
class ColumnBinder {
 public:
  // The payload tables may be null (read as tables without columns). `state_names` must be sorted
  // byte-wise and outlive the binder.
  ColumnBinder(std::shared_ptr<arrow::RecordBatch> node_payloads,
               std::shared_ptr<arrow::RecordBatch> edge_payloads,
               std::span<const std::string> state_names);
  // Payload columns of a graph are also checked in full the first time any search binds them
  // (Repo::validate_payload); a column that fails is a binding error.
  ColumnBinder(const Graph& graph, std::span<const std::string> state_names);

  Result<BoundColumn> operator()(const ColumnRef& column) const;

 private:
  Result<ColumnReader> payload_reader(const std::shared_ptr<arrow::RecordBatch>& table,
                                      const std::string& name) const;

  std::shared_ptr<arrow::RecordBatch> node_payloads_;
  std::shared_ptr<arrow::RecordBatch> edge_payloads_;
  std::span<const std::string> state_names_;
  const Repo* repo_ = nullptr;  // set when binding to a graph
};

// The bound form of `expr`: the first binding error is returned and no tree is built.
Result<Expr<BoundColumn>> bind_expr(const Expr<ColumnRef>& expr, const ColumnBinder& binder);

// The index of `name` in the byte-wise sorted `names`, by binary search.
std::optional<std::uint32_t> find_state_slot(std::span<const std::string> names, std::string_view name);

}  // namespace qv
