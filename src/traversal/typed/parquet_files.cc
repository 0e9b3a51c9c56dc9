#include "traversal/typed/parquet_files.h"

#include <arrow/array.h>
#include <arrow/memory_pool.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>

#include "arrow/schema_check.h"
#include "base/debug_str.h"
#include "base/worker_pool.h"
#include "traversal/typed/parquet_reader.h"

namespace qv {

namespace {

// An open file: its parsed footer and reader, and a descriptor of it for readers of their own.
struct OpenFile {
  FileHandle handle;
  OpenParquet parquet;
};

Result<OpenFile> open_file(const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(FileHandle handle, FileHandle::open(path));
  QV_ASSIGN_OR_RETURN(FileHandle footer_handle,
                      handle.duplicate().context("failed to open " + display_path(path)));
  QV_ASSIGN_OR_RETURN(auto file, std::move(footer_handle).into_arrow_file().context(
                                     "failed to open " + display_path(path)));
  QV_ASSIGN_OR_RETURN(OpenParquet parquet, open_parquet(std::move(file), path));
  return OpenFile{std::move(handle), std::move(parquet)};
}

// A reader of its own for a task of the pool, over a duplicate descriptor of the file.
Result<std::unique_ptr<parquet::arrow::FileReader>> task_reader(const OpenFile& file,
                                                                const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(FileHandle handle, file.handle.duplicate().context(
                                             "failed to clone file handle for " + display_path(path)));
  QV_ASSIGN_OR_RETURN(auto arrow_file, std::move(handle).into_arrow_file().context(
                                           "failed to build parquet reader for " + display_path(path)));
  return reader_from_metadata(std::move(arrow_file), file.parquet.metadata, path);
}

// A flat 64-bit integer column (ids and endpoints, usually the largest columns of a topology
// read) decoded straight into one buffer, each row group into its own slice on the pool: joining
// arrays decoded per row group would write every value once more, into fresh memory. Null when
// the column is not such a column, has no rows, or holds anything the general decoding must
// judge (a null, a short row group, a decoding error): the caller then decodes it that way.
std::shared_ptr<arrow::Array> read_int64_column_in_place(const OpenFile& file,
                                                         const std::filesystem::path& path,
                                                         int index) {
  const ParquetMetadata& metadata = file.parquet.metadata;
  if (!is_flat_int64_field(*file.parquet.reader, *metadata.schema, index)) return nullptr;
  const std::vector<std::uint64_t> offsets = row_group_offsets(*metadata.footer);
  const auto rows = static_cast<std::int64_t>(offsets.back());
  if (rows == 0 || rows != metadata.footer->num_rows()) return nullptr;
  auto buffer = arrow::AllocateBuffer(rows * static_cast<std::int64_t>(sizeof(std::int64_t)));
  if (!buffer.ok()) return nullptr;
  std::shared_ptr<arrow::Buffer> values = std::move(buffer).ValueUnsafe();
  auto* out = reinterpret_cast<std::int64_t*>(values->mutable_data());
  const auto groups = static_cast<std::size_t>(metadata.footer->num_row_groups());
  std::atomic<bool> whole{true};
  run_on_pool(groups, [&](std::size_t g) {
    auto read = [&]() -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto reader, task_reader(file, path));
      return read_int64_row_group(*reader, static_cast<int>(g), index,
                                  static_cast<std::int64_t>(offsets[g + 1] - offsets[g]),
                                  out + offsets[g]);
    };
    Result<bool> done = read();
    if (!done.ok() || !*done) whole.store(false);
    return whole.load();
  });
  if (!whole.load()) return nullptr;
  return arrow::MakeArray(
      arrow::ArrayData::Make(metadata.schema->field(index)->type(), rows, {nullptr, values}, 0));
}

