#include "traversal/typed/parquet_graph.h"

#include <utility>

namespace qv {
namespace {

Result<Graph> graph_of(GraphBatches batches) {
  QV_ASSIGN_OR_RETURN(Repo repo,
                      Repo::from_tables(std::move(batches.nodes), std::move(batches.edges)));
  return Graph(std::move(repo));
}

}  // namespace

Result<Graph> graph_from_parquet(const ParquetPaths& paths) {
  QV_ASSIGN_OR_RETURN(GraphBatches batches, read_parquet_tables(paths));
  return graph_of(std::move(batches));
}

Result<Graph> graph_from_parquet_topology(const ParquetPaths& paths) {
  QV_ASSIGN_OR_RETURN(GraphBatches batches, read_parquet_topology(paths));
  return graph_of(std::move(batches));
}

}  // namespace qv
