// Decoded payload records of a graph, and how the graph's derived cache keeps them between
// searches.
//
// With the cache, a graph's payload columns are decoded once per distinct key (the kernel's node
// and edge field lists and its two record types) and shared, never copied, by every later run and
// stream with that key. What the cache keeps per key is a shared slot: a cell filled by the first
// successful decoding, which running streams may hold on to (and fill) after the cache has moved
// on or dropped it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/budget_cache.h"
#include "base/error.h"
#include "graph/derived_cache.h"
#include "graph/graph.h"
#include "traversal/native/typed_kernel.h"
#include "traversal/typed/payload_batch.h"
#include "traversal/typed/record_decoding.h"

namespace qv {

// The decoded records of one graph: one node record per node and one edge record per edge, in
// internal id order. Shared read-only once decoded.
template <class N, class E>
struct DecodedPayloads {
  std::shared_ptr<const std::vector<N>> nodes;
  std::shared_ptr<const std::vector<E>> edges;

  // The memory the records take (what they own beyond their own size is not counted).
  std::size_t bytes() const {
    return (nodes ? nodes->capacity() * sizeof(N) : 0) + (edges ? edges->capacity() * sizeof(E) : 0);
  }
};

// Decoded payloads are kept in the graph's derived cache, beside the other data derived from the
// payload columns, so one byte budget bounds them all and replacing the payload tables drops them.
using TypedPayloadCache = DerivedCache;

template <TypedKernel K>
using KernelPayloads = DecodedPayloads<typename K::NodeRecord, typename K::EdgeRecord>;
// A shared cell holding, once filled, a kernel's decoded payloads. Safe for concurrent use.
template <TypedKernel K>
using KernelPayloadSlot = BudgetCache::Cell<KernelPayloads<K>>;

// What a kernel's payloads are cached under: its node fields and its edge fields (the cache tells
// values of other record types apart by their type).
std::string typed_cache_key(const std::vector<PayloadField>& node_fields,
                            const std::vector<PayloadField>& edge_fields);

// The shared slot for the kernel's key, created empty when the key is new. Nothing is decoded.
template <TypedKernel K>
std::shared_ptr<KernelPayloadSlot<K>> payload_slot(TypedPayloadCache& cache, const K& kernel) {
  return cache.cell<KernelPayloads<K>>(typed_cache_key(kernel.node_fields(), kernel.edge_fields()));
}

// Decodes the graph's payload tables for the kernel: the node table projected to the node fields
// (for none, a batch without columns that keeps the table's row count) and the edge table
// projected to the edge fields, each decoded row by row. Projection and decoding errors are returned unchanged.
template <TypedKernel K>
Result<KernelPayloads<K>> decode_payloads(const Graph& graph, const K& kernel) {
  using N = typename K::NodeRecord;
  using E = typename K::EdgeRecord;
  const Repo& repo = graph.repo();
  const std::vector<PayloadField> node_fields = kernel.node_fields();
  const std::vector<PayloadField> edge_fields = kernel.edge_fields();
  // Decoding reads cells without bounds checks: the columns are checked in full first.
  for (const PayloadField& field : node_fields) {
    QV_TRY(repo.validate_payload(*repo.node_payloads(), field.source));
  }
  for (const PayloadField& field : edge_fields) {
    QV_TRY(repo.validate_payload(*repo.edge_payloads(), field.source));
  }
  QV_ASSIGN_OR_RETURN(BatchPtr node_batch, project_batch(*repo.node_payloads(), node_fields));
  QV_ASSIGN_OR_RETURN(BatchPtr edge_batch, project_batch(*repo.edge_payloads(), edge_fields));
  QV_ASSIGN_OR_RETURN(std::vector<N> nodes, decode_all<N>(*node_batch));
  QV_ASSIGN_OR_RETURN(std::vector<E> edges, decode_all<E>(*edge_batch));
  return KernelPayloads<K>{std::make_shared<const std::vector<N>>(std::move(nodes)),
                           std::make_shared<const std::vector<E>>(std::move(edges))};
}

// The payloads the slot holds, decoded and stored first if it is empty (concurrent first callers
// decode once). A decoding error leaves the slot empty, so a later call decodes again.
template <TypedKernel K>
Result<std::shared_ptr<const KernelPayloads<K>>> cached_payloads(KernelPayloadSlot<K>& slot,
                                                                 const Graph& graph,
                                                                 const K& kernel) {
  return slot.get_or_make([&]() -> Result<std::shared_ptr<const KernelPayloads<K>>> {
    QV_ASSIGN_OR_RETURN(KernelPayloads<K> decoded, decode_payloads(graph, kernel));
    return std::make_shared<const KernelPayloads<K>>(std::move(decoded));
  });
}

}  // namespace qv
