// The two loaders of a Graph from its node and edge Parquet files.
//
// They live above the graph, beside the Parquet reads, so that the graph and the many files that
// include it see neither Parquet nor the typed payload layer.
#pragma once

#include "base/error.h"
#include "graph/graph.h"
#include "traversal/typed/parquet_files.h"

namespace qv {

// How the files' id columns (node id, edge id, source and target) may be typed: as a graph takes
// them (UInt64 or strings), or also as any other integer type whose values are all
// non-negative, read as UInt64. Data frame libraries and SQL engines write integer ids as Int64.
enum class FileIds { AsStored, NonNegativeIntegers };

// Both files read whole, payload columns included.
Result<Graph> graph_from_parquet(const ParquetPaths& paths, FileIds ids = FileIds::AsStored);
// Only the id and endpoint columns; the payload tables keep their row counts but no columns.
Result<Graph> graph_from_parquet_topology(const ParquetPaths& paths,
                                          FileIds ids = FileIds::AsStored);

}  // namespace qv
