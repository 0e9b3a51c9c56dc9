// Evaluation of bound expression trees, once per expression per edge of a search.
//
// The evaluator walks an `Expr<BoundColumn>` over an `EvalContext` (the graph, the path's state
// vector, the current list element and the ids of the edge and its endpoints) and returns a
// `Value` or an error. Scalar, string, list and struct operators live in dsl/ops; list and struct
// operators receive their argument expressions unevaluated and call back into `eval_arg`.
//
// Arguments are evaluated into `ArgValue`s that borrow literals, state slots and the current
// element instead of copying them: a list carried in the state (the nodes visited so far, say)
// is searched in place at every edge rather than deep-copied first. Argument lists of up to four
// values live on the stack, so comparisons, boolean logic and integer arithmetic over columns,
// literals and state slots evaluate without touching the heap.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dsl/expr.h"
#include "dsl/value.h"
#include "graph/repo.h"

namespace qv {

using BoundExpr = Expr<BoundColumn>;

// What one evaluation sees; borrowed for the call and never changed by it. A list evaluation
// makes a copy that differs only in `element`.
struct EvalContext {
  const Repo* graph = nullptr;             // translates internal ids to external ones
  std::span<const StateValue> state;       // indexed by BoundColumn::State slots
  const Value* element = nullptr;          // the current element inside list.eval / list.filter
  std::uint32_t src = 0;                   // internal id of the edge's source node
  std::uint32_t dst = 0;                   // internal id of the edge's destination node
  std::uint32_t edge = 0;                  // internal id of the edge (its payload row)

  EvalContext with_element(const Value& item) const {
    EvalContext inner = *this;
    inner.element = &item;
    return inner;
  }
};

// An evaluated argument: either borrowed from something that outlives the evaluation (a literal
// of the tree, a state slot, the current element) or owned.
class ArgValue {
 public:
  ArgValue() = default;
  ArgValue(Value value) : owned_(std::move(value)) {}  // NOLINT: implicit, an owned argument
  static ArgValue borrow(const Value& value) {
    ArgValue arg;
    arg.borrowed_ = &value;
    return arg;
  }

  const Value& get() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }
  const Value* operator->() const { return &get(); }
  // The value itself: moved out when owned, copied when borrowed.
  Value take() && { return borrowed_ != nullptr ? *borrowed_ : std::move(owned_); }

 private:
  Value owned_;
  const Value* borrowed_ = nullptr;
};

// Evaluated arguments in argument order, as the operators receive them.
using Args = std::span<const ArgValue>;
using ArgList = absl::InlinedVector<ArgValue, 4>;

// The value of `expr` in `ctx`.
Result<Value> eval(const BoundExpr& expr, const EvalContext& ctx);
// The same, borrowing literals, state slots and the current element.
Result<ArgValue> eval_arg(const BoundExpr& expr, const EvalContext& ctx);
// Appends the values of `exprs` to `out`, in order; the first error ends the call.
Status eval_args(std::span<const BoundExpr> exprs, const EvalContext& ctx, ArgList& out);

// Short-circuit boolean logic over unevaluated operands; the result is always a Bool.
Result<Value> eval_and(const BoundExpr& left, const BoundExpr& right, const EvalContext& ctx);
Result<Value> eval_or(const BoundExpr& left, const BoundExpr& right, const EvalContext& ctx);

// A comparison of a payload column with a literal (either way round), answered from the column's
// buffers without building the cell's Value. Anything else, and readers that cannot answer
// (list and struct columns), is not handled (nullopt). Answers equal the general comparison.
std::optional<Result<Value>> try_eval_scalar_fast_path(ScalarOp op, std::span<const BoundExpr> args,
                                                       const EvalContext& ctx);

// "expected boolean expression, got <debug form>" for anything but Bool and Null; Null is false.
inline Result<bool> truthy(const Value& v) {
  if (v.kind() == ValueKind::Bool) return v.bool_value();
  if (v.is_null()) return false;
  return v.truthy();
}

}  // namespace qv
