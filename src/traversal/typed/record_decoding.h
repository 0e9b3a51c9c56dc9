// Decoding payload rows into a typed kernel's own record types.
//
// A record type R is decoded from one row of an Arrow record batch by a static member
//
//   static Result<R> decode(const ArrowRow& row);
//
// which looks up the columns it needs by name (`row.column(name)`, `row.u64(name)`). Kernels
// without node records use `EmptyRecord`, which decodes from any row without reading anything.
// Records are decoded from batches whose columns carry the fields' output names (a projected
// payload table, or rows read from a payload file).
#pragma once

#include <absl/container/inlined_vector.h>
#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/huge_pages.h"
#include "traversal/typed/parquet_payload_file.h"
#include "traversal/typed/payload_batch.h"

namespace qv {

// The columns of one batch, taken out of it once and looked up by name at most once each, so
// that decoding many rows of the batch costs no per-row lookup (a batch hands out its columns as
// new shared arrays, which costs a lock and an allocation per call).
class ColumnLookup {
 public:
  explicit ColumnLookup(const arrow::RecordBatch& batch);
  ColumnLookup(const ColumnLookup&) = delete;
  ColumnLookup& operator=(const ColumnLookup&) = delete;

  // The column named `name`; the lookup error under "missing payload column <name>".
  Result<const arrow::Array*> find(std::string_view name);
  int count() const { return static_cast<int>(columns_.size()); }
  // Column `i` (below `count()`).
  const arrow::Array* at(int i) const { return columns_[static_cast<std::size_t>(i)].get(); }

 private:
  const arrow::RecordBatch& batch_;
  arrow::ArrayVector columns_;
  absl::InlinedVector<std::pair<std::string, const arrow::Array*>, 4> found_;
};

// One row of a record batch, borrowed.
class ArrowRow {
 public:
  ArrowRow(const arrow::RecordBatch& batch, std::int64_t index, ColumnLookup* lookup = nullptr)
      : batch_(batch), index_(index), lookup_(lookup) {}

  const arrow::RecordBatch& batch() const { return batch_; }
  std::int64_t index() const { return index_; }

  // The batch's column named `name`, or the lookup error under the context line
  // "missing payload column <name>".
  Result<const arrow::Array*> column(std::string_view name) const;
  // This row's cell of integer column `name` as u64 (`read_u64`): absent for a null cell.
  Result<std::optional<std::uint64_t>> u64(std::string_view name) const;
  // The batch's columns by position, in batch order.
  int column_count() const { return lookup_ != nullptr ? lookup_->count() : batch_.num_columns(); }
  // Column `i` (below `column_count()`), borrowed from the batch.
  // (Batches keep the columns they hand out, as the by-name lookup also relies on.)
  const arrow::Array* column_at(int i) const {
    return lookup_ != nullptr ? lookup_->at(i) : batch_.column(i).get();
  }

 private:
  const arrow::RecordBatch& batch_;
  std::int64_t index_;
  ColumnLookup* lookup_;  // may be null: every lookup then searches the schema
};

template <class R>
concept DecodableRecord = std::movable<R> && requires(const ArrowRow& row) {
  { R::decode(row) } -> std::same_as<Result<R>>;
};

// A record type may also decode a whole batch at once, by a static member
//
//   static Result<std::vector<R>> decode_batch(const arrow::RecordBatch& batch);
//
// which gives what decoding each row in order would (the same records, or the error of the first
// failing row): row groups and payload tables are decoded whole, and per-row lookups then cost
// more than the reading.
template <class R>
concept BatchDecodableRecord = requires(const arrow::RecordBatch& batch) {
  { R::decode_batch(batch) } -> std::same_as<Result<std::vector<R>>>;
};

// The record of a kernel that reads no payload of that kind.
struct EmptyRecord {
  static Result<EmptyRecord> decode(const ArrowRow&) { return EmptyRecord{}; }
  friend bool operator==(const EmptyRecord&, const EmptyRecord&) = default;
};

// Every row of `batch`, in row order; the first error ends it.
template <DecodableRecord R>
Result<std::vector<R>> decode_all(const arrow::RecordBatch& batch) {
  if constexpr (BatchDecodableRecord<R>) return R::decode_batch(batch);
  ColumnLookup lookup(batch);
  std::vector<R> records;
  records.reserve(static_cast<std::size_t>(batch.num_rows()));
  advise_huge_pages(records.data(), records.capacity() * sizeof(R));
  for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
    QV_ASSIGN_OR_RETURN(R record, R::decode(ArrowRow(batch, i, &lookup)));
    records.push_back(std::move(record));
  }
  return records;
}

// The records of `rows` (strictly ascending row numbers of the file), read with one
// `read_selected` call and paired with their rows, in the given order. No rows read nothing.
template <DecodableRecord R>
Result<std::vector<std::pair<std::uint64_t, R>>> read_many(const ParquetPayloadFile& file,
                                                           std::span<const PayloadField> fields,
                                                           std::vector<std::uint64_t> rows) {
  std::vector<std::pair<std::uint64_t, R>> out;
  if (rows.empty()) return out;
  QV_ASSIGN_OR_RETURN(BatchPtr batch,
                      file.read_selected(fields, std::span<const std::uint64_t>(rows)));
  ColumnLookup lookup(*batch);
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QV_ASSIGN_OR_RETURN(R record,
                        R::decode(ArrowRow(*batch, static_cast<std::int64_t>(i), &lookup)));
    out.emplace_back(rows[i], std::move(record));
  }
  return out;
}

}  // namespace qv
