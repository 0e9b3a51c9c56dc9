// The two loaders of a Graph from its node and edge Parquet files.
//
// They live above the graph, beside the Parquet reads, so that the graph and the many files that
// include it see neither Parquet nor the typed payload layer.
#pragma once

#include "base/error.h"
#include "graph/graph.h"
#include "traversal/typed/parquet_files.h"

namespace qv {

// Both files read whole, payload columns included.
Result<Graph> graph_from_parquet(const ParquetPaths& paths);
// Only the id and endpoint columns; the payload tables keep their row counts but no columns.
Result<Graph> graph_from_parquet_topology(const ParquetPaths& paths);

}  // namespace qv
