// weighted_budget: paths from the start nodes to one target node whose summed edge weight stays
// within a budget.
//
// Every edge adds its weight (a payload column chosen by the caller) to the path's running total,
// saturating at the largest u64; an edge that would take the total over the budget is rejected;
// a path stops, and becomes a result, as soon as it reaches the target (compared by external id,
// of the same kind). Two forms share the parameters:
//   WeightedBudget       the plain form: reads the weight through the column readers; a null
//                        weight rejects the edge, float columns holding whole numbers are read.
//   WeightedBudgetTyped  the typed form: reads pre-decoded BudgetEdge records from an integer
//                        column; a null weight counts as 0.
// Both register under "weighted_budget" when the library is loaded.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "graph/graph.h"
#include "graph/graph_id.h"
#include "traversal/edge_values.h"
#include "traversal/kernel.h"
#include "traversal/state_encoder.h"
#include "traversal/typed/payload_batch.h"
#include "traversal/typed/record_decoding.h"

namespace qv::examples {

struct BudgetState {
  std::uint64_t spent = 0;  // total weight of the path so far

  Status describe(Encoder& encoder) const {
    return encoder.record([&](Object& object) -> Status { return object.field("spent", spent); });
  }
};

// The typed form's edge record, decoded from the one column the kernel reads (`edge_fields`). The
// column keeps the caller's name, so a message about it names the column the caller chose.
struct BudgetEdge {
  std::uint64_t weight = 0;
  static Result<BudgetEdge> decode(const ArrowRow& row);
  static Result<std::vector<BudgetEdge>> decode_batch(const arrow::RecordBatch& batch);
};

namespace budget_detail {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace budget_detail

class WeightedBudget {
 public:
  using State = BudgetState;

  // Reads "weight_col" (string), "budget" (non-negative integer) and "target" (non-negative
  // integer or string), failing in that order; other members are ignored. The target is an
  // external id as is: no name translation happens.
  static Result<WeightedBudget> from_params(const nlohmann::json& params);

  State initial_state() const { return State{}; }

  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    QV_ASSIGN_OR_RETURN(std::optional<std::uint64_t> weight, ctx.edge_u64(weight_col_));
    if (!weight) return Transition<State>::reject();
    return step(ctx.state, *weight, [&] {
      const std::optional<GraphId> dst = ctx.graph.repo().external_node(ctx.dst);
      return dst && *dst == target_.borrow();
    });
  }

  // The common part of both forms: the new total, the budget check, then (only for an edge within
  // budget) the target check `at_target()`.
  template <class AtTarget>
  [[gnu::always_inline]] Transition<State> step(const State& state, std::uint64_t weight,
                                                AtTarget&& at_target) const {
    const std::uint64_t total = budget_detail::saturating_add(state.spent, weight);
    if (total > budget_) return Transition<State>::reject();
    if (at_target()) return Transition<State>::stop(State{total});
    return Transition<State>::continue_with(State{total});
  }

  const std::string& weight_col() const { return weight_col_; }
  const OwnedGraphId& target() const { return target_; }
  std::uint64_t budget() const { return budget_; }

 private:
  WeightedBudget(std::string weight_col, OwnedGraphId target, std::uint64_t budget)
      : weight_col_(std::move(weight_col)), target_(std::move(target)), budget_(budget) {}

  std::string weight_col_;
  OwnedGraphId target_;
  std::uint64_t budget_;
};

class WeightedBudgetTyped {
 public:
  using State = BudgetState;
  using NodeRecord = EmptyRecord;
  using EdgeRecord = BudgetEdge;

  explicit WeightedBudgetTyped(WeightedBudget params) : params_(std::move(params)) {}

  State initial_state() const { return State{}; }
  std::vector<PayloadField> node_fields() const { return {}; }
  std::vector<PayloadField> edge_fields() const {
    return {PayloadField(params_.weight_col())};
  }

  // The kernel bound to a store: the target's internal node, looked up once.
  class Bound {
   public:
    // The store's node whose external id is the target, of the same kind, when there is one.
    // External ids are unique in a graph, so a destination is the target exactly when it is that
    // node; kNoNode, above every internal id, matches no destination.
    Bound(const WeightedBudget& params, std::optional<std::uint32_t> target)
        : params_(params), target_(target ? *target : kNoNode) {}

    template <class Ctx>
    Result<Transition<State>> transition(const Ctx& ctx) const {
      QV_ASSIGN_OR_RETURN(const BudgetEdge* edge, ctx.store.edge(ctx.edge));
      return params_.step(ctx.state, edge->weight, [&] { return ctx.dst == target_; });
    }

   private:
    static constexpr std::uint64_t kNoNode = std::numeric_limits<std::uint64_t>::max();
    const WeightedBudget& params_;
    std::uint64_t target_;
  };

  template <class Store>
  Bound bind(const Store& store) const {
    return Bound(params_, store.resolve_node(params_.target().borrow()));
  }

 private:
  WeightedBudget params_;
};

// The library's kernels are registered by static objects in kernels.cc. A static library only
// contributes the object files something refers to, so the module (and the tests) call this
// function, which does nothing but tie kernels.cc, and with it the registrations, into the link.
void link_example_kernels();

}  // namespace qv::examples
