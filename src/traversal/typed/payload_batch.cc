/*
 * Renames and projects batch columns by sharing the source arrays under new names, joins batches
 * column by column, builds batches without columns, and reads integer cells as u64. alias_batch
 * and project_batch both go through one renaming routine and differ only in their error context
 * lines. concat_batches and project_batch fall back to empty_batch on empty input. Integer reading
 * dispatches once on the array's type id, then checks the array's concrete class before
 * downcasting.
 */
#include "traversal/typed/payload_batch.h"

#include <arrow/array/concatenate.h>
#include <arrow/array/util.h>

#include <functional>
#include <typeinfo>

#include "arrow/arrow_status.h"
#include "arrow/schema_check.h"
#include "base/debug_str.h"

namespace qv {

// Each name is written after its byte length, so a name holding spaces or colons cannot shift
// where the next one starts. For example, one field with source "ab" and output "c" appends " 1
// 2:ab 1:c".
void append_field_names(std::string& key, std::span<const PayloadField> fields) {
  key += ' ';
  key += std::to_string(fields.size());
  for (const PayloadField& field : fields) {
    for (const std::string* name : {&field.source, &field.output}) {
      key += ' ';
      key += std::to_string(name->size());
      key += ':';
      key += *name;
    }
  }
}

// The scan is linear and returns the first match, so with duplicate names a later field is never
// found. The list of names is built only on a miss, so a successful lookup allocates nothing.
Result<int> find_column(const arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  std::string names;
  for (const auto& field : schema.fields()) {
    if (!names.empty()) names += ", ";
    append_debug_str(names, field->name());
  }
  return Error("no field named " + debug_str(name) + " (fields: [" + names + "])");
}

namespace {

// One output column per field: the source column, shared, under the output name with the
// source's type and nullability (field metadata is dropped). `missing` is the context line of a
// failed lookup, `failed` the one of a batch that cannot be built.
Result<BatchPtr> rename_columns(const arrow::RecordBatch& batch,
                                std::span<const PayloadField> fields,
                                const std::function<std::string(const PayloadField&)>& missing,
                                const std::string& failed) {
  const auto& schema = *batch.schema();
  arrow::FieldVector out_fields;
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  out_fields.reserve(fields.size());
  columns.reserve(fields.size());
  for (const auto& field : fields) {
    // The lookup's own error, which lists the batch's fields, is kept under the caller's context
    // line, and the first missing field ends the whole rename.
    QV_ASSIGN_OR_RETURN(int index, find_column(schema, field.source).context(missing(field)));
    const auto& source = schema.field(index);
    out_fields.push_back(arrow::field(field.output, source->type(), source->nullable()));
    // column_data shares the ArrayData, so no values are copied. A source named by two fields
    // backs two output columns.
    columns.push_back(batch.column_data(index));
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(std::move(out_fields)), batch.num_rows(),
                                      std::move(columns));
  // Validate checks the assembled batch, for example that each column's length matches the row
  // count it was made with.
  QV_TRY(to_status(out->Validate()).context(failed));
  return out;
}

}  // namespace

Result<BatchPtr> alias_batch(BatchPtr batch, std::span<const PayloadField> fields) {
  const std::string context = "failed to alias parquet batch";
  // Both context lines are the same fixed text, so a missing column and a batch that cannot be
  // built read alike to the caller.
  return rename_columns(*batch, fields, [&](const PayloadField&) { return context; }, context);
}

Result<BatchPtr> project_batch(const arrow::RecordBatch& batch,
                               std::span<const PayloadField> fields) {
  // For example, a table of 500 rows with no fields gives a batch of 0 columns and 500 rows.
  if (fields.empty()) return empty_batch(batch.num_rows());
  return rename_columns(
      batch, fields,
      [](const PayloadField& field) { return "missing payload column " + debug_str(field.source); },
      "failed to project payload batch");
}

Result<BatchPtr> concat_batches(std::vector<BatchPtr> batches) {
  if (batches.empty()) return empty_batch(0);
  // A single batch comes back as it is, without the column-count check and without Validate.
  if (batches.size() == 1) return std::move(batches.front());

  // Later batches are checked only for their column count, not for their names or types. The
  // result takes the first batch's names, and a type mismatch is left for Concatenate to report.
  const auto schema = batches.front()->schema();
  const int num_columns = schema->num_fields();
  std::int64_t rows = 0;
  // Take the columns out of the batches so that each column's pieces can be dropped as soon as
  // that column is joined.
  std::vector<arrow::ArrayVector> pieces(static_cast<std::size_t>(num_columns));
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto& batch = *batches[b];
    if (batch.num_columns() != num_columns) {
      return Error("batch " + std::to_string(b) + " has " + std::to_string(batch.num_columns()) +
                   " columns, expected " + std::to_string(num_columns))
          .context("failed to concatenate parquet batches");
    }
    // The row counts are summed for the joined batch: for example, 1024 + 1024 + 300 gives 2348.
    rows += batch.num_rows();
    for (int c = 0; c < num_columns; ++c) pieces[c].push_back(batch.column(c));
  }
  // From here on the columns stay alive only through `pieces`.
  batches.clear();

