// Id ingestion: the checks of the id columns and the mapping of external ids to rows, by id kind.
// Internal to the repository (Repo::from_tables); exposed for its tests.
#pragma once

#include <arrow/record_batch.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "base/error.h"
#include "graph/huge_pages.h"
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
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  Identity identity;
  // Sources then targets, edge_count entries each, in one block unless direct: 8 bytes a row, so
  // that a pass before the endpoints are known can use the same pages as scratch.
  std::unique_ptr<std::uint32_t[], FreeDeleter> endpoints;
  std::uint32_t* sources = nullptr;  // into `endpoints`
  std::uint32_t* targets = nullptr;
  bool direct = false;
  std::span<const std::uint64_t> direct_sources;
  std::span<const std::uint64_t> direct_targets;

  // Room for the endpoints of `edge_count` edges, not filled (fresh pages from the system, first
  // touched by whoever writes them).
  void allocate_endpoints(std::uint64_t edge_count) {
    const std::size_t bytes = 2 * std::max<std::uint64_t>(edge_count, 1) * sizeof(std::uint32_t);
    endpoints.reset(static_cast<std::uint32_t*>(std::malloc(bytes)));
    if (!endpoints) throw std::bad_alloc();
    advise_huge_pages(endpoints.get(), bytes);
    sources = endpoints.get();
    targets = sources + edge_count;
  }
  void release_endpoints() {
    endpoints.reset();
    sources = targets = nullptr;
  }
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
