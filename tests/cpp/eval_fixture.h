// Building blocks for the evaluator tests: terse constructors for expression trees and values, a
// small graph with payload columns, and the outcome of an evaluation as one comparable text.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsl/bind.h"
#include "dsl/eval.h"
#include "test_tables.h"

namespace qv::testing {

using X = Expr<ColumnRef>;

// Values.
inline Value vi(std::int64_t v) { return Value::i64(v); }
inline Value vu(std::uint64_t v) { return Value::u64(v); }
inline Value vf(double v) { return Value::f64(v); }
inline Value vs(std::string_view v) { return Value::str(v); }
inline Value vb(bool v) { return Value::boolean(v); }
inline Value vnull() { return Value(); }
inline Value vlist(std::vector<Value> items) { return Value::list(std::move(items)); }
inline Value vstruct(StructFields fields) { return Value::struct_(std::move(fields)); }

// Literal expressions.
inline X lit(Value v) { return X::literal(std::move(v)); }
inline X i(std::int64_t v) { return lit(vi(v)); }
inline X u(std::uint64_t v) { return lit(vu(v)); }
inline X f(double v) { return lit(vf(v)); }
inline X s(std::string_view v) { return lit(vs(v)); }
inline X b(bool v) { return lit(vb(v)); }
inline X null_lit() { return lit(vnull()); }
inline X list_lit(std::vector<Value> items) { return lit(vlist(std::move(items))); }

// Columns and operators.
inline X edge(std::string name) { return X::column(ColumnRef::edge(std::move(name))); }
inline X src(std::string name) { return X::column(ColumnRef::src(std::move(name))); }
inline X dest(std::string name) { return X::column(ColumnRef::dest(std::move(name))); }
inline X state(std::string name) { return X::column(ColumnRef::state(std::move(name))); }
inline X element() { return X::element(); }
inline X scalar(ScalarOp op, std::vector<X> args) { return X::scalar(op, std::move(args)); }
inline X list_op(ListOp op, std::vector<X> args) { return X::list(std::move(op), std::move(args)); }
inline X list_op(ListOpKind kind, std::vector<X> args) { return X::list(ListOp::plain(kind), std::move(args)); }
inline X struct_op(StructOp op, std::vector<X> args) { return X::struct_(std::move(op), std::move(args)); }
inline X string_op(StringOp op, std::vector<X> args) { return X::string(op, std::move(args)); }

// An expression that fails whenever it is evaluated outside a list evaluation: shows that a
// branch or operand was not evaluated.
inline X failing() { return element(); }
inline const char* kFailingMessage = "error: pl.element() is only valid inside list.eval/list.filter";

// "U64(5)" for a value (its debug form, which tells the kinds apart), "error: <message>" for an
// error.
inline std::string outcome(const Result<Value>& r) {
  return r.ok() ? r->debug() : "error: " + r.error().display();
}

// A tree, its expected outcome and a label for failure messages.
struct Case {
  std::string name;
  X expr;
  std::string want;
};

template <class T>
std::shared_ptr<arrow::Array> finish(T& builder) {
  return builder.Finish().ValueOrDie();
}

// Nodes "a", "b", "c" with payload columns kind (Utf8: "x", "y", null) and score (Float64:
// 1.5, NaN, null); edges e0 = a->b and e1 = b->c with w (Int64: 3, null) and tags
// (List(Utf8): ["t", "u"], null). The state carries the variables named in `state_names`.
class EvalFixture {
 public:
  explicit EvalFixture(std::vector<std::pair<std::string, Value>> state = {}) : repo_(make_repo()) {
    for (auto& [name, value] : state) {
      names_.push_back(name);
      state_.emplace_back(std::move(value));
    }
  }

  const Repo& repo() const { return *repo_; }
  std::span<const StateValue> state() const { return state_; }

  Result<BoundExpr> bind(const X& expr) const {
    return bind_expr(expr, ColumnBinder(repo_->node_payloads(), repo_->edge_payloads(), names_));
  }

  EvalContext context(std::uint32_t edge_row = 0) const {
    EvalContext ctx;
    ctx.graph = repo_.get();
    ctx.state = state_;
    ctx.edge = edge_row;
    ctx.src = edge_row;       // e0: a -> b, e1: b -> c
    ctx.dst = edge_row + 1;
    return ctx;
  }

  Result<Value> eval(const X& expr, std::uint32_t edge_row = 0) const {
    QV_ASSIGN_OR_RETURN(BoundExpr bound, bind(expr));
    return qv::eval(bound, context(edge_row));
  }

  void check(const std::vector<Case>& cases) const {
    for (const auto& c : cases) EXPECT_EQ(outcome(eval(c.expr)), c.want) << c.name;
  }

 private:
  static std::unique_ptr<Repo> make_repo() {
    arrow::StringBuilder kind;
    EXPECT_TRUE(kind.AppendValues({"x", "y"}).ok());
    EXPECT_TRUE(kind.AppendNull().ok());
    arrow::DoubleBuilder score;
    EXPECT_TRUE(score.AppendValues({1.5, std::nan("")}).ok());
    EXPECT_TRUE(score.AppendNull().ok());
    auto nodes = batch({{"id", str_array({"a", "b", "c"})}, {"kind", finish(kind)}, {"score", finish(score)}});

    arrow::Int64Builder w;
    EXPECT_TRUE(w.Append(3).ok());
    EXPECT_TRUE(w.AppendNull().ok());
    auto tag_values = std::make_shared<arrow::StringBuilder>();
    arrow::ListBuilder tags(arrow::default_memory_pool(), tag_values);
    EXPECT_TRUE(tags.Append().ok());
    EXPECT_TRUE(tag_values->AppendValues({"t", "u"}).ok());
    EXPECT_TRUE(tags.AppendNull().ok());
    auto edges = batch({{"id", str_array({"e0", "e1"})},
                        {"src", str_array({"a", "b"})},
                        {"dest", str_array({"b", "c"})},
                        {"w", finish(w)},
                        {"tags", finish(tags)}});
    return std::make_unique<Repo>(expect_ok(Repo::from_tables(nodes, edges)));
  }

  std::unique_ptr<Repo> repo_;
  std::vector<std::string> names_;  // given sorted
  std::vector<StateValue> state_;
};

}  // namespace qv::testing
