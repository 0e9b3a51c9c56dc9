#include "dsl/eval.h"

#include <cassert>

#include "dsl/ops/list.h"
#include "dsl/ops/scalar.h"
#include "dsl/ops/string.h"
#include "dsl/ops/struct_.h"

namespace qv {

namespace {

// Stores an operator's result (or passes its error on).
Status store(Result<Value>&& r, ArgValue& out) {
  if (!r.ok()) return std::move(r).error();
  out.set(std::move(r).value());
  return ok_status();
}

Status store(Truth t, ArgValue& out) {
  out.set(t == Truth::Null ? Value() : Value::boolean(t == Truth::True));
  return ok_status();
}

// An external id as U64 or Str, by the graph's id kind.
Status store_id(const std::optional<GraphId>& id, const char* missing, ArgValue& out) {
  if (!id) return Error(missing);
  out.set(id->is_u64() ? Value::u64(id->as_u64()) : Value::str(id->as_str()));
  return ok_status();
}

// The payload row a column reader reads for the current edge.
std::uint32_t payload_row(const BoundColumn& column, const EvalContext& ctx) {
  switch (column.kind) {
    case BoundColumn::Kind::Src: return ctx.src;
    case BoundColumn::Kind::Dest: return ctx.dst;
    default: return ctx.edge;
  }
}

Status eval_column(const BoundColumn& column, const EvalContext& ctx, ArgValue& out) {
  using Kind = BoundColumn::Kind;
  const Repo* graph = ctx.graph;
  switch (column.kind) {
    case Kind::SrcId:
      return store_id(graph ? graph->external_node(ctx.src) : std::nullopt, "missing src id", out);
    case Kind::DestId:
      return store_id(graph ? graph->external_node(ctx.dst) : std::nullopt, "missing dest id", out);
    case Kind::EdgeId:
      return store_id(graph ? graph->external_edge(ctx.edge) : std::nullopt, "missing edge id", out);
    case Kind::Src:
    case Kind::Dest:
    case Kind::Edge:
      return store(column.reader.value(payload_row(column, ctx)), out);
    case Kind::State:
      // Binding sizes every state vector to the kernel's state names.
      assert(column.slot < ctx.state.size());
      out.set_borrowed(ctx.state[column.slot].get());
      return ok_status();
    case Kind::MissingState:
      out.set(Value());
      return ok_status();
  }
  return Error("unknown column kind");
}

// A comparison whose arguments are a payload column and a literal, in either order.
struct PayloadLiteral {
  const BoundColumn* column;
  const Value* literal;
  bool swapped;  // the literal stands on the left
};

std::optional<PayloadLiteral> payload_literal(const BoundExpr& left, const BoundExpr& right) {
  const BoundExpr& a = left.unaliased();
  const BoundExpr& b = right.unaliased();
  if (a.kind() == ExprKind::Column && b.kind() == ExprKind::Literal && a.as_column().is_payload()) {
    return PayloadLiteral{&a.as_column(), &b.as_literal(), false};
  }
  if (a.kind() == ExprKind::Literal && b.kind() == ExprKind::Column && b.as_column().is_payload()) {
    return PayloadLiteral{&b.as_column(), &a.as_literal(), true};
  }
  return std::nullopt;
}

// A value that needs no evaluation, borrowed: a literal or a state slot.
const Value* leaf_value(const BoundExpr& expr, const EvalContext& ctx) {
  const BoundExpr& e = expr.unaliased();
  if (e.kind() == ExprKind::Literal) return &e.as_literal();
  if (e.kind() == ExprKind::Column && e.as_column().kind == BoundColumn::Kind::State) {
    assert(e.as_column().slot < ctx.state.size());
    return &ctx.state[e.as_column().slot].get();
  }
  return nullptr;
}

// Two leaves (state slots, literals) compared without evaluating anything: the answer, or
// Unhandled when an argument is not a leaf or the general comparison must decide.
Truth compare_leaves(ScalarOp op, std::span<const BoundExpr> args, const EvalContext& ctx) {
  const Value* a = leaf_value(args[0], ctx);
  const Value* b = a != nullptr ? leaf_value(args[1], ctx) : nullptr;
  return b != nullptr ? compare_scalars(op, *a, *b) : Truth::Unhandled;
}

// An integer operand read without evaluating it: a literal or state slot holding I64 or U64, or
// an integer cell of a payload column. nullopt for anything else (evaluated the general way).
std::optional<Int128> quick_integer(const BoundExpr& expr, const EvalContext& ctx) {
  if (const Value* v = leaf_value(expr, ctx)) return as_int128(*v);
  const BoundExpr& e = expr.unaliased();
  if (e.kind() != ExprKind::Column || !e.as_column().is_payload()) return std::nullopt;
  const BoundColumn& column = e.as_column();
  Result<Value> cell = column.reader.value(payload_row(column, ctx));
  return cell.ok() ? as_int128(*cell) : std::nullopt;
}

// Up to three arguments (every operator but Concat and wide structs) are evaluated into slots on
// the stack; more go to an inline vector that may spill to the heap.
template <class Apply>
Status with_evaluated_args(std::span<const BoundExpr> exprs, const EvalContext& ctx, Apply&& apply) {
  if (exprs.size() <= 3) {
    ArgValue slots[3];
    for (std::size_t k = 0; k < exprs.size(); ++k) QV_TRY(eval_arg(exprs[k], ctx, slots[k]));
    return apply(Args(slots, exprs.size()));
  }
  ArgList values;
  QV_TRY(eval_args(exprs, ctx, values));
  return apply(Args(values));
}

Status eval_comparison(ScalarOp op, std::span<const BoundExpr> args, const EvalContext& ctx, ArgValue& out) {
  if (auto fast = try_eval_scalar_fast_path(op, args, ctx)) return store(std::move(*fast), out);
  // Quick answers need exactly two arguments: extra ones are evaluated (and may fail) like those
  // of every other operator.
  if (args.size() == 2) {
    if (Truth t = compare_leaves(op, args, ctx); t != Truth::Unhandled) return store(t, out);
  }
  return with_evaluated_args(args, ctx, [&](Args values) {
    if (values.size() >= 2) {
      if (Truth t = compare_scalars(op, values[0].get(), values[1].get()); t != Truth::Unhandled) return store(t, out);
    }
    return store(eval_scalar_op(op, values), out);
  });
}

// AND / OR with short circuit: AND stops at false, OR at true; the result is always a Bool.
Status eval_logic(ScalarOp op, const BoundExpr& left, const BoundExpr& right, const EvalContext& ctx, bool& out) {
  const bool stop_at = op == ScalarOp::Or;
  QV_TRY(eval_predicate(left, ctx, out));
  if (out != stop_at) QV_TRY(eval_predicate(right, ctx, out));
  return ok_status();
}

Status eval_logic(const expr_node::Scalar<BoundColumn>& s, const EvalContext& ctx, bool& out) {
  if (s.args.size() < 2) return Error(missing_scalar_arg(s.args.size()));
  return eval_logic(s.op, s.args[0], s.args[1], ctx, out);
}

Status eval_scalar_node(const expr_node::Scalar<BoundColumn>& s, const EvalContext& ctx, ArgValue& out) {
  const auto& args = s.args;
  switch (s.op) {
    case ScalarOp::And:
    case ScalarOp::Or: {
      bool b = false;
      QV_TRY(eval_logic(s, ctx, b));
      out.set(Value::boolean(b));
      return ok_status();
    }
    case ScalarOp::Eq: case ScalarOp::NotEq:
    case ScalarOp::Lt: case ScalarOp::LtEq: case ScalarOp::Gt: case ScalarOp::GtEq:
      return eval_comparison(s.op, args, ctx, out);
    case ScalarOp::Plus:
    case ScalarOp::Minus:
    case ScalarOp::Multiply:
      // Integer arithmetic on state slots, literals and integer columns, the common case, reads its
      // operands in place (they are pure, so falling back re-reads nothing that could differ).
      if (args.size() == 2) {
        if (auto x = quick_integer(args[0], ctx)) {
          if (auto y = quick_integer(args[1], ctx)) {
            out.set(integer_binary(s.op, *x, *y));
            return ok_status();
          }
        }
      }
      return with_evaluated_args(args, ctx, [&](Args values) { return store(eval_scalar_op(s.op, values), out); });
    default:
      return with_evaluated_args(args, ctx, [&](Args values) { return store(eval_scalar_op(s.op, values), out); });
  }
}

}  // namespace

Error not_boolean(const Value& v) { return Error("expected boolean expression, got " + v.debug()); }

Status eval_arg(const BoundExpr& expr, const EvalContext& ctx, ArgValue& out) {
  const BoundExpr& e = expr.unaliased();
  switch (e.kind()) {
    case ExprKind::Column:
      return eval_column(e.as_column(), ctx, out);
    case ExprKind::Element:
      if (ctx.element == nullptr) return Error("pl.element() is only valid inside list.eval/list.filter");
      out.set_borrowed(*ctx.element);
      return ok_status();
    case ExprKind::Literal:
      out.set_borrowed(e.as_literal());
      return ok_status();
    case ExprKind::Alias:
      break;  // looked through above
    case ExprKind::Ternary: {
      // Only the chosen branch is evaluated.
      const auto& t = e.as_ternary();
      bool chosen = false;
      QV_TRY(eval_predicate(*t.predicate, ctx, chosen));
      return eval_arg(chosen ? *t.truthy : *t.falsy, ctx, out);
    }
    case ExprKind::Scalar:
      return eval_scalar_node(e.as_scalar(), ctx, out);
    case ExprKind::String: {
      const auto& s = e.as_string();
      return with_evaluated_args(s.args, ctx, [&](Args values) { return store(eval_string_op(s.op, values), out); });
    }
    case ExprKind::List:
      return store(eval_list_with_exprs(e.as_list().op, e.as_list().args, ctx), out);
    case ExprKind::Struct:
      return store(eval_struct_with_exprs(e.as_struct().op, e.as_struct().args, ctx), out);
  }
  return Error("unknown expression kind");
}

Result<Value> eval(const BoundExpr& expr, const EvalContext& ctx) {
  ArgValue v;
  QV_TRY(eval_arg(expr, ctx, v));
  return std::move(v).take();
}

Status eval_predicate(const BoundExpr& expr, const EvalContext& ctx, bool& out) {
  const BoundExpr& e = expr.unaliased();
  // The commonest predicates, boolean logic over comparisons of columns and state with literals,
  // answered without an intermediate value.
  if (e.kind() == ExprKind::Scalar) {
    const auto& s = e.as_scalar();
    if (s.op == ScalarOp::And || s.op == ScalarOp::Or) return eval_logic(s, ctx, out);
    if (is_comparison(s.op)) {
      if (auto fast = try_eval_scalar_fast_path(s.op, s.args, ctx)) {
        if (!fast->ok()) return std::move(*fast).error();
        out = (*fast)->kind() == ValueKind::Bool && (*fast)->bool_value();  // Bool or Null
        return ok_status();
      }
      if (s.args.size() == 2) {
        if (Truth t = compare_leaves(s.op, s.args, ctx); t != Truth::Unhandled) {
          out = t == Truth::True;
          return ok_status();
        }
      }
    }
  }
  ArgValue v;
  QV_TRY(eval_arg(e, ctx, v));
  auto b = bool_of(v.get());
  if (!b) return not_boolean(v.get());
  out = *b;
  return ok_status();
}

Status eval_args(std::span<const BoundExpr> exprs, const EvalContext& ctx, ArgList& out) {
  for (const auto& e : exprs) {
    out.emplace_back();
    QV_TRY(eval_arg(e, ctx, out.back()));
  }
  return ok_status();
}

Result<Value> eval_and(const BoundExpr& left, const BoundExpr& right, const EvalContext& ctx) {
  bool b = false;
  QV_TRY(eval_logic(ScalarOp::And, left, right, ctx, b));
  return Value::boolean(b);
}

Result<Value> eval_or(const BoundExpr& left, const BoundExpr& right, const EvalContext& ctx) {
  bool b = false;
  QV_TRY(eval_logic(ScalarOp::Or, left, right, ctx, b));
  return Value::boolean(b);
}

std::optional<Result<Value>> try_eval_scalar_fast_path(ScalarOp op, std::span<const BoundExpr> args,
                                                       const EvalContext& ctx) {
  if (!is_comparison(op)) return std::nullopt;
  if (args.size() < 2) return Result<Value>(Error(missing_scalar_arg(args.size())));
  auto p = payload_literal(args[0], args[1]);
  if (!p) return std::nullopt;
  return p->column->reader.eval_scalar_literal(payload_row(*p->column, ctx), op, *p->literal, p->swapped);
}

}  // namespace qv
