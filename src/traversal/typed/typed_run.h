// The three ways a typed native kernel search runs, each serially on the calling thread through
// the native adapter (whatever `options.parallel` says):
//   run_typed_eager         decodes the graph's payload tables for this run only;
//   run_typed_eager_cached  decodes them once per graph and key, through the graph's cache;
//   run_typed_parquet_lazy  reads records from the Parquet files only where the search reaches.
// Each returns owned paths with encoded states and the search's statistics; the lazy run adds the
// store's six payload counters, which stay 0 for the eager runs.
#pragma once

#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/graph.h"
#include "traversal/algo.h"
#include "traversal/engine/cursor.h"
#include "traversal/native/eager_graph_store.h"
#include "traversal/native/native_adapter.h"
#include "traversal/native/owned_result.h"
#include "traversal/native/owner_handle.h"
#include "traversal/native/typed_kernel.h"
#include "traversal/typed/parquet_files.h"
#include "traversal/typed/parquet_graph_store.h"
#include "traversal/typed/typed_payload_cache.h"

namespace qv {

template <TypedKernel K>
using TypedEagerStore = EagerGraphStore<typename K::NodeRecord, typename K::EdgeRecord>;
template <TypedKernel K>
using TypedParquetStore = ParquetGraphStore<typename K::NodeRecord, typename K::EdgeRecord>;

// A whole serial search of `kernel` over `store`, with the store's payload counters added to the
// statistics. The common last step of every typed run.
template <class Store, class K>
  requires TypedKernelFor<K, Store>
Result<OwnedSearchResult> run_typed_on_store(const Store& store, const K& kernel,
                                             RunOptions options) {
  TypedKernelAdapter<K, Store> kernel_adapter(kernel, store);
  NativeSearchAdapter<Store, TypedKernelAdapter<K, Store>> adapter(store, kernel_adapter);
  QV_ASSIGN_OR_RETURN(OwnedSearchResult result, search_serial(adapter, std::move(options)));
  store.add_payload_stats(result.stats);
  return result;
}

// An eager store over the graph and the two record lists (all borrowed), then the search.
template <TypedKernel K>
  requires TypedKernelFor<K, TypedEagerStore<K>>
Result<OwnedSearchResult> run_typed_payloads(const Graph& graph, const K& kernel,
                                             const std::vector<typename K::NodeRecord>& nodes,
                                             const std::vector<typename K::EdgeRecord>& edges,
                                             RunOptions options) {
  using Nodes = std::vector<typename K::NodeRecord>;
  using Edges = std::vector<typename K::EdgeRecord>;
  QV_ASSIGN_OR_RETURN(TypedEagerStore<K> store,
                      TypedEagerStore<K>::create(OwnerHandle<Graph>::borrowed(graph),
                                                 OwnerHandle<Nodes>::borrowed(nodes),
                                                 OwnerHandle<Edges>::borrowed(edges)));
  return run_typed_on_store(store, kernel, std::move(options));
}

// Decodes the payload tables for this run (dropped when it ends), then searches.
template <TypedKernel K>
  requires TypedKernelFor<K, TypedEagerStore<K>>
Result<OwnedSearchResult> run_typed_eager(const Graph& graph, K kernel, RunOptions options) {
  QV_ASSIGN_OR_RETURN(KernelPayloads<K> payloads, decode_payloads(graph, kernel));
  return run_typed_payloads(graph, kernel, *payloads.nodes, *payloads.edges, std::move(options));
}

// Takes the kernel's slot from the graph's cache, decodes into it if it is empty, then searches
// over the cached records.
template <TypedKernel K>
  requires TypedKernelFor<K, TypedEagerStore<K>>
Result<OwnedSearchResult> run_typed_eager_cached(const Graph& graph, TypedPayloadCache& cache,
                                                 K kernel, RunOptions options) {
  auto slot = payload_slot(cache, kernel);
  QV_ASSIGN_OR_RETURN(auto payloads, cached_payloads(*slot, graph, kernel));
  return run_typed_payloads(graph, kernel, *payloads->nodes, *payloads->edges,
                            std::move(options));
}

// A lazy store over the graph's topology and the Parquet files, then the search. The store, its
// open files and its records are dropped when the run ends.
template <TypedKernel K>
  requires TypedKernelFor<K, TypedParquetStore<K>>
Result<OwnedSearchResult> run_typed_parquet_lazy(const Graph& graph, ParquetPaths paths, K kernel,
                                                 RunOptions options) {
  QV_ASSIGN_OR_RETURN(TypedParquetStore<K> store,
                      TypedParquetStore<K>::from_owner(OwnerHandle<Graph>::borrowed(graph),
                                                       std::move(paths), kernel.node_fields(),
                                                       kernel.edge_fields()));
  return run_typed_on_store(store, kernel, std::move(options));
}

}  // namespace qv
