// Decoded payload records of a graph, and the per-graph cache that keeps them between searches.
//
// With the cache, a graph's payload columns are decoded once per distinct key (the kernel's node
// and edge field lists and its two record types) and shared, never copied, by every later run and
// stream with that key. The cache belongs to the Python graph object, which empties it whenever
// the payload tables are replaced, and is used by one thread at a time. What it stores per key is
// a shared slot: a cell filled by the first successful decoding, which running streams may hold
// on to (and fill) after the cache has moved on.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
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
};

// What decoded payloads are cached under. Record types are identified by their type_index.
struct TypedCacheKey {
  std::vector<PayloadField> node_fields;
  std::vector<PayloadField> edge_fields;
  std::type_index node_type;
  std::type_index edge_type;

  friend bool operator==(const TypedCacheKey&, const TypedCacheKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TypedCacheKey& key) {
    return H::combine(std::move(h), key.node_fields, key.edge_fields, key.node_type.hash_code(),
                      key.edge_type.hash_code());
  }
};

// The type-erased cache value; the concrete slot type is checked on every lookup.
class PayloadSlotBase {
 public:
  virtual ~PayloadSlotBase() = default;
};

// A shared cell holding, once filled, the decoded payloads. Safe for concurrent use.
template <class N, class E>
class PayloadSlot final : public PayloadSlotBase {
 public:
  using Payloads = DecodedPayloads<N, E>;

  // The payloads, or null while the slot is empty.
  std::shared_ptr<const Payloads> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  // Stores `payloads` unless the slot was filled meanwhile, and returns what the slot holds.
  std::shared_ptr<const Payloads> fill(std::shared_ptr<const Payloads> payloads) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) value_ = std::move(payloads);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Payloads> value_;
};

template <TypedKernel K>
using KernelPayloads = DecodedPayloads<typename K::NodeRecord, typename K::EdgeRecord>;
template <TypedKernel K>
using KernelPayloadSlot = PayloadSlot<typename K::NodeRecord, typename K::EdgeRecord>;

// The key of a kernel: its node fields, its edge fields and its two record types.
template <TypedKernel K>
TypedCacheKey typed_cache_key(const K& kernel) {
  return TypedCacheKey{kernel.node_fields(), kernel.edge_fields(),
                       std::type_index(typeid(typename K::NodeRecord)),
                       std::type_index(typeid(typename K::EdgeRecord))};
}

// "typed payload cache stored an unexpected payload type".
Error unexpected_payload_type();

class TypedPayloadCache {
 public:
  TypedPayloadCache() = default;
  TypedPayloadCache(TypedPayloadCache&&) noexcept = default;
  TypedPayloadCache& operator=(TypedPayloadCache&&) noexcept = default;

  // The shared slot for the kernel's key, created empty when the key is new. Nothing is decoded.
  template <TypedKernel K>
  Result<std::shared_ptr<KernelPayloadSlot<K>>> payload_slot(const K& kernel) {
    TypedCacheKey key = typed_cache_key(kernel);
    auto found = slots_.find(key);
    if (found != slots_.end()) {
      auto slot = std::dynamic_pointer_cast<KernelPayloadSlot<K>>(found->second);
      if (!slot) return unexpected_payload_type();
      return slot;
    }
    auto slot = std::make_shared<KernelPayloadSlot<K>>();
    slots_.emplace(std::move(key), slot);
    return slot;
  }

  // Distinct keys cached.
  std::size_t size() const { return slots_.size(); }

 private:
  absl::flat_hash_map<TypedCacheKey, std::shared_ptr<PayloadSlotBase>> slots_;
};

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

// The payloads the slot holds, decoded and stored first if it is empty. A decoding error leaves
// the slot empty, so a later call decodes again.
template <TypedKernel K>
Result<std::shared_ptr<const KernelPayloads<K>>> cached_payloads(KernelPayloadSlot<K>& slot,
                                                                 const Graph& graph,
                                                                 const K& kernel) {
  if (auto held = slot.get()) return held;
  QV_ASSIGN_OR_RETURN(KernelPayloads<K> decoded, decode_payloads(graph, kernel));
  return slot.fill(std::make_shared<const KernelPayloads<K>>(std::move(decoded)));
}

}  // namespace qv