// One top-level column of the whole file: its row groups decoded on the worker pool, each task
// with a reader of its own over a duplicate descriptor, then joined into one array.
Result<std::shared_ptr<arrow::Array>> read_column(const OpenFile& file,
                                                  const std::filesystem::path& path, int index,
                                                  std::shared_ptr<arrow::Field>& field) {
  if (auto in_place = read_int64_column_in_place(file, path, index)) {
    field = file.parquet.metadata.schema->field(index);
    return in_place;
  }
  const int groups = file.parquet.metadata.footer->num_row_groups();
  std::vector<BatchPtr> pieces(static_cast<std::size_t>(groups));
  std::vector<Status> failures(static_cast<std::size_t>(groups), ok_status());
  const std::vector<int> indices = {index};
  run_on_pool(static_cast<std::size_t>(groups), [&](std::size_t g) {
    auto read = [&]() -> Result<BatchPtr> {
      QV_ASSIGN_OR_RETURN(auto reader, task_reader(file, path));
      // A corrupt data page shows up only here; the path says which of the two files it is in.
      return read_row_group(*reader, static_cast<int>(g), indices)
          .context("failed to read parquet data from " + path.string());
    };
    Result<BatchPtr> piece = read();
    if (!piece.ok()) {
      failures[g] = std::move(piece).error();
      return false;
    }
    pieces[g] = std::move(piece).value();
    return true;
  });
  for (Status& failure : failures) QV_TRY(std::move(failure));
  if (pieces.empty()) {
    // No row group: the column, empty, from a reader over no groups.
    QV_ASSIGN_OR_RETURN(auto decoder, decode_row_groups(*file.parquet.reader, {}, indices, path));
    QV_ASSIGN_OR_RETURN(BatchPtr empty, read_all(*decoder));
    pieces.push_back(std::move(empty));
  }
  for (const BatchPtr& piece : pieces) {
    if (piece->num_columns() != 1) {
      return Error("decoding field " + std::to_string(index) + " gave " +
                   std::to_string(piece->num_columns()) + " columns");
    }
  }
  field = pieces.front()->schema()->field(0);
  QV_ASSIGN_OR_RETURN(BatchPtr joined, concat_batches(std::move(pieces)));
  return joined->column(0);
}

// The file is decoded one top-level column at a time (its row groups in parallel): the pieces of
// a column are joined and released before the next column is decoded, so the allocator reuses
// their memory and a whole-file read peaks near the decoded data plus one column, not near twice
// the data.
Result<BatchPtr> read_projected(const OpenFile& file, const std::filesystem::path& path,
                                std::span<const PayloadField> fields) {
  const auto& metadata = file.parquet.metadata;
  if (fields.empty()) return empty_batch(metadata.footer->num_rows());
  QV_ASSIGN_OR_RETURN(auto field_indices, resolve_fields(*metadata.schema, fields));
  std::sort(field_indices.begin(), field_indices.end());
  field_indices.erase(std::unique(field_indices.begin(), field_indices.end()), field_indices.end());

  arrow::FieldVector columns_fields;
  arrow::ArrayVector columns;
  for (int index : field_indices) {
    std::shared_ptr<arrow::Field> field;
    QV_ASSIGN_OR_RETURN(auto column, read_column(file, path, index, field));
    if (!columns.empty() && column->length() != columns.front()->length()) {
      return Error("column " + debug_str(field->name()) + " decoded " +
                   std::to_string(column->length()) + " rows, expected " +
                   std::to_string(columns.front()->length()));
    }
    columns_fields.push_back(std::move(field));
    columns.push_back(std::move(column));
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

Result<ParquetPaths> stamp_parquet_paths(ParquetPaths paths) {
  QV_ASSIGN_OR_RETURN(paths.nodes_stamp, stamp_of(paths.nodes));
  QV_ASSIGN_OR_RETURN(paths.edges_stamp, stamp_of(paths.edges));
  return paths;
}

Result<std::shared_ptr<arrow::Schema>> parquet_schema(const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(OpenFile file, open_file(path));
  return file.parquet.metadata.schema;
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
  QV_ASSIGN_OR_RETURN(OpenFile file, open_file(path));
  return read_projected(file, path, fields);
}

Result<GraphBatches> read_parquet_tables(const ParquetPaths& paths) {
  GraphBatches out;
  {
    QV_ASSIGN_OR_RETURN(OpenFile file, open_file(paths.nodes));
    QV_TRY(refuse_repeated_node_columns(*file.parquet.metadata.schema));
    std::vector<PayloadField> fields;
    for (const auto& field : file.parquet.metadata.schema->fields()) fields.emplace_back(field->name());
    QV_ASSIGN_OR_RETURN(out.nodes, read_projected(file, paths.nodes, fields));
  }
  QV_ASSIGN_OR_RETURN(OpenFile file, open_file(paths.edges));
  QV_ASSIGN_OR_RETURN(Endpoints ends, choose_endpoints(*file.parquet.metadata.schema));
  std::vector<PayloadField> fields;
  for (const auto& field : file.parquet.metadata.schema->fields()) {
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
    QV_ASSIGN_OR_RETURN(OpenFile file, open_file(paths.nodes));
    QV_TRY(refuse_repeated_node_columns(*file.parquet.metadata.schema));
    QV_ASSIGN_OR_RETURN(out.nodes, read_projected(file, paths.nodes, node_fields));
  }
  QV_ASSIGN_OR_RETURN(OpenFile file, open_file(paths.edges));
  QV_ASSIGN_OR_RETURN(Endpoints ends, choose_endpoints(*file.parquet.metadata.schema));
  const PayloadField edge_fields[] = {"id", PayloadField::aliased(ends.src, "src"),
                                      PayloadField::aliased(ends.dest, "dest")};
  QV_ASSIGN_OR_RETURN(out.edges, read_projected(file, paths.edges, edge_fields));
  return out;
}

}  // namespace qv
