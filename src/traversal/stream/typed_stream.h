// Streams of typed native kernels: a serial Cursor over a graph store, started lazily.
//
// Opening takes what must happen on the thread that owns the graph object (the payload cache
// slot) and validates the options; the start (decoding into the slot, or opening the Parquet
// files) waits for the first pull inside a Deferred.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/graph.h"
#include "traversal/algo.h"
#include "traversal/engine/cursor.h"
#include "traversal/native/native_adapter.h"
#include "traversal/native/owner_handle.h"
#include "traversal/native/typed_kernel.h"
#include "traversal/stream/deferred.h"
#include "traversal/stream/managed.h"
#include "traversal/stream/native_batch_stream.h"
#include "traversal/typed/parquet_files.h"
#include "traversal/typed/typed_payload_cache.h"
#include "traversal/typed/typed_run.h"

namespace qv {

template <TypedKernel K>
using TypedCursor = Cursor<typename K::State, NoPayloadCache>;

// A typed kernel searched serially over a store, one batch per pull. The statistics are the
// cursor's plus the store's payload counters (nothing for the eager store).
template <class K, class Store>
  requires TypedKernelFor<K, Store>
class TypedStream {
 public:
  TypedStream(Store store, TypedCursor<K> cursor, K kernel)
      : store_(std::move(store)), cursor_(std::move(cursor)), kernel_(std::move(kernel)) {}

  BatchResult next_batch(std::size_t batch_size) {
    TypedKernelAdapter<K, Store> kernel_adapter(kernel_, store_);
    NativeSearchAdapter<Store, TypedKernelAdapter<K, Store>> adapter(store_, kernel_adapter);
    auto batch = cursor_.next_batch(adapter, batch_size);
    if (!batch.ok()) {
      cursor_.close();
      return std::move(batch).error();
    }
    if (!*batch) return std::optional<OwnedSearchResult>();
    return std::optional<OwnedSearchResult>(OwnedSearchResult{std::move(**batch), stats()});
  }

  SearchStats stats() const {
    SearchStats stats = cursor_.stats();
    store_.add_payload_stats(stats);
    return stats;
  }
  void close() { cursor_.close(); }

 private:
  Store store_;
  TypedCursor<K> cursor_;
  K kernel_;
};

template <class K, class Store>
NativeBatchStreamPtr make_typed_stream(Store store, TypedCursor<K> cursor, K kernel) {
  return make_managed(std::make_unique<TypedStream<K, Store>>(std::move(store), std::move(cursor),
                                                              std::move(kernel)));
}

template <class C, class F>
NativeBatchStreamPtr make_deferred(C cursor, F start) {
  return make_managed(std::make_unique<Deferred<C, F>>(std::move(cursor), std::move(start)));
}

// Takes the kernel's slot from the cache now; the first pull fills it if needed and searches over
// the shared decoded records. The stream holds the slot, so the records it decoded stay with it
// even when the cache drops them.
template <TypedKernel K>
  requires TypedKernelFor<K, TypedEagerStore<K>>
Result<NativeBatchStreamPtr> stream_typed_eager_cached(std::shared_ptr<const Graph> graph,
                                                       TypedPayloadCache& cache, K kernel,
                                                       RunOptions options) {
  auto slot = payload_slot(cache, kernel);
  QV_ASSIGN_OR_RETURN(TypedCursor<K> cursor, TypedCursor<K>::create(std::move(options)));
  auto start = [graph = std::move(graph), slot = std::move(slot),
                kernel = std::move(kernel)](TypedCursor<K> cursor) mutable
      -> Result<NativeBatchStreamPtr> {
    using Nodes = std::vector<typename K::NodeRecord>;
    using Edges = std::vector<typename K::EdgeRecord>;
    QV_ASSIGN_OR_RETURN(auto payloads, cached_payloads(*slot, *graph, kernel));
    QV_ASSIGN_OR_RETURN(TypedEagerStore<K> store,
                        TypedEagerStore<K>::create(OwnerHandle<Graph>::shared(graph),
                                                   OwnerHandle<Nodes>::shared(payloads->nodes),
                                                   OwnerHandle<Edges>::shared(payloads->edges)));
    return make_typed_stream<K>(std::move(store), std::move(cursor), std::move(kernel));
  };
  return make_deferred(std::move(cursor), std::move(start));
}

// No file is opened before the first pull; a missing file fails there ("failed to open <path>").
template <TypedKernel K>
  requires TypedKernelFor<K, TypedParquetStore<K>>
Result<NativeBatchStreamPtr> stream_typed_parquet_lazy(std::shared_ptr<const Graph> graph,
                                                       ParquetPaths paths, K kernel,
                                                       RunOptions options) {
  QV_ASSIGN_OR_RETURN(TypedCursor<K> cursor, TypedCursor<K>::create(std::move(options)));
  auto start = [graph = std::move(graph), paths = std::move(paths),
                kernel = std::move(kernel)](TypedCursor<K> cursor) mutable
      -> Result<NativeBatchStreamPtr> {
    QV_ASSIGN_OR_RETURN(TypedParquetStore<K> store,
                        TypedParquetStore<K>::from_owner(OwnerHandle<Graph>::shared(graph),
                                                         std::move(paths), kernel.node_fields(),
                                                         kernel.edge_fields()));
    return make_typed_stream<K>(std::move(store), std::move(cursor), std::move(kernel));
  };
  return make_deferred(std::move(cursor), std::move(start));
}

}  // namespace qv
