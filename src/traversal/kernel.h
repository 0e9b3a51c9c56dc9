// The kernel contract: what a path search asks at every edge.
//
// A kernel carries a per-path state S. At each edge the engine hands it an `EdgeCtx` and the
// kernel answers with a `Transition`: reject the edge, follow it and go on (`Continue`), or follow
// it and end the path there (`Stop`), which makes the path a result. Kernels are shared read-only
// by the worker threads of a parallel search, so `transition` must be safe for concurrent use.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qv {

class Graph;

enum class TransitionKind : std::uint8_t { Reject, Continue, Stop };

// A kernel's answer for one edge. `Continue` and `Stop` carry the path's state after the edge.
template <class S>
class Transition {
 public:
  // The state is moved straight into place: it travels with every accepted edge, so each move
  // saved counts.
  static Transition reject() { return Transition(TransitionKind::Reject); }
  static Transition continue_with(S&& state) {
    return Transition(TransitionKind::Continue, std::move(state));
  }
  static Transition continue_with(const S& state) { return continue_with(S(state)); }
  static Transition stop(S&& state) { return Transition(TransitionKind::Stop, std::move(state)); }
  static Transition stop(const S& state) { return stop(S(state)); }

  TransitionKind kind() const { return kind_; }
  bool is_reject() const { return kind_ == TransitionKind::Reject; }
  bool is_stop() const { return kind_ == TransitionKind::Stop; }

  // The state after the edge; only for `Continue` and `Stop`.
  const S& state() const { return *state_; }
  S take_state() && { return std::move(*state_); }

 private:
  explicit Transition(TransitionKind kind) : kind_(kind) {}
  Transition(TransitionKind kind, S&& state) : kind_(kind), state_(std::in_place, std::move(state)) {}

  TransitionKind kind_;
  std::optional<S> state_;
};

// What a kernel sees for one edge, borrowed for the duration of one `transition` call.
//
// `cache` is the payload cache of the search worker making the call (each worker has its own),
// through which payload columns are read. The path's depth is not part of the context: a kernel
// that needs it keeps it in its state. The context is a template over the cache so that payload
// helpers can be members: they compile only for the cache types that offer column readers, and
// searches whose adapter keeps no cache never see them.
template <class S, class C>
struct EdgeCtx {
  const Graph& graph;
  const S& state;  // the state at the edge's source node
  C& cache;
  std::uint32_t src;   // internal id of the source node
  std::uint32_t dst;   // internal id of the destination node
  std::uint32_t edge;  // internal id of the edge, also its row in the edge payload table

  // The edge payload column `column` at this edge, as u64 (absent for a null cell). Defined in
  // traversal/edge_values.h for caches with column readers.
  Result<std::optional<std::uint64_t>> edge_u64(std::string_view column) const;
};

// A kernel usable with payload cache type C.
template <class K, class C>
concept Kernel = std::copy_constructible<typename K::State> &&
                 requires(const K& kernel, const EdgeCtx<typename K::State, C>& ctx) {
                   { kernel.initial_state() } -> std::same_as<typename K::State>;
                   {
                     kernel.transition(ctx)
                   } -> std::same_as<Result<Transition<typename K::State>>>;
                 };

}  // namespace qv
