/*
 * Evaluates a bound expression tree for one edge and returns a Value or an error. eval_arg looks
 * through aliases and dispatches on the node kind. Id columns are translated through the Repo,
 * payload cells are read through the column's reader, and literals, state slots and the current
 * element are borrowed rather than copied. Scalar and string operators get their operands
 * evaluated into an ArgList first, while list and struct operators get the raw argument
 * expressions plus the context and call back into eval_arg. And/Or short-circuit, and a
 * payload-column-versus-literal comparison is offered to the column reader before the general
 * path.
 */
#include "dsl/eval.h"

#include <cassert>

#include "dsl/ops/list.h"
#include "dsl/ops/scalar.h"
#include "dsl/ops/string.h"
#include "dsl/ops/struct_.h"

namespace qv {

namespace {

// Turns an operator's Result<Value> into an owned ArgValue, passing an error through unchanged;
// every computed (not borrowed) result goes through here.
Result<ArgValue> owned(Result<Value> r) {
  if (!r.ok()) return std::move(r).error();
  return ArgValue(std::move(r).value());
}

// An external id as U64 or Str, by the graph's id kind.
Result<ArgValue> id_value(const std::optional<GraphId>& id, const char* missing) {
  // An id is missing when the context has no Repo or the Repo has no external id for it; the
  // message says which id failed.
  if (!id) return Error(missing);
  if (id->is_u64()) return ArgValue(Value::u64(id->as_u64()));
  return ArgValue(Value::str(id->as_str()));
}

// The payload row a column reader reads for the current edge.
std::uint32_t payload_row(const BoundColumn& column, const EvalContext& ctx) {
  // Src and Dest read node payload rows by endpoint id, and Edge reads by edge id; with src=7,
  // dst=9, edge=42 a Dest column reads row 9.
  switch (column.kind) {
    case BoundColumn::Kind::Src: return ctx.src;
    case BoundColumn::Kind::Dest: return ctx.dst;
    default: return ctx.edge;
  }
}

// Ids and payload cells come back owned, while a state slot comes back borrowed.
Result<ArgValue> eval_column(const BoundColumn& column, const EvalContext& ctx) {
  using Kind = BoundColumn::Kind;
  switch (column.kind) {
    case Kind::SrcId:
      return id_value(ctx.graph ? ctx.graph->external_node(ctx.src) : std::nullopt, "missing src id");
    case Kind::DestId:
      return id_value(ctx.graph ? ctx.graph->external_node(ctx.dst) : std::nullopt, "missing dest id");
    case Kind::EdgeId:
      return id_value(ctx.graph ? ctx.graph->external_edge(ctx.edge) : std::nullopt, "missing edge id");
    case Kind::Src:
    case Kind::Dest:
    case Kind::Edge:
      return owned(column.reader.value(payload_row(column, ctx)));
    case Kind::State:
      // Binding sizes every state vector to the kernel's state names.
      assert(column.slot < ctx.state.size());
      return ArgValue::borrow(ctx.state[column.slot].get());
    // Yields a default ArgValue owning a default Value, with no error.
    case Kind::MissingState:
      return ArgValue();
  }
  // Reached only for a kind value outside the enum.
  return Error("unknown column kind");
}

// Only the branch the predicate picks is evaluated, so an error in the other branch never
// surfaces; a Null predicate picks falsy.
Result<ArgValue> eval_ternary(const expr_node::Ternary<BoundColumn>& t, const EvalContext& ctx) {
  QV_ASSIGN_OR_RETURN(ArgValue predicate, eval_arg(*t.predicate, ctx));
  QV_ASSIGN_OR_RETURN(bool chosen, truthy(predicate.get()));
  return eval_arg(chosen ? *t.truthy : *t.falsy, ctx);
}

Result<ArgValue> eval_scalar_node(const expr_node::Scalar<BoundColumn>& s, const EvalContext& ctx) {
  // And/Or are handled before any operand is evaluated so the right operand can be skipped;
  // arguments past the second are ignored.
  if (s.op == ScalarOp::And || s.op == ScalarOp::Or) {
    if (s.args.size() < 2) return Error(missing_scalar_arg(s.args.size()));
    return owned(s.op == ScalarOp::And ? eval_and(s.args[0], s.args[1], ctx)
                                       : eval_or(s.args[0], s.args[1], ctx));
  }
  // The fast path returns nullopt for non-comparisons and for operand shapes it does not cover,
  // falling through to the general path.
  if (auto fast = try_eval_scalar_fast_path(s.op, s.args, ctx)) return owned(std::move(*fast));
  ArgList values;
  QV_TRY(eval_args(s.args, ctx, values));
  return owned(eval_scalar_op(s.op, values));
}

// Evaluates a boolean operand: Null counts as false, anything but Bool and Null is an error.
Result<bool> eval_bool(const BoundExpr& expr, const EvalContext& ctx) {
  QV_ASSIGN_OR_RETURN(ArgValue v, eval_arg(expr, ctx));
  return truthy(v.get());
}

}  // namespace

// unaliased() strips every Alias layer first, so the Alias case below never matches.
Result<ArgValue> eval_arg(const BoundExpr& expr, const EvalContext& ctx) {
  const BoundExpr& e = expr.unaliased();
  switch (e.kind()) {
    case ExprKind::Column:
      return eval_column(e.as_column(), ctx);
    case ExprKind::Element:
      // element is set only in a context made by with_element, so pl.element() outside a list
      // evaluation fails here.
      if (ctx.element == nullptr) return Error("pl.element() is only valid inside list.eval/list.filter");
      return ArgValue::borrow(*ctx.element);
    case ExprKind::Literal:
      return ArgValue::borrow(e.as_literal());
    case ExprKind::Alias:
      break;  // looked through above
    case ExprKind::Ternary:
      return eval_ternary(e.as_ternary(), ctx);
    case ExprKind::Scalar:
      return eval_scalar_node(e.as_scalar(), ctx);
    // String operators evaluate all operands eagerly, in order; the first error ends the
    // evaluation.
    case ExprKind::String: {
      const auto& s = e.as_string();
      ArgList values;
      QV_TRY(eval_args(s.args, ctx, values));
      return owned(eval_string_op(s.op, values));
    }
    // List and struct operators receive their argument expressions unevaluated and evaluate them
    // with ctx themselves.
    case ExprKind::List:
      return owned(eval_list_with_exprs(e.as_list().op, e.as_list().args, ctx));
    case ExprKind::Struct:
      return owned(eval_struct_with_exprs(e.as_struct().op, e.as_struct().args, ctx));
  }
  return Error("unknown expression kind");
}

// take() moves an owned result out and copies a borrowed one, so the returned Value never refers
// into the tree, the state or the element.
Result<Value> eval(const BoundExpr& expr, const EvalContext& ctx) {
  QV_ASSIGN_OR_RETURN(ArgValue v, eval_arg(expr, ctx));
  return std::move(v).take();
}

// Reserves on top of what out already holds, since callers may append to a non-empty list; on
// error, values appended so far stay in out.
Status eval_args(std::span<const BoundExpr> exprs, const EvalContext& ctx, ArgList& out) {
  out.reserve(out.size() + exprs.size());
  for (const auto& e : exprs) {
    QV_ASSIGN_OR_RETURN(ArgValue v, eval_arg(e, ctx));
    out.push_back(std::move(v));
  }
  return ok_status();
}

// A false or Null left operand returns false without evaluating right; for example Null AND x
// never evaluates x.
Result<Value> eval_and(const BoundExpr& left, const BoundExpr& right, const EvalContext& ctx) {
  QV_ASSIGN_OR_RETURN(bool l, eval_bool(left, ctx));
  if (!l) return Value::boolean(false);
  QV_ASSIGN_OR_RETURN(bool r, eval_bool(right, ctx));
  return Value::boolean(r);
}

// A true left operand returns true without evaluating right; Null OR Null gives false.
Result<Value> eval_or(const BoundExpr& left, const BoundExpr& right, const EvalContext& ctx) {
  QV_ASSIGN_OR_RETURN(bool l, eval_bool(left, ctx));
  if (l) return Value::boolean(true);
  QV_ASSIGN_OR_RETURN(bool r, eval_bool(right, ctx));
  return Value::boolean(r);
}

std::optional<Result<Value>> try_eval_scalar_fast_path(ScalarOp op, std::span<const BoundExpr> args,
                                                       const EvalContext& ctx) {
  // Fewer than two arguments yields an error wrapped in the optional, not nullopt, so the caller
  // returns it instead of taking the general path.
  if (!is_comparison(op)) return std::nullopt;
  if (args.size() < 2) return Result<Value>(Error(missing_scalar_arg(args.size())));
  // Looking through aliases lets an aliased column or literal still take the fast path.
  const BoundExpr& a = args[0].unaliased();
  const BoundExpr& b = args[1].unaliased();
  if (a.kind() == ExprKind::Column && b.kind() == ExprKind::Literal) {
    const BoundColumn& column = a.as_column();
    if (column.is_payload()) {
      // The final flag is false here, where the literal is the right operand, and true below,
      // where it is the left.
      return column.reader.eval_scalar_literal(payload_row(column, ctx), op, b.as_literal(), false);
    }
  } else if (a.kind() == ExprKind::Literal && b.kind() == ExprKind::Column) {
    const BoundColumn& column = b.as_column();
    if (column.is_payload()) {
      return column.reader.eval_scalar_literal(payload_row(column, ctx), op, a.as_literal(), true);
    }
  }
  return std::nullopt;
}

}  // namespace qv
