// Node and edge Parquet files: their column conventions and the whole-file reads of them.
//
// Node file: any columns; row i is internal node i. Edge file: a source column ("src_id", else
// "src") and a target column ("dest_id", else "dest"); when both spellings are present the "_id"
// one is used and the other ignored. The chosen columns are always delivered as "src" and "dest",
// and the unchosen spelling is left out.
#pragma once

#include <parquet/metadata.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "traversal/typed/parquet_reader.h"
#include "traversal/typed/payload_batch.h"

namespace qv {

// The node file and the edge file of one graph.
struct ParquetPaths {
  ParquetPaths() = default;
  ParquetPaths(std::filesystem::path nodes_path, std::filesystem::path edges_path,
               std::optional<FileStamp> nodes_at_load = std::nullopt,
               std::optional<FileStamp> edges_at_load = std::nullopt)
      : nodes(std::move(nodes_path)),
        edges(std::move(edges_path)),
        nodes_stamp(nodes_at_load),
        edges_stamp(edges_at_load) {}

  std::filesystem::path nodes;
  std::filesystem::path edges;
  // For a graph that reads its payloads from the files: what the files were when its topology was
  // read. A lazy search refuses a file whose stamp has changed since (its rows may no longer be
  // the graph's edges). Unset: not checked.
  std::optional<FileStamp> nodes_stamp;
  std::optional<FileStamp> edges_stamp;
};

// The paths with both files' current stamps (taken before the topology is read, so that any
// later change shows). An error is "failed to open <path>" over the system's.
Result<ParquetPaths> stamp_parquet_paths(ParquetPaths paths);

// The node batch and the edge batch read from a ParquetPaths.
struct GraphBatches {
  BatchPtr nodes;
  BatchPtr edges;
};

// The Arrow schema of a file.
Result<std::shared_ptr<arrow::Schema>> parquet_schema(const std::filesystem::path& path);

// 0, then the running total of the row groups' row counts: entry k is the first row of group k,
// the last entry the file's row count.
std::vector<std::uint64_t> row_group_offsets(const parquet::FileMetaData& metadata);

// The whole file, only the fields' source columns, named by the fields' output names. No fields
// give a batch without columns and the file's row count, without reading any data page.
Result<BatchPtr> read_projected_parquet(const std::filesystem::path& path,
                                        std::span<const PayloadField> fields);

// Both files with every column (the eager read).
Result<GraphBatches> read_parquet_tables(const ParquetPaths& paths);

// Only "id" of the node file and "id", "src", "dest" of the edge file (the topology read).
Result<GraphBatches> read_parquet_topology(const ParquetPaths& paths);

}  // namespace qv
