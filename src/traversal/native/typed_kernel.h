// Typed native kernels: kernels that read payload records of their own types from a graph store
// instead of dynamic Values through column readers.
//
// A typed kernel K declares
//   using State      = ...;  // the per-path state: copyable, describes itself to the state encoder
//   using NodeRecord = ...;  // decoded from node payload rows (EmptyRecord when none are needed)
//   using EdgeRecord = ...;  // decoded from edge payload rows
//   State initial_state() const;
//   std::vector<PayloadField> node_fields() const;  // what NodeRecord is decoded from
//   std::vector<PayloadField> edge_fields() const;  // what EdgeRecord is decoded from
//   template <class Ctx> Result<Transition<State>> transition(const Ctx& ctx) const;
// where `ctx` is a `TypedEdgeCtx` over the store the search runs on: the kernel reads records
// with `ctx.store.edge(ctx.edge)` / `ctx.store.node(...)` and ids with `ctx.store.external_node`.
// The kernel object is only read during a search.
//
// Instead of `transition`, a kernel may declare
//   template <class Store> B bind(const Store& store) const;
// returning an object B with that `transition(ctx)`. A search binds the kernel to its store once
// (a stream once per batch) and asks B for every edge: what depends only on the kernel and the
// graph (an external id resolved to the internal node, say) is then worked out once, not per
// edge. B may borrow from the kernel and the store, which outlive it.
#pragma once

#include <concepts>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "traversal/kernel.h"
#include "traversal/native/graph_store.h"
#include "traversal/state_encoder.h"
#include "traversal/typed/payload_batch.h"
#include "traversal/typed/record_decoding.h"

namespace qv {

// What a typed kernel sees for one edge, borrowed for one `transition` call.
template <class Store, class S>
struct TypedEdgeCtx {
  const Store& store;
  const S& state;      // the state at the edge's source node
  std::uint32_t src;   // internal id of the source node
  std::uint32_t dst;   // internal id of the destination node
  std::uint32_t edge;  // internal id of the edge
};

// Everything of a typed kernel except its transition, which is checked per store type.
template <class K>
concept TypedKernel =
    std::copy_constructible<K> && std::copy_constructible<typename K::State> &&
    Describable<typename K::State> && DecodableRecord<typename K::NodeRecord> &&
    DecodableRecord<typename K::EdgeRecord> && requires(const K& kernel) {
      { kernel.initial_state() } -> std::same_as<typename K::State>;
      { kernel.node_fields() } -> std::same_as<std::vector<PayloadField>>;
      { kernel.edge_fields() } -> std::same_as<std::vector<PayloadField>>;
    };

// A kernel without `bind` is its own bound form, borrowed.
template <class K>
struct UnboundKernel {
  const K& kernel;
  template <class Ctx>
  [[gnu::always_inline]] auto transition(const Ctx& ctx) const {
    return kernel.transition(ctx);
  }
};

// What answers the transitions of `kernel` over `store`: `kernel.bind(store)`, or the kernel
// itself when it has no `bind`.
template <class K, class Store>
auto bind_kernel(const K& kernel, const Store& store) {
  if constexpr (requires { kernel.bind(store); }) {
    return kernel.bind(store);
  } else {
    return UnboundKernel<K>{kernel};
  }
}

template <class K, class Store>
using BoundTypedKernel = decltype(bind_kernel(std::declval<const K&>(), std::declval<const Store&>()));

// A typed kernel that can run over store type `Store`.
template <class K, class Store>
concept TypedKernelFor =
    TypedKernel<K> && GraphStore<Store> &&
    std::same_as<typename Store::NodeRecord, typename K::NodeRecord> &&
    std::same_as<typename Store::EdgeRecord, typename K::EdgeRecord> &&
    requires(const BoundTypedKernel<K, Store>& bound,
             const TypedEdgeCtx<Store, typename K::State>& ctx) {
      { bound.transition(ctx) } -> std::same_as<Result<Transition<typename K::State>>>;
    };

// A typed kernel bound to a store, seen by the engine as a kernel: the initial state is the
// kernel's, and a transition builds the typed edge context over the store and asks the bound
// kernel. Borrows the kernel and the store.
template <TypedKernel K, class Store>
  requires TypedKernelFor<K, Store>
class TypedKernelAdapter {
 public:
  using State = typename K::State;

  TypedKernelAdapter(const K& kernel, const Store& store)
      : kernel_(kernel), bound_(bind_kernel(kernel, store)) {}

  const K& kernel() const { return kernel_; }
  State initial_state() const { return kernel_.initial_state(); }

  Result<Transition<State>> transition(const Store& store, const State& state, std::uint32_t src,
                                       std::uint32_t dst, std::uint32_t edge) const {
    return bound_.transition(TypedEdgeCtx<Store, State>{store, state, src, dst, edge});
  }

 private:
  const K& kernel_;
  BoundTypedKernel<K, Store> bound_;
};

}  // namespace qv
