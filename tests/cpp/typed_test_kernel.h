// A small typed kernel for the native-search units: it sums u64 edge weights along a path within
// a budget, ends a path at every node whose internal id is a multiple of `stop_every`, and, in
// its node-record form, rejects edges into nodes of a blocked colour.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "traversal/kernel.h"
#include "traversal/state_encoder.h"
#include "traversal/typed/payload_batch.h"
#include "traversal/typed/record_decoding.h"

namespace qv::testing {

// Edge records decoded so far, by any test (the cache tests count decodings with it).
inline std::atomic<std::uint64_t> edge_decodes{0};

struct WeightEdge {
  std::uint64_t weight = 0;
  static Result<WeightEdge> decode(const ArrowRow& row) {
    edge_decodes.fetch_add(1, std::memory_order_relaxed);
    QV_ASSIGN_OR_RETURN(std::optional<std::uint64_t> weight, row.u64("weight"));
    return WeightEdge{weight.value_or(0)};
  }
};

struct ColorNode {
  std::uint64_t color = 0;
  static Result<ColorNode> decode(const ArrowRow& row) {
    QV_ASSIGN_OR_RETURN(std::optional<std::uint64_t> color, row.u64("color"));
    return ColorNode{color.value_or(0)};
  }
};

struct SumState {
  std::uint64_t total = 0;
  std::uint64_t steps = 0;
  Status describe(Encoder& encoder) const {
    return encoder.record([&](Object& o) -> Status {
      QV_TRY(o.field("total", total));
      return o.field("steps", steps);
    });
  }
};

template <class N>
struct SumKernel {
  using State = SumState;
  using NodeRecord = N;
  using EdgeRecord = WeightEdge;

  std::string weight_col = "weight";
  std::uint64_t budget = 20;
  std::uint32_t stop_every = 5;
  std::uint64_t blocked_color = 3;

  State initial_state() const { return State{}; }
  std::vector<PayloadField> node_fields() const {
    if constexpr (std::same_as<N, ColorNode>) {
      return {PayloadField("color")};
    } else {
      return {};
    }
  }
  std::vector<PayloadField> edge_fields() const {
    return {PayloadField::aliased(weight_col, "weight")};
  }

  template <class Ctx>
  Result<Transition<State>> transition(const Ctx& ctx) const {
    QV_ASSIGN_OR_RETURN(const WeightEdge* edge, ctx.store.edge(ctx.edge));
    if constexpr (std::same_as<N, ColorNode>) {
      QV_ASSIGN_OR_RETURN(const ColorNode* node, ctx.store.node(ctx.dst));
      if (node->color == blocked_color) return Transition<State>::reject();
    }
    if (edge->weight > budget - ctx.state.total) return Transition<State>::reject();
    State next{ctx.state.total + edge->weight, ctx.state.steps + 1};
    QV_ASSIGN_OR_RETURN(auto id, ctx.store.external_node(ctx.dst));
    if (!id) return Error("destination without id");
    if (ctx.dst % stop_every == 0) return Transition<State>::stop(next);
    return Transition<State>::continue_with(next);
  }
};

}  // namespace qv::testing
