/*
 * Builds a Graph from the batches read from a node file and an edge file, optionally turning
 * integer id columns into UInt64 first. Both loaders read the batches (every column, or only ids
 * and endpoints), then hand them to graph_of. With NonNegativeIntegers, graph_of passes node "id"
 * and edge "id", "src" and "dest" through widen_integer_ids, which dispatches on each column's
 * Arrow type to as_uint64. The batches then go to Repo::from_tables, and a negative id stops the
 * load with its table, column and row.
 */
#include "traversal/typed/parquet_graph.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/visit_type_inline.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "arrow/arrow_status.h"

namespace qv {
namespace {

// `values` (integers of type T) as UInt64, or the first negative one refused with its row.
template <class T>
Result<std::shared_ptr<arrow::Array>> as_uint64(const arrow::Array& values, std::string_view table,
                                                std::string_view column) {
  using Array = typename arrow::TypeTraits<T>::ArrayType;
  const auto& typed = static_cast<const Array&>(values);
  for (std::int64_t row = 0; row < typed.length(); ++row) {
    // Unsigned types skip this check at compile time; null slots are never checked. For example,
    // an Int32 column [3, null, -1] is refused at row 2.
    if constexpr (std::is_signed_v<typename T::c_type>) {
      if (typed.IsValid(row) && typed.Value(row) < 0) {
        return Error(std::string(table) + " file: column '" + std::string(column) +
                     "' holds the negative id " + std::to_string(typed.Value(row)) + " in row " +
                     std::to_string(row) + "; ids must be non-negative");
      }
    }
  }
  const std::shared_ptr<arrow::ArrayData>& data = values.data();
  // Only the type changes here: length, offset, null count and buffers are reused as they are.
  if constexpr (std::is_same_v<T, arrow::Int64Type>) {
    // A non-negative Int64 has the bits of the same UInt64: the buffers are shared.
    return arrow::MakeArray(arrow::ArrayData::Make(arrow::uint64(), data->length, data->buffers,
                                                   data->null_count, data->offset));
  } else {
    // Every other width gets a fresh 8-byte-per-row buffer, filled value by value; a UInt8 200
    // becomes 200.
    QV_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> out,
                              arrow::AllocateBuffer(typed.length() * sizeof(std::uint64_t)));
    auto* wide = reinterpret_cast<std::uint64_t*>(out->mutable_data());
    for (std::int64_t row = 0; row < typed.length(); ++row) {
      // A null slot is written as 0 rather than left unset; the validity bitmap still marks it
      // null.
      wide[row] = typed.IsValid(row) ? static_cast<std::uint64_t>(typed.Value(row)) : 0;
    }
    std::shared_ptr<arrow::Buffer> validity;
    // The bitmap is copied starting at the source offset, so the new array starts at offset 0.
    // Without nulls, no bitmap is built.
    if (data->null_count != 0 && data->buffers[0]) {
      QV_ARROW_ASSIGN_OR_RETURN(validity, arrow::internal::CopyBitmap(arrow::default_memory_pool(),
                                                                      data->buffers[0]->data(),
                                                                      data->offset, data->length));
    }
    return arrow::MakeArray(arrow::ArrayData::Make(arrow::uint64(), data->length,
                                                   {validity, out}, data->null_count, 0));
  }
}

// The integer id columns of `batch` among `names` that are not UInt64, read as UInt64. Anything
// else (strings, other types, a missing or repeated column) is left for the graph to judge.
Result<BatchPtr> widen_integer_ids(BatchPtr batch, std::string_view table,
                                   std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // Arrow returns -1 both for a missing name and for a name held by several fields, so either is
    // skipped here.
    const int index = batch->schema()->GetFieldIndex(std::string(name));
    if (index < 0) continue;
    const std::shared_ptr<arrow::Array> column = batch->column(index);
    // Every integer type but UInt64 is widened; a null array stands for a column left as it is.
    auto widen = [&](const auto& type) -> Result<std::shared_ptr<arrow::Array>> {
      using T = std::decay_t<decltype(type)>;
      if constexpr (arrow::is_integer_type<T>::value && !std::is_same_v<T, arrow::UInt64Type>) {
        return as_uint64<T>(*column, table, name);
      } else {
        return std::shared_ptr<arrow::Array>();
      }
    };
    // VisitType calls `widen` with the column's concrete type class, choosing the branch at
    // compile time.
    QV_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> wide, arrow::VisitType(*column->type(), widen));
    if (wide == nullptr) continue;
    // SetColumn yields a new batch; the field keeps its nullability and only its type becomes
    // UInt64.
    QV_ARROW_ASSIGN_OR_RETURN(
        batch, batch->SetColumn(index, arrow::field(std::string(name), arrow::uint64(),
                                                    batch->schema()->field(index)->nullable()),
                                wide));
  }
  return batch;
}

Result<Graph> graph_of(GraphBatches batches, FileIds ids) {
  // With AsStored, the batches reach the repo untouched, and it judges the id types itself.
  if (ids == FileIds::NonNegativeIntegers) {
    QV_ASSIGN_OR_RETURN(batches.nodes, widen_integer_ids(std::move(batches.nodes), "nodes", {"id"}));
    QV_ASSIGN_OR_RETURN(batches.edges,
                        widen_integer_ids(std::move(batches.edges), "edges", {"id", "src", "dest"}));
  }
  QV_ASSIGN_OR_RETURN(Repo repo,
                      Repo::from_tables(std::move(batches.nodes), std::move(batches.edges)));
  return Graph(std::move(repo));
}

}  // namespace

Result<Graph> graph_from_parquet(const ParquetPaths& paths, FileIds ids) {
  QV_ASSIGN_OR_RETURN(GraphBatches batches, read_parquet_tables(paths));
  return graph_of(std::move(batches), ids);
}

Result<Graph> graph_from_parquet_topology(const ParquetPaths& paths, FileIds ids) {
  QV_ASSIGN_OR_RETURN(GraphBatches batches, read_parquet_topology(paths));
  return graph_of(std::move(batches), ids);
}

}  // namespace qv
