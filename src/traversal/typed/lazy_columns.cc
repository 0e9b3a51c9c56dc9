/*
 * Appends to a lazy graph's payload table the wanted columns it lacks, read whole from its Parquet
 * file. Names are dropped if they are reserved, already in the table, or absent from the file's
 * schema. The file's stamp is compared before and after the read. The row counts must agree before
 * any column is added.
 */
#include "traversal/typed/lazy_columns.h"

#include <algorithm>
#include <vector>

#include "arrow/arrow_status.h"
#include "traversal/typed/parquet_files.h"
#include "traversal/typed/parquet_reader.h"

namespace qv {
namespace {

Status check_unchanged(const std::filesystem::path& path, const std::optional<FileStamp>& expected) {
  // Without an expected stamp, no comparison is made and the file is read as it is now.
  if (!expected) return ok_status();
  QV_ASSIGN_OR_RETURN(FileStamp now, stamp_of(path));
  if (now == *expected) return ok_status();
  return Error("failed to open " + display_path(path) + ": file changed since the graph was loaded");
}

}  // namespace

Result<BatchPtr> with_file_columns(const BatchPtr& table, const std::filesystem::path& path,
                                   std::span<const std::string> wanted,
                                   std::span<const std::string_view> reserved,
                                   std::optional<FileStamp> expected) {
  std::vector<std::string> lacking;
  for (const auto& name : wanted) {
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) continue;
    if (table->schema()->GetFieldIndex(name) >= 0) continue;
    lacking.push_back(name);
  }
  if (lacking.empty()) return table;
  QV_TRY(check_unchanged(path, expected));
  QV_ASSIGN_OR_RETURN(auto schema, parquet_schema(path));
  std::vector<PayloadField> fields;
  for (const auto& name : lacking) {
    // Names the file lacks are skipped here, so binding later reports them as missing columns.
    if (schema->GetFieldIndex(name) >= 0) fields.emplace_back(name);
  }
  if (fields.empty()) return table;
  QV_ASSIGN_OR_RETURN(BatchPtr read, read_projected_parquet(path, fields));
  // Compared again after the read, because the file may have changed while it was being read.
  QV_TRY(check_unchanged(path, expected));
  // Columns are joined to the table by row position, so both must have the same row count.
  if (read->num_rows() != table->num_rows()) {
    return Error(display_path(path) + " has " + std::to_string(read->num_rows()) +
                 " rows but the graph loaded from it has " + std::to_string(table->num_rows()));
  }
  BatchPtr out = table;
  for (int i = 0; i < read->num_columns(); ++i) {
    // Each read column goes at the current end: a table with 2 columns gets the read ones at
    // positions 2, 3 and so on.
    QV_ASSIGN_OR_RETURN(out, to_result(out->AddColumn(out->num_columns(), read->schema()->field(i),
                                                       read->column(i))));
  }
  return out;
}

}  // namespace qv
