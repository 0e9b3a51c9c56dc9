// Payload columns to read, and the record batch operations around them: renaming, projecting,
// concatenating, batches without columns, and reading integer cells as u64.
//
// Columns are shared, never copied, except where batches are concatenated.
#pragma once

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv {

// One column to read: its name in the file or batch (`source`) and the name it gets in the
// result (`output`).
struct PayloadField {
  std::string source;
  std::string output;

  // A field read and named alike.
  PayloadField(std::string name)  // NOLINT: implicit, so a list of names is a list of fields
      : source(name), output(std::move(name)) {}
  PayloadField(const char* name) : PayloadField(std::string(name)) {}  // NOLINT

  static PayloadField aliased(std::string source, std::string alias) {
    PayloadField field(std::move(source));
    field.output = std::move(alias);
    return field;
  }

  friend bool operator==(const PayloadField&, const PayloadField&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PayloadField& field) {
    return H::combine(std::move(h), field.source, field.output);
  }
};

// Appends " <count>" and then " <length>:<name>" for each field's source and output name to
// `key`: with every length in front, no two field lists append the same text.
void append_field_names(std::string& key, std::span<const PayloadField> fields);

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// Index of the first top-level field named exactly `name`, or an error listing the names there are.
Result<int> find_column(const arrow::Schema& schema, std::string_view name);

// A batch whose columns are the batch's columns named by the fields' sources, in field order,
// under the fields' output names. Errors come under "failed to alias parquet batch".
Result<BatchPtr> alias_batch(BatchPtr batch, std::span<const PayloadField> fields);

// Like alias_batch for a payload table: a missing column is "missing payload column <name>";
// no fields give a batch without columns and the table's row count.
Result<BatchPtr> project_batch(const arrow::RecordBatch& batch, std::span<const PayloadField> fields);

// The rows of all batches in order, in the first batch's schema. One batch comes back unchanged;
// none gives a batch without columns and 0 rows. The batches are consumed: each column's pieces
// are released as soon as that column is joined, so joining needs little more memory than the
// data itself.
Result<BatchPtr> concat_batches(std::vector<BatchPtr> batches);

// A batch with no columns and `rows` rows.
Result<BatchPtr> empty_batch(std::int64_t rows);

// The cell at `row` of an integer column as u64: nothing for a null cell, an error for a
// negative value or a non-integer column (`column` names it in the message). `row` must be
// inside the array.
Result<std::optional<std::uint64_t>> read_u64(const arrow::Array& array, std::int64_t row,
                                              std::string_view column);

// What `read_u64` says of a column that is not an integer column.
Error not_integer_column(const arrow::Array& array, std::string_view column);

// `read_u64` of every cell of `array`, in row order, handed to `each` (nothing for a null
// cell), without a per-cell type dispatch: decoding a row group of a million rows cell by cell
// would cost more than reading it. The first error is the one `read_u64` gives for the first
// failing row; an array without rows gives none.
template <class Each>
Status each_u64(const arrow::Array& array, std::string_view column, Each&& each) {
  if (array.length() == 0) return ok_status();
  auto run = [&]<class ArrowType>(const char* type_name) -> Status {
    using ArrayType = arrow::NumericArray<ArrowType>;
    if (typeid(array) != typeid(ArrayType)) {
      return Error(std::string(type_name) + " column downcast failed");
    }
    const auto& typed = static_cast<const ArrayType&>(array);
    const auto* values = typed.raw_values();
    const bool nulls = typed.null_count() > 0;
    for (std::int64_t i = 0; i < typed.length(); ++i) {
      if (nulls && typed.IsNull(i)) {
        each(std::optional<std::uint64_t>());
        continue;
      }
      const auto value = values[i];
      if constexpr (std::is_signed_v<std::remove_const_t<decltype(value)>>) {
        if (value < 0) {
          return Error("cannot read negative value " + std::to_string(value) + " as u64");
        }
      }
      each(std::optional<std::uint64_t>(static_cast<std::uint64_t>(value)));
    }
    return ok_status();
  };
  switch (array.type_id()) {
    case arrow::Type::INT8: return run.template operator()<arrow::Int8Type>("Int8");
    case arrow::Type::INT16: return run.template operator()<arrow::Int16Type>("Int16");
    case arrow::Type::INT32: return run.template operator()<arrow::Int32Type>("Int32");
    case arrow::Type::INT64: return run.template operator()<arrow::Int64Type>("Int64");
    case arrow::Type::UINT8: return run.template operator()<arrow::UInt8Type>("UInt8");
    case arrow::Type::UINT16: return run.template operator()<arrow::UInt16Type>("UInt16");
    case arrow::Type::UINT32: return run.template operator()<arrow::UInt32Type>("UInt32");
    case arrow::Type::UINT64: return run.template operator()<arrow::UInt64Type>("UInt64");
    default: return not_integer_column(array, column);
  }
}

}  // namespace qv
