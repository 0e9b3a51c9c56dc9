/*
 * These tests cover the expression tree over column references and the binding of those references
 * to typed column readers. One test builds a tree with a column in every kind of child slot and
 * checks that try_map_column visits the columns left to right, copies everything else, and stops
 * at the first error. ColumnBinder resolves each reference scope against node and edge payload
 * tables and a sorted list of state names. bind_expr applies it to a parsed Polars-JSON tree and
 * returns the first failure. find_state_slot is tested as a binary search in byte order.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "dsl/bind.h"
#include "dsl/expr.h"
#include "dsl/polars_json.h"
#include "graph/repo.h"
#include "test_tables.h"

namespace qv {
namespace {

using testing::batch;
using E = Expr<ColumnRef>;

// Builds an Arrow array of the given type from JSON text. ValueOrDie aborts the test if the text
// does not convert.
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  return arrow::json::ArrayFromJSONString(type, text).ValueOrDie();
}

// The elements are moved in one by one because an initializer list only offers its elements for
// copying.
std::vector<E> args(E a, E b) {
  std::vector<E> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

// A tree with a column in every child position: alias, ternary branches, argument lists.
E every_position() {
  // Every column is edge-scoped, so the mapping test can see each one rewritten to state scope.
  auto col = [](const char* name) { return E::column(ColumnRef::edge(name)); };
  std::vector<E> list_args;
  list_args.push_back(col("d"));
  list_args.push_back(E::element());
  // Columns sit in the order a (alias in the predicate), b (scalar), c (string inside struct), d
  // (list), which is the expected visit order. Element carries no column and must come through
  // unchanged.
  return E::ternary(E::alias("p", col("a")), E::scalar(ScalarOp::Plus, args(col("b"), E::literal(Value::i64(1)))),
                    E::struct_(StructOp::field_by_name("f"),
                               [&] {
                                 std::vector<E> v;
                                 v.push_back(E::string(StringOp::Contains, args(col("c"), E::literal(Value::str("x")))));
                                 v.push_back(E::list(ListOp::sort(true, false), std::move(list_args)));
                                 return v;
                               }()));
}

TEST(Expr, MapVisitsColumnsInOrderAndCarriesEverythingElse) {
  const E tree = every_position();
  std::vector<std::string> seen;
  // Switching the scope to state and appending "!" makes each rewritten column visible in the
  // debug output.
  auto renamed = tree.try_map_column([&](const ColumnRef& c) -> Result<ColumnRef> {
    seen.push_back(c.name);
    return ColumnRef::state(c.name + "!");
  });
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(debug_string(*renamed),
            R"(Ternary(Alias("p", Column(State("a!"))), Scalar(Plus, [Column(State("b!")), Literal(I64(1))]), )"
            R"(Struct(FieldByName("f"), [String(Contains, [Column(State("c!")), Literal(Str("x"))]), )"
            R"(List(Sort(descending=true, nulls_last=false), [Column(State("d!")), Element])])))");

  // The first error ends the walk: later columns are not visited.
  seen.clear();
  // The mapper may return a different result type. Failing at "b" means "c" and "d" are never
  // visited.
  auto failed = tree.try_map_column([&](const ColumnRef& c) -> Result<int> {
    seen.push_back(c.name);
    if (c.name == "b") return Error("no b");
    return 0;
  });
  EXPECT_EQ(failed.error().display(), "no b");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Expr, CopiesAreDeep) {
  E original = every_position();
  E copy = original;
  // Editing the copy's predicate leaves the original still an Alias, so copying duplicates child
  // nodes rather than sharing them.
  std::get<expr_node::Ternary<ColumnRef>>(copy.node).predicate = E::element();
  EXPECT_EQ(original.as_ternary().predicate->kind(), ExprKind::Alias);
  EXPECT_EQ(copy.as_ternary().predicate->kind(), ExprKind::Element);
  // unaliased removes every nested alias layer, not just the outermost.
  EXPECT_EQ(E::alias("a", E::alias("b", E::element())).unaliased().kind(), ExprKind::Element);
}

// Payload tables: nodes carry "age" and (to show it is unreachable) "id"; edges carry "w", "src"
// and "dest" payload columns besides the topology.
ColumnBinder test_binder(const std::vector<std::string>& states) {
  // The node "id" payload is shadowed by the topology id. "day" is a date32 column, whose type the
  // binder rejects.
  auto nodes = batch({{"age", json_array(arrow::int32(), "[30, 40]")},
                      {"id", json_array(arrow::utf8(), R"(["x", "y"])")},
                      {"day", json_array(arrow::date32(), "[1, 2]")}});
  auto edges = batch({{"w", json_array(arrow::float64(), "[1.5]")},
                      {"src", json_array(arrow::utf8(), R"(["payload"])")},
                      {"dest", json_array(arrow::utf8(), R"(["payload"])")}});
  return ColumnBinder(nodes, edges, states);
}

TEST(Bind, EveryScope) {
  // State names must be in byte order because the slot is found by binary search. The slot is the
  // index in this list.
  const std::vector<std::string> states = {"B", "a", "count"};  // byte-wise order: "B" < "a"
  const ColumnBinder binder = test_binder(states);
  struct Case {
    ColumnRef ref;
    std::string want;
  };
  // "id" in any scope, and the edge names "src" and "dest", resolve to topology ids rather than
  // payload columns. An unknown state becomes MissingState, but an unknown payload column is an
  // error. State lookup is case-sensitive, so "b" is not found.
  const std::vector<Case> cases = {
      {ColumnRef::src_id(), "SrcId"},
      {ColumnRef::dest_id(), "DestId"},
      {ColumnRef::edge_id(), "EdgeId"},
      {ColumnRef::src("age"), "Src(Int32)"},
      {ColumnRef::dest("age"), "Dest(Int32)"},
      {ColumnRef::src("id"), "SrcId"},
      {ColumnRef::dest("id"), "DestId"},
      {ColumnRef::edge("id"), "EdgeId"},
      {ColumnRef::edge("src"), "SrcId"},
      {ColumnRef::edge("dest"), "DestId"},
      {ColumnRef::edge("w"), "Edge(Float64)"},
      {ColumnRef::edge("age"), R"(error: column "age" is missing)"},
      {ColumnRef::src("w"), R"(error: column "w" is missing)"},
      {ColumnRef::dest("day"), R"(error: unsupported DSL column type for "day": Date32)"},
      {ColumnRef::state("B"), "State(0)"},
      {ColumnRef::state("a"), "State(1)"},
      {ColumnRef::state("count"), "State(2)"},
      {ColumnRef::state("x"), "MissingState"},
      {ColumnRef::state("b"), "MissingState"},
  };
  for (const auto& c : cases) {
    auto r = binder(c.ref);
    EXPECT_EQ(r.ok() ? debug_string(*r) : "error: " + r.error().display(), c.want) << debug_string(c.ref);
  }
}

TEST(Bind, WholeTreeFromGraphStopsAtFirstError) {
  // Here age is int64, so it binds as Dest(Int64), unlike the int32 table above.
  auto nodes = batch({{"id", testing::u64_array({1, 2})}, {"age", json_array(arrow::int64(), "[30, 40]")}});
  auto edges = batch({{"id", testing::u64_array({7})},
                      {"src", testing::u64_array({1})},
                      {"dest", testing::u64_array({2})},
                      {"w", json_array(arrow::float64(), "[2.5]")}});
  auto repo = Repo::from_tables(nodes, edges);
  ASSERT_TRUE(repo.ok()) << repo.error().display();
  Graph graph(std::move(repo).value());
  const std::vector<std::string> states = {"n"};
  ColumnBinder binder(graph, states);

  // The expression is edge.w > dest.age AND state.n == state.m. The prefix before the dot selects
  // the scope.
  auto parsed = parse_polars_json(
      R"({"BinaryExpr":{"op":"And","left":{"BinaryExpr":{"op":"Gt","left":{"Column":"edge.w"},)"
      R"("right":{"Column":"dest.age"}}},"right":{"BinaryExpr":{"op":"Eq","left":{"Column":"state.n"},)"
      R"("right":{"Column":"state.m"}}}}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  auto bound = bind_expr(*parsed, binder);
  ASSERT_TRUE(bound.ok()) << bound.error().display();
  // state.m is not among the states, so it binds as MissingState and binding still succeeds.
  EXPECT_EQ(debug_string(*bound),
            "Scalar(And, [Scalar(Gt, [Column(Edge(Float64)), Column(Dest(Int64))]), "
            "Scalar(Eq, [Column(State(0)), Column(MissingState)])])");
  // The bound reader reads the graph's edge payload, so row 0 gives the 2.5 stored in w.
  const auto& w = bound->as_scalar().args[0].as_scalar().args[0].as_column();
  EXPECT_EQ(w.reader.value(0)->debug(), "F64(2.5)");

  auto missing = parse_polars_json(
      R"({"BinaryExpr":{"op":"Or","left":{"Column":"src.nope"},"right":{"Column":"edge.gone"}}})");
  ASSERT_TRUE(missing.ok());
  // Both columns are missing, but only the left one is reported because binding stops at the first
  // error.
  EXPECT_EQ(bind_expr(*missing, binder).error().display(), R"(column "nope" is missing)");
}

TEST(Bind, StateSlotsByBinarySearch) {
  // The list is in ascending byte order: the empty string first, "B" before "a", "a" before "a.b",
  // and the non-ASCII bytes last. Each name must be found at its own index.
  const std::vector<std::string> names = {"", "B", "a", "a.b", "\xc3\xa9"};
  for (std::uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(find_state_slot(names, names[i]), i);
  EXPECT_FALSE(find_state_slot(names, "b").has_value());
  EXPECT_FALSE(find_state_slot({}, "a").has_value());
}

}  // namespace
}  // namespace qv
