/*
 * Finds payload columns by name for row decoding. A per-batch ColumnLookup remembers each name it
 * has resolved, while without one the batch's schema is searched on every call. ArrowRow picks
 * between the two by whether it was given a lookup.
 */
#include "traversal/typed/record_decoding.h"

#include "base/debug_str.h"

namespace qv {

namespace {

Result<const arrow::Array*> lookup_column(const arrow::RecordBatch& batch, std::string_view name) {
  QV_ASSIGN_OR_RETURN(int index, find_column(*batch.schema(), name)
                                     .context("missing payload column " + debug_str(name)));
  return batch.columns()[static_cast<std::size_t>(index)].get();
}

}  // namespace

ColumnLookup::ColumnLookup(const arrow::RecordBatch& batch)
    : batch_(batch), columns_(batch.columns()) {}

Result<const arrow::Array*> ColumnLookup::find(std::string_view name) {
  // Remembered names are searched linearly, which stays cheap for the few fields a record reads. A
  // failed lookup is not remembered, so a missing name searches the schema again each time.
  for (const auto& [known, column] : found_) {
    if (known == name) return column;
  }
  QV_ASSIGN_OR_RETURN(int index, find_column(*batch_.schema(), name)
                                     .context("missing payload column " + debug_str(name)));
  const arrow::Array* column = at(index);
  found_.emplace_back(std::string(name), column);
  return column;
}

Result<const arrow::Array*> ArrowRow::column(std::string_view name) const {
  if (lookup_ != nullptr) return lookup_->find(name);
  return lookup_column(batch_, name);
}

Result<std::optional<std::uint64_t>> ArrowRow::u64(std::string_view name) const {
  QV_ASSIGN_OR_RETURN(const arrow::Array* array, column(name));
  // The row's own index is passed, so a row outside the batch is not caught here.
  return read_u64(*array, index_, name);
}

}  // namespace qv
