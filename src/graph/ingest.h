// Id ingestion: the checks of the id columns and the mapping of external ids to rows, by id kind.
// Internal to the repository (Repo::from_tables); exposed for its tests.
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "graph/repo.h"

namespace qv {

// Rows 0 .. 2^32-1 fit a u32 internal id.
inline constexpr std::uint64_t kU32Rows = std::uint64_t{1} << 32;

// "too many <what>s for u32 internal IDs" over the integer conversion error.
Error too_many_rows(const char* what);

// Ingestion output besides the identity: the (source, destination) rows in edge row order. With
// dense node ids the endpoint columns already hold the rows: they are then read straight from
// the input (`direct_*`) instead of being copied.
struct Topology {
  Identity identity;
  std::unique_ptr<std::uint32_t[]> sources;  // edge_count entries unless direct
  std::unique_ptr<std::uint32_t[]> targets;
  bool direct = false;
  std::span<const std::uint64_t> direct_sources;
  std::span<const std::uint64_t> direct_targets;
};

// The u64 kind: nodes then edges, each row checked in order; the first failing row is reported.
// Large tables are checked on the worker pool, unless `ordered`. Dense ids leave the endpoint
// bound to `build_csr`, which reads them anyway, unless `ordered`: when that build fails,
// running this again `ordered` reports the first offending row.
Result<Topology> preprocess_u64(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges,
                                bool ordered = false);

// The string kind, with the same checks in the same order. The node ids must have been checked
// in full (UTF-8 included) and the layout of the edge columns: their UTF-8 is checked here.
Result<Topology> preprocess_str(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges);

// The full checks of the edge table's id, src and dest columns, in that order, UTF-8 included,
// with the messages of the checks at the start of an ingestion.
Status validate_edge_strings(const arrow::RecordBatch& edges);

}  // namespace qv
