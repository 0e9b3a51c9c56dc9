#include "traversal/typed/parquet_files.h"

#include <arrow/memory_pool.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "arrow/schema_check.h"
#include "base/debug_str.h"
#include "traversal/typed/parquet_reader.h"

namespace qv {

namespace {

Result<OpenParquet> open_file(const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(FileHandle handle, FileHandle::open(path));
  QV_ASSIGN_OR_RETURN(auto file,
                      std::move(handle).into_arrow_file().context("failed to open " + display_path(path)));
  return open_parquet(std::move(file), path);
}

// The file is decoded one top-level column at a time: the 1024-row pieces of a column are joined
// and released before the next column is decoded, so the allocator reuses their memory and a
// whole-file read peaks near the decoded data plus one column, not near twice the data.
Result<BatchPtr> read_projected(const OpenParquet& file, const std::filesystem::path& path,
                                std::span<const PayloadField> fields) {
  if (fields.empty()) return empty_batch(file.metadata.footer->num_rows());
  QV_ASSIGN_OR_RETURN(auto field_indices, resolve_fields(*file.metadata.schema, fields));
  std::sort(field_indices.begin(), field_indices.end());
  field_indices.erase(std::unique(field_indices.begin(), field_indices.end()), field_indices.end());
  std::vector<int> row_groups(static_cast<std::size_t>(file.metadata.footer->num_row_groups()));
  std::iota(row_groups.begin(), row_groups.end(), 0);

  arrow::FieldVector columns_fields;
  arrow::ArrayVector columns;
  for (int index : field_indices) {
    QV_ASSIGN_OR_RETURN(auto decoder, decode_row_groups(*file.reader, row_groups, {index}, path));
    // A corrupt data page shows up only here; the path says which of the two files it is in.
    QV_ASSIGN_OR_RETURN(BatchPtr column, read_all(*decoder).context("failed to read parquet data from " +
                                                                    path.string()));
    if (column->num_columns() != 1) {
      return Error("decoding field " + std::to_string(index) + " gave " +
                   std::to_string(column->num_columns()) + " columns");
    }
    if (!columns.empty() && column->num_rows() != columns.front()->length()) {
      return Error("column " + debug_str(column->schema()->field(0)->name()) + " decoded " +
                   std::to_string(column->num_rows()) + " rows, expected " +
                   std::to_string(columns.front()->length()));
    }
    columns_fields.push_back(column->schema()->field(0));
    columns.push_back(column->column(0));
    column.reset();
    // Hand the freed pieces back to the system: the graph's adjacency, built right after the
    // read, comes from another allocator and could not reuse them.
    arrow::default_memory_pool()->ReleaseUnused();
  }
  const std::int64_t rows = columns.front()->length();
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(columns_fields)), rows,
                                        std::move(columns));
  return alias_batch(std::move(batch), fields);
}

bool has_column(const arrow::Schema& schema, std::string_view name) {
  return std::any_of(schema.fields().begin(), schema.fields().end(),
                     [&](const auto& field) { return field->name() == name; });
}

// The edge file's source and target columns as named in the file.
struct Endpoints {
  std::string src;
  std::string dest;
};

// Both reads check the file's own schema, before any projection: the projection picks columns by
// name and would keep one of two same-named ones without a word.
Status refuse_repeated_node_columns(const arrow::Schema& schema) {
  return refuse_repeated_columns(schema, {"id", "type"}).context("validation failed for nodes table");
}

Result<Endpoints> choose_endpoints(const arrow::Schema& schema) {
  QV_TRY(refuse_repeated_columns(schema, {"id", "src", "dest", "src_id", "dest_id", "type"})
             .context("validation failed for edges table"));
  Endpoints out;
  if (has_column(schema, "src_id")) {
    out.src = "src_id";
  } else if (has_column(schema, "src")) {
    out.src = "src";
  } else {
    return Error("edges parquet must contain 'src_id' or 'src'");
  }
  if (has_column(schema, "dest_id")) {
    out.dest = "dest_id";
  } else if (has_column(schema, "dest")) {
    out.dest = "dest";
  } else {
    return Error("edges parquet must contain 'dest_id' or 'dest'");
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<arrow::Schema>> parquet_schema(const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(OpenParquet file, open_file(path));
  return file.metadata.schema;
}

std::vector<std::uint64_t> row_group_offsets(const parquet::FileMetaData& metadata) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(metadata.num_row_groups()) + 1);
  offsets.push_back(0);
  for (int i = 0; i < metadata.num_row_groups(); ++i) {
    const std::int64_t rows = metadata.RowGroup(i)->num_rows();
    offsets.push_back(offsets.back() + static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 0)));
  }
  return offsets;
}

Result<BatchPtr> read_projected_parquet(const std::filesystem::path& path,
                                        std::span<const PayloadField> fields) {
  QV_ASSIGN_OR_RETURN(OpenParquet file, open_file(path));
  return read_projected(file, path, fields);
}

Result<GraphBatches> read_parquet_tables(const ParquetPaths& paths) {
  GraphBatches out;
  {
    QV_ASSIGN_OR_RETURN(OpenParquet file, open_file(paths.nodes));
    QV_TRY(refuse_repeated_node_columns(*file.metadata.schema));
    std::vector<PayloadField> fields;
    for (const auto& field : file.metadata.schema->fields()) fields.emplace_back(field->name());
    QV_ASSIGN_OR_RETURN(out.nodes, read_projected(file, paths.nodes, fields));
  }
  QV_ASSIGN_OR_RETURN(OpenParquet file, open_file(paths.edges));
  QV_ASSIGN_OR_RETURN(Endpoints ends, choose_endpoints(*file.metadata.schema));
  std::vector<PayloadField> fields;
  for (const auto& field : file.metadata.schema->fields()) {
    const std::string& name = field->name();
    if (name == ends.src) {
      fields.push_back(PayloadField::aliased(name, "src"));
    } else if (name == ends.dest) {
      fields.push_back(PayloadField::aliased(name, "dest"));
    } else if (name != "src" && name != "dest" && name != "src_id" && name != "dest_id") {
      fields.emplace_back(name);
    }
  }
  QV_ASSIGN_OR_RETURN(out.edges, read_projected(file, paths.edges, fields));
  return out;
}

Result<GraphBatches> read_parquet_topology(const ParquetPaths& paths) {
  GraphBatches out;
  const PayloadField node_fields[] = {"id"};
  {
    QV_ASSIGN_OR_RETURN(OpenParquet file, open_file(paths.nodes));
    QV_TRY(refuse_repeated_node_columns(*file.metadata.schema));
    QV_ASSIGN_OR_RETURN(out.nodes, read_projected(file, paths.nodes, node_fields));
  }
  QV_ASSIGN_OR_RETURN(OpenParquet file, open_file(paths.edges));
  QV_ASSIGN_OR_RETURN(Endpoints ends, choose_endpoints(*file.metadata.schema));
  const PayloadField edge_fields[] = {"id", PayloadField::aliased(ends.src, "src"),
                                      PayloadField::aliased(ends.dest, "dest")};
  QV_ASSIGN_OR_RETURN(out.edges, read_projected(file, paths.edges, edge_fields));
  return out;
}

}  // namespace qv
