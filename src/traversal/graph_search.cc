#include "traversal/graph_search.h"

#include "traversal/compact_batch.h"

#include <absl/functional/function_ref.h>

#include <utility>
#include <vector>

namespace qv {

Result<SearchResult<NamedState>> graph_search(const Graph& graph, TraversalConfigBuilder config) {
  QV_ASSIGN_OR_RETURN(BoundKernel kernel, BoundKernel::bind(graph, config.kernel()));
  auto name_state = [&kernel](const StateVector& state) -> Result<NamedState> {
    return kernel.name_state(state);
  };
  auto adapter = graph_adapter<NamedState>(graph, kernel, name_state);
  return search(adapter, std::move(config).take_options());
}

Result<CompactSearchResult> graph_search_compact(const Graph& graph, TraversalConfigBuilder config) {
  QV_ASSIGN_OR_RETURN(BoundKernel kernel, BoundKernel::bind(graph, config.kernel()));
  CompactSearchAdapter adapter(graph, kernel, CompactPathForm{IdWords{graph.repo()}});
  RunOptions options = std::move(config).take_options();
  CompactBatchBuilder packed(CompactIds::of(graph.repo()), options.intermediate_states,
                             kSearchBatchSize);
  // As `search`, with each batch packed as it comes and then dropped, so that only the packed
  // paths stay. A parallel search packs a batch during its next round on the pool, on the first
  // thread done with its share (packing on this thread between the rounds would leave the others
  // waiting); otherwise it is packed after the call.
  using CursorT = GraphCursor<StateVector, PayloadCache>;
  QV_ASSIGN_OR_RETURN(CursorT cursor, CursorT::create(std::move(options)));
  const PoolTeam team(wants_search_team(cursor));
  std::vector<std::vector<CompactPath>> previous;  // the batch still to pack, in parts
  Status packing = ok_status();
  auto pack_previous = [&] {
    for (std::vector<CompactPath>& part : previous) {
      for (CompactPath& path : part) {
        if (!packing.ok()) break;
        packing = packed.add(std::move(path));
      }
    }
    previous.clear();
  };
  const absl::FunctionRef<void()> alongside = pack_previous;
  for (;;) {
    QV_ASSIGN_OR_RETURN(
        BatchParts<CompactPath> batch,
        cursor.next_parts(adapter, kSearchBatchSize, previous.empty() ? nullptr : &alongside));
    if (!previous.empty()) pack_previous();  // not run beside a round
    QV_TRY(std::exchange(packing, ok_status()));
    if (!batch) break;
    previous = std::move(*batch);
  }
  CompactSearchResult out;
  out.path_count = packed.path_count();
  out.batches = packed.finish();
  out.stats = cursor.stats();
  out.state_names = std::make_shared<const std::vector<std::string>>(kernel.state_names());
  return out;
}

}  // namespace qv