  arrow::ArrayVector columns;
  columns.reserve(static_cast<std::size_t>(num_columns));
  for (auto& column_pieces : pieces) {
    QV_ASSIGN_OR_RETURN(auto joined, to_result(arrow::Concatenate(column_pieces))
                                         .context("failed to concatenate parquet batches"));
    columns.push_back(std::move(joined));
    // Releasing each column's pieces right after joining it means at most one column is held twice
    // at a time.
    column_pieces = {};
  }
  auto out = arrow::RecordBatch::Make(schema, rows, std::move(columns));
  QV_TRY(to_status(out->Validate()).context("failed to concatenate batches"));
  return out;
}

Result<BatchPtr> empty_batch(std::int64_t rows) {
  // A negative count is refused here rather than passed on to RecordBatch::Make.
  if (rows < 0) {
    return Error("negative row count " + std::to_string(rows))
        .context("failed to build empty payload batch");
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), rows, arrow::ArrayVector{});
  QV_TRY(to_status(out->Validate()).context("failed to build empty payload batch"));
  return out;
}

namespace {

// Shared by every integer width. A null cell gives an empty optional, negative signed values are
// refused, and unsigned values pass through up to the u64 maximum.
template <class ArrowType>
Result<std::optional<std::uint64_t>> read_integer(const arrow::Array& array, std::int64_t row,
                                                  const char* type_name) {
  using ArrayType = arrow::NumericArray<ArrowType>;
  // The type id promised this array class; a foreign array claiming the type is not read.
  if (typeid(array) != typeid(ArrayType)) {
    return Error(std::string(type_name) + " column downcast failed");
  }
  const auto& typed = static_cast<const ArrayType&>(array);
  if (typed.IsNull(row)) return std::optional<std::uint64_t>();
  auto value = typed.Value(row);
  // Only signed element types can hold a negative, so for unsigned ones the check is compiled out.
  // For example, Int32 -5 gives "cannot read negative value -5 as u64" and Int32 7 gives 7.
  if constexpr (std::is_signed_v<decltype(value)>) {
    if (value < 0) {
      return Error("cannot read negative value " + std::to_string(value) + " as u64");
    }
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
}

}  // namespace

Result<std::optional<std::uint64_t>> read_u64(const arrow::Array& array, std::int64_t row,
                                              std::string_view column) {
  // One switch on the type id picks the instantiation. Every other type, such as floats, strings
  // or decimals, falls to not_integer_column.
  switch (array.type_id()) {
    case arrow::Type::INT8: return read_integer<arrow::Int8Type>(array, row, "Int8");
    case arrow::Type::INT16: return read_integer<arrow::Int16Type>(array, row, "Int16");
    case arrow::Type::INT32: return read_integer<arrow::Int32Type>(array, row, "Int32");
    case arrow::Type::INT64: return read_integer<arrow::Int64Type>(array, row, "Int64");
    case arrow::Type::UINT8: return read_integer<arrow::UInt8Type>(array, row, "UInt8");
    case arrow::Type::UINT16: return read_integer<arrow::UInt16Type>(array, row, "UInt16");
    case arrow::Type::UINT32: return read_integer<arrow::UInt32Type>(array, row, "UInt32");
    case arrow::Type::UINT64: return read_integer<arrow::UInt64Type>(array, row, "UInt64");
    default:
      return not_integer_column(array, column);
  }
}

Error not_integer_column(const arrow::Array& array, std::string_view column) {
  // The column name and the type's display form are both quoted with debug_str, so unusual names
  // stay readable in the message.
  return Error(debug_str(column) + " must be an integer column, got " +
               debug_str(display_type(*array.type())));
}

}  // namespace qv
