// Typed readers over Arrow payload columns, and the conversion of Arrow cells into Values.
//
// A `ColumnReader` is chosen once, when an expression is bound to a graph: the column's Arrow type
// picks one of seventeen reader kinds, and reading a cell is then one switch on that kind over
// raw buffers (no per-cell virtual call, no Arrow Scalar, no allocation for numbers).
// `array_row_to_value` is the slower general conversion for arrays without a prepared reader
// (elements of list cells, fields of struct cells, rows of IPC list literals).
#pragma once

#include <absl/container/flat_hash_map.h>
#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dsl/raw_column.h"
#include "dsl/value.h"

namespace qv {

enum class ScalarOp : std::uint8_t;  // defined in dsl/expr.h
class Repo;                          // graph/repo.h

class ColumnReader {
 public:
  ColumnReader() = default;  // reads nothing; only a placeholder for unbound slots

  // The reader of column `name` of `table`. Fails with "column \"x\" is missing",
  // "unsupported DSL column type for \"x\": <Arrow type>" or
  // "column \"x\" does not match its Arrow type".
  static Result<ColumnReader> bind(const arrow::RecordBatch& table, std::string_view name);
  // The same over one array; `name` is only used in messages.
  static Result<ColumnReader> from_array(std::shared_ptr<arrow::Array> array, std::string_view name);

  ReaderKind kind() const { return kind_; }
  // The column's buffers, for readers that dispatch on the kind once rather than per cell.
  RawColumn raw() const { return RawColumn{kind_, validity_, values_, data_, offset_}; }
  const std::shared_ptr<arrow::Array>& array() const { return array_; }
  // Kinds Int8 to Float64.
  bool is_numeric() const { return kind_ >= ReaderKind::Int8 && kind_ <= ReaderKind::Float64; }
  bool is_null(std::int64_t row) const {
    return validity_ != nullptr && !((validity_[(offset_ + row) >> 3] >> ((offset_ + row) & 7)) & 1);
  }

  // The cell at `row` as a Value (Null for a null cell). Errors come only from the conversion of
  // nested list and struct cells. `row` must be within the column.
  Result<Value> value(std::int64_t row) const;

  // Compares the cell at `row` with `literal` under the comparison `op` (Eq to GtEq) without
  // building the cell's Value; `swapped` means the literal stands on the left. Gives Bool or Null,
  // the error "cannot compare values", or nullopt when this reader cannot answer (List, LargeList
  // and Struct), in which case the caller compares the general way. Every answer equals the
  // general comparison of the same operands.
  std::optional<Result<Value>> eval_scalar_literal(std::int64_t row, ScalarOp op,
                                                   const Value& literal, bool swapped) const;

  // The bytes of the non-null cell at `row` of a Utf8, LargeUtf8 or Utf8View column; valid while
  // the column lives.
  std::string_view string_at(std::int64_t row) const;

 private:
  double number_at(std::int64_t row) const;

  ReaderKind kind_ = ReaderKind::Boolean;
  std::shared_ptr<arrow::Array> array_;
  // Raw buffers of `array_`, fetched once at binding. `validity_` is null when the column has no
  // nulls; `values_` points at the first value of the array (its offset already applied) except
  // for Boolean, whose bits are addressed with `offset_`.
  const std::uint8_t* validity_ = nullptr;
  const std::uint8_t* values_ = nullptr;
  const std::uint8_t* data_ = nullptr;  // string bytes of Utf8 and LargeUtf8
  std::int64_t offset_ = 0;
};

// Any array's cell at `row` as a Value: the seventeen supported array classes in the order of
// ReaderKind; a null cell is Null; any other class fails with
// "unsupported list/struct value type: <Arrow type>" (also for a null cell of such a class).
Result<Value> array_row_to_value(const arrow::Array& array, std::int64_t row);
// Every row of `array`, in order.
Result<ValueList> array_to_values(const arrow::Array& array);
// One row of a struct array: (field name, value) pairs in the type's field order.
Result<Value> struct_row_to_value(const arrow::StructArray& array, std::int64_t row);

// Column name -> reader, behind a single-threaded borrow guard (many readers or one writer at a
// time; overlapping a writer with anything is an internal invariant failure).
class ReaderMap {
 public:
  std::size_t size() const { return map_.size(); }

 private:
  friend class PayloadCache;
  absl::flat_hash_map<std::string, ColumnReader> map_;  // absl hashing is randomly seeded
  int borrows_ = 0;                                     // > 0 shared, -1 exclusive
};

// The per-search cache of payload column readers used by native kernels, which read edge payload
// columns by name at every edge. One cache belongs to one cursor or one parallel work chunk and is
// never shared between threads.
class PayloadCache {
 public:
  PayloadCache() = default;  // both maps empty

  ReaderMap& nodes() { return nodes_; }
  ReaderMap& edges() { return edges_; }

  // The cached reader of `name` in `map`, binding it over `table` on first use. A binding error
  // is returned as is and nothing is cached. The result is a copy sharing the column's buffers.
  // With `repo`, the column is first checked in full once per graph (Repo::validate_payload).
  static Result<ColumnReader> reader(ReaderMap& map, const arrow::RecordBatch& table,
                                     std::string_view name, const Repo* repo = nullptr);

 private:
  ReaderMap nodes_;
  ReaderMap edges_;
};

}  // namespace qv
