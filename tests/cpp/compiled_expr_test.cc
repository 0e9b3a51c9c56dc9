// The compiled form of predicates and values against the general evaluator: every expression of a
// generated table, over every edge of a small graph and several states, must give the same truth,
// value or error message both ways. The columns hold nulls, NaN, extreme integers and sliced
// arrays (non-zero offsets); the states hold every scalar kind, so the compiled nodes meet each
// case they must hand back to the general evaluator. String comparisons are compiled twice: read
// from the column, and answered by per-row memos through a shared cache.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "dsl/compiled_expr.h"
#include "dsl/dsl_kernel.h"
#include "eval_fixture.h"

namespace qv {
namespace {

using namespace qv::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Builds a column from optional cells, with one extra leading cell sliced off so that the array
// has a non-zero offset.
template <class Builder, class T>
std::shared_ptr<arrow::Array> sliced(const std::vector<std::optional<T>>& cells, T lead) {
  Builder b;
  EXPECT_TRUE(b.Append(lead).ok());
  for (const auto& c : cells) EXPECT_TRUE((c ? b.Append(*c) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie()->Slice(1);
}

// Four nodes a..d and the ring of edges e0 a->b, e1 b->c, e2 c->d, e3 d->a.
Repo make_repo() {
  auto nodes = batch({
      {"id", str_array({"a", "b", "c", "d"})},
      {"kind", sliced<arrow::StringBuilder, std::string>({"x", "y", std::nullopt, "xy"}, "x")},
      {"big", sliced<arrow::LargeStringBuilder, std::string>({"", "x", "b", std::nullopt}, "zz")},
      // Non-ASCII bytes order as unsigned: "\xc3\xa9" (é) comes after "x".
      {"view", sliced<arrow::StringViewBuilder, std::string>({"\xc3\xa9", std::nullopt, "", "x"}, "zz")},
      {"score", sliced<arrow::DoubleBuilder, double>({1.5, kNaN, std::nullopt, -2.0}, 9.0)},
      {"u", sliced<arrow::UInt64Builder, std::uint64_t>({kU64Max, 0, std::nullopt, 7}, 1)},
      {"i8", sliced<arrow::Int8Builder, std::int8_t>({-128, 3, 0, std::nullopt}, 1)},
      {"flag", sliced<arrow::BooleanBuilder, bool>({true, false, std::nullopt, true}, false)},
  });
  auto tag_values = std::make_shared<arrow::Int64Builder>();
  arrow::ListBuilder tags(arrow::default_memory_pool(), tag_values);
  for (int k = 0; k < 4; ++k) {
    if (k == 1) {
      EXPECT_TRUE(tags.AppendNull().ok());
    } else {
      EXPECT_TRUE(tags.Append().ok());
      EXPECT_TRUE(tag_values->Append(k).ok());
    }
  }
  auto edges = batch({
      {"id", str_array({"e0", "e1", "e2", "e3"})},
      {"src", str_array({"a", "b", "c", "d"})},
      {"dest", str_array({"b", "c", "d", "a"})},
      {"w", sliced<arrow::Int64Builder, std::int64_t>({3, std::nullopt, -4, kI64Max}, 0)},
      {"f", sliced<arrow::FloatBuilder, float>({0.5f, kNaN, std::nullopt, -1.0f}, 0.0f)},
      {"tags", tags.Finish().ValueOrDie()},
  });
  return expect_ok(Repo::from_tables(nodes, edges));
}

// State variables in byte-wise order, and three states giving each variable different kinds.
const std::vector<std::string> kStateNames{"a", "b", "c", "d", "s", "t"};
std::vector<std::vector<StateValue>> states() {
  auto row = [](std::vector<Value> values) {
    std::vector<StateValue> out;
    for (auto& v : values) out.emplace_back(std::move(v));
    return out;
  };
  return {
      row({vi(5), vu(kU64Max), vf(kNaN), vnull(), vs("x"), vb(true)}),
      row({vi(-3), vu(0), vf(2.5), vi(100), vnull(), vb(false)}),
      row({vnull(), vs("7"), vf(-0.0), vlist({vi(1)}), vs(""), vnull()}),
  };
}

// Operands: every kind of column and state slot, literals of every scalar kind.
std::vector<X> operands() {
  return {edge("w"),  edge("f"),     src("score"), dest("u"),  src("i8"),   dest("kind"), src("big"),
          dest("view"), src("flag"), edge("tags"), state("a"), state("b"), state("c"),   state("d"),
          state("s"),  state("t"),   state("zz"),  i(3),       i(-4),      u(kU64Max),   f(1.5),
          f(kNaN),     null_lit(),   s("x"),       s(""),      s("\xc3\xa9"), b(true)};
}

std::vector<X> table() {
  const std::vector<X> xs = operands();
  std::vector<X> out;
  // Comparisons of columns and state slots with literals, either way round, and of pairs of
  // columns and slots.
  for (ScalarOp op : {ScalarOp::Eq, ScalarOp::NotEq, ScalarOp::Lt, ScalarOp::LtEq, ScalarOp::Gt, ScalarOp::GtEq}) {
    for (const X& x : xs) {
      for (const X& y : xs) out.push_back(scalar(op, {x, y}));
    }
  }
  // Arithmetic, alone and nested, and compared.
  const std::vector<X> numbers{edge("w"), edge("f"), dest("u"), src("i8"), state("a"), state("b"),
                               state("c"), state("d"), state("s"), i(-4), u(kU64Max), f(0.5), null_lit()};
  for (ScalarOp op : {ScalarOp::Plus, ScalarOp::Minus, ScalarOp::Multiply}) {
    for (const X& x : numbers) {
      for (const X& y : numbers) {
        out.push_back(scalar(op, {x, y}));
        out.push_back(scalar(ScalarOp::GtEq, {scalar(op, {x, y}), i(0)}));
      }
    }
    out.push_back(scalar(op, {scalar(ScalarOp::Multiply, {state("a"), u(kU64Max)}), edge("w")}));
    out.push_back(scalar(ScalarOp::Eq, {scalar(op, {state("b"), state("b")}), scalar(ScalarOp::Minus, {i(0), i(2)})}));
  }
  // Null tests, and boolean logic over predicates that answer, are Null, fail or are not boolean.
  for (const X& x : xs) {
    out.push_back(scalar(ScalarOp::IsNull, {x}));
    out.push_back(scalar(ScalarOp::IsNotNull, {x}));
    out.push_back(scalar(ScalarOp::Not, {x}));
    out.push_back(x);
  }
  const std::vector<X> predicates{
      scalar(ScalarOp::Lt, {edge("w"), i(10)}),         scalar(ScalarOp::Eq, {dest("kind"), s("x")}),
      scalar(ScalarOp::Lt, {edge("f"), f(0.25)}),       scalar(ScalarOp::Gt, {s(""), src("view")}),
      scalar(ScalarOp::Gt, {src("score"), f(0)}),       scalar(ScalarOp::GtEq, {state("c"), i(0)}),
      scalar(ScalarOp::Lt, {state("d"), i(50)}),        dest("flag"),
      state("t"),                                       s("not a boolean"),
      scalar(ScalarOp::IsNull, {edge("tags")}),         scalar(ScalarOp::Not, {scalar(ScalarOp::Lt, {edge("f"), f(0)})}),
      X::alias("named", scalar(ScalarOp::NotEq, {i(3), edge("w")})),
      X::ternary(state("t"), b(true), null_lit()),
  };
  for (ScalarOp op : {ScalarOp::And, ScalarOp::Or}) {
    for (const X& p : predicates) {
      for (const X& q : predicates) out.push_back(scalar(op, {p, q}));
    }
    out.push_back(scalar(op, {b(true)}));  // a missing operand
  }
  out.push_back(scalar(ScalarOp::Lt, {edge("w")}));
  out.push_back(scalar(ScalarOp::Plus, {edge("w"), i(1), i(2)}));
  return out;
}

std::string predicate_outcome(const Status& s, bool b) {
  return s.ok() ? (b ? "true" : "false") : "error: " + s.error().display();
}

TEST(CompiledExprTest, AgreesWithTheGeneralEvaluator) {
  const Repo repo = make_repo();
  const ColumnBinder binder(repo.node_payloads(), repo.edge_payloads(), kStateNames);
  const auto all_states = states();
  // Far more comparisons than the cache keeps: memos are evicted while expressions still use them.
  DerivedCache shared;
  for (const X& x : table()) {
    const BoundExpr bound = expect_ok(bind_expr(x, binder));
    const CompiledPredicate predicates[] = {CompiledPredicate(bound), CompiledPredicate(bound, &shared)};
    const CompiledValue values[] = {CompiledValue(bound), CompiledValue(bound, &shared)};
    for (const auto& state : all_states) {
      for (std::uint32_t e = 0; e < 4; ++e) {
        const EvalContext ctx{.graph = &repo, .state = state, .src = e, .dst = (e + 1) % 4, .edge = e};
        bool general_truth = false;
        const Status general_status = eval_predicate(bound, ctx, general_truth);
        const std::string general_test = predicate_outcome(general_status, general_truth);
        const std::string general_value = outcome(eval(bound, ctx));
        for (int memo = 0; memo < 2; ++memo) {
          const std::string where = debug_string(x) + " at edge " + std::to_string(e) + ", a = " +
                                    state[0].get().debug() + (memo ? ", memoized" : "");
          bool compiled_truth = false;
          const Status compiled_status = predicates[memo].test(ctx, compiled_truth);
          EXPECT_EQ(predicate_outcome(compiled_status, compiled_truth), general_test) << where;

          Value compiled;
          const Status value_status = values[memo].value(ctx, compiled);
          EXPECT_EQ(value_status.ok() ? compiled.debug() : "error: " + value_status.error().display(), general_value)
              << where;
        }
      }
    }
  }
}

// Memos work rows out 64 at a time: over a longer string column of each layout (sliced, with
// nulls, empty cells, non-ASCII bytes and proper prefixes of the literals), every row's memoized
// answer equals the general one, for every comparison and either order of the operands. Two
// threads ask for the rows in opposite orders, so words are worked out while the other reads.
template <class Builder>
std::shared_ptr<arrow::Array> long_string_column() {
  const std::vector<std::string> cells{"ab", "", "abc\xff", "\xc3\xa9", "a", "abd", "b", "\xff"};
  Builder builder;
  for (int row = 0; row < 203; ++row) {
    EXPECT_TRUE((row % 7 == 3 ? builder.AppendNull() : builder.Append(cells[(row * 5) % cells.size()])).ok());
  }
  return builder.Finish().ValueOrDie()->Slice(3);
}

TEST(CompiledExprTest, MemoizedStringComparisonsAgreeOnEveryRow) {
  const std::shared_ptr<arrow::Array> columns[] = {long_string_column<arrow::StringBuilder>(),
                                                   long_string_column<arrow::LargeStringBuilder>(),
                                                   long_string_column<arrow::StringViewBuilder>()};
  const std::uint64_t rows = 200;
  std::vector<std::uint64_t> ids(rows);
  for (std::uint64_t k = 0; k < rows; ++k) ids[k] = k;
  auto nodes = u64_nodes(ids);
  for (int c = 0; c < 3; ++c) nodes = nodes->AddColumn(1, "s" + std::to_string(c), columns[c]).ValueOrDie();
  const Repo repo = expect_ok(Repo::from_tables(nodes, u64_edges({{0, 0, 1}})));
  const ColumnBinder binder(repo.node_payloads(), repo.edge_payloads(), {});
  DerivedCache shared;
  for (int c = 0; c < 3; ++c) {
    for (ScalarOp op : {ScalarOp::Eq, ScalarOp::NotEq, ScalarOp::Lt, ScalarOp::LtEq, ScalarOp::Gt, ScalarOp::GtEq}) {
      for (const char* literal : {"", "ab", "abc", "\xc3\xa9", "\xff\xff"}) {
        const X column = dest("s" + std::to_string(c));
        for (const X& x : {scalar(op, {column, s(literal)}), scalar(op, {s(literal), column})}) {
          const BoundExpr bound = expect_ok(bind_expr(x, binder));
          const CompiledPredicate memoized(bound, &shared);
          ASSERT_EQ(memoized.memo_reads().size(), 1u) << debug_string(x);
          std::vector<std::string> got[2];
          auto read = [&](int t) {
            for (std::uint64_t k = 0; k < rows; ++k) {
              const auto row = static_cast<std::uint32_t>(t == 0 ? k : rows - 1 - k);
              const EvalContext ctx{.graph = &repo, .state = {}, .src = 0, .dst = row, .edge = 0};
              bool truth = false;
              const Status status = memoized.test(ctx, truth);
              got[t].push_back(predicate_outcome(status, truth));
            }
          };
          std::thread other(read, 1);
          read(0);
          other.join();
          for (std::uint64_t k = 0; k < rows; ++k) {
            const EvalContext ctx{.graph = &repo, .state = {}, .src = 0, .dst = static_cast<std::uint32_t>(k), .edge = 0};
            bool truth = false;
            const Status status = eval_predicate(bound, ctx, truth);
            const std::string want = predicate_outcome(status, truth);
            EXPECT_EQ(got[0][k], want) << debug_string(x) << " at row " << k;
            EXPECT_EQ(got[1][rows - 1 - k], want) << debug_string(x) << " at row " << k << ", second thread";
          }
        }
      }
    }
  }
}

// Searches of one graph share the memo of a comparison: src and dest of one column, either order
// of the operands, and later bindings all find it in the graph's cache; another literal or
// operator is another memo; new payload tables empty the cache.
TEST(CompiledExprTest, GraphCacheSharesMemosUntilThePayloadsChange) {
  Graph graph(make_repo());
  auto bind_visit = [&](X visit) {
    DslKernel k;
    k.visit = std::move(visit);
    k.stop = b(false);
    return expect_ok(BoundKernel::bind(graph, k));
  };
  const DerivedCache& cache = graph.repo().derived_cache();
  const BoundKernel first = bind_visit(scalar(ScalarOp::Eq, {dest("kind"), s("x")}));
  EXPECT_EQ(cache.size(), 1u);
  const BoundKernel same = bind_visit(scalar(ScalarOp::Or, {scalar(ScalarOp::Eq, {s("x"), src("kind")}),
                                                            scalar(ScalarOp::Eq, {dest("kind"), s("x")})}));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(same.visit().memo_reads().size(), 2u);
  EXPECT_EQ(same.visit().memo_reads()[0].memo, first.visit().memo_reads()[0].memo);
  const BoundKernel other = bind_visit(scalar(ScalarOp::And, {scalar(ScalarOp::Eq, {dest("kind"), s("y")}),
                                                              scalar(ScalarOp::NotEq, {dest("kind"), s("x")})}));
  EXPECT_EQ(cache.size(), 3u);

  ASSERT_TRUE(graph.mutable_repo().set_payloads(graph.repo().node_payloads(), graph.repo().edge_payloads()).ok());
  EXPECT_EQ(cache.size(), 0u);
  // The kernels bound before keep their memos and their answers.
  const Repo& repo = graph.repo();
  auto visits = [&](const BoundKernel& k, std::uint32_t dst) {
    return expect_ok(k.transition_at(repo, k.initial_state(), 0, dst, 0)).kind() != TransitionKind::Reject;
  };
  EXPECT_TRUE(visits(first, 0));
  EXPECT_FALSE(visits(first, 1));
  EXPECT_TRUE(visits(other, 1));
}

// The shapes kernels are mostly written in must not reach the general evaluator at all (the
// agreement above would hold just as well if nothing were compiled).
TEST(CompiledExprTest, CommonShapesAreCompiled) {
  const Repo repo = make_repo();
  const ColumnBinder binder(repo.node_payloads(), repo.edge_payloads(), kStateNames);
  auto compiled_predicate = [&](const X& x) { return CompiledPredicate(expect_ok(bind_expr(x, binder))).is_compiled(); };
  auto compiled_value = [&](const X& x) { return CompiledValue(expect_ok(bind_expr(x, binder))).is_compiled(); };
  EXPECT_TRUE(compiled_predicate(scalar(ScalarOp::And, {scalar(ScalarOp::Lt, {edge("w"), i(10)}),
                                                        scalar(ScalarOp::Eq, {dest("kind"), s("x")})})));
  EXPECT_TRUE(compiled_predicate(scalar(ScalarOp::GtEq, {state("a"), i(100)})));
  EXPECT_TRUE(compiled_predicate(scalar(ScalarOp::Or, {scalar(ScalarOp::Not, {dest("flag")}),
                                                       scalar(ScalarOp::IsNull, {src("score")})})));
  EXPECT_TRUE(compiled_predicate(scalar(ScalarOp::Gt, {scalar(ScalarOp::Plus, {state("a"), edge("w")}), src("i8")})));
  EXPECT_TRUE(compiled_value(scalar(ScalarOp::Plus, {state("a"), edge("w")})));
  EXPECT_TRUE(compiled_value(scalar(ScalarOp::Multiply, {scalar(ScalarOp::Minus, {state("c"), f(0.5)}), dest("u")})));
  EXPECT_FALSE(compiled_predicate(X::ternary(state("t"), b(true), b(false))));
  // String views are compiled only as memos, which need a cache to live in.
  DerivedCache shared;
  const X view_test = scalar(ScalarOp::Lt, {dest("view"), s("x")});
  EXPECT_FALSE(compiled_predicate(view_test));
  EXPECT_TRUE(CompiledPredicate(expect_ok(bind_expr(view_test, binder)), &shared).is_compiled());
}

// A kernel prefetches exactly when its expressions read payload columns; prefetching any edge of
// the graph is harmless.
TEST(CompiledExprTest, KernelPrefetchesOnlyPayloadReads) {
  const Graph graph(make_repo());
  auto kernel_with = [&](X visit) {
    DslKernel k;
    k.visit = std::move(visit);
    k.next_state.emplace_back("a", scalar(ScalarOp::Plus, {state("a"), i(1)}));
    k.stop = scalar(ScalarOp::GtEq, {state("a"), i(3)});
    k.initial_state.emplace_back("a", vi(0));
    return expect_ok(BoundKernel::bind(graph, k));
  };
  const BoundKernel reads = kernel_with(scalar(ScalarOp::And, {scalar(ScalarOp::Lt, {edge("w"), i(10)}),
                                                               scalar(ScalarOp::Eq, {dest("kind"), s("x")})}));
  const BoundKernel plain = kernel_with(scalar(ScalarOp::Lt, {state("a"), i(10)}));
  for (std::uint32_t e = 0; e < 4; ++e) {
    reads.prefetch(e, (e + 1) % 4, e);
    plain.prefetch(e, (e + 1) % 4, e);
  }
  EXPECT_TRUE(reads.prefetches_anything());
  EXPECT_FALSE(plain.prefetches_anything());
}

// Writing the new state into a given one gives the same answers, states and errors as returning
// it, whether the target is empty or holds another path's state (as a reused arena slot does):
// one and several next-state expressions (all seeing the incoming state), untouched slots, list
// values, nine slots (on the heap), Null and non-boolean answers, and failing expressions.
TEST(CompiledExprTest, TransitionIntoAgreesWithTransition) {
  const Graph graph(make_repo());
  const Repo& repo = graph.repo();
  struct KernelCase {
    std::string name;
    X visit;
    std::vector<std::pair<std::string, X>> next;
    X stop;
    std::vector<std::pair<std::string, Value>> initial;
  };
  auto plus = [](X a, X b2) { return scalar(ScalarOp::Plus, {std::move(a), std::move(b2)}); };
  std::vector<std::pair<std::string, Value>> nine;
  for (char c = 'a'; c <= 'i'; ++c) nine.emplace_back(std::string(1, c), vi(c - 'a'));
  std::vector<KernelCase> cases;
  cases.push_back({"one update", scalar(ScalarOp::Lt, {edge("w"), i(10)}), {{"a", plus(state("a"), edge("w"))}},
                   scalar(ScalarOp::GtEq, {state("a"), i(3)}), {{"a", vi(0)}, {"z", vs("kept")}}});
  cases.push_back({"two updates see the incoming state", b(true),
                   {{"b", state("a")}, {"a", plus(state("a"), i(1))}},
                   scalar(ScalarOp::Eq, {state("a"), i(2)}), {{"a", vi(1)}, {"b", vi(0)}}});
  cases.push_back({"list state", b(true), {{"l", list_lit({vi(1), vi(2)})}}, scalar(ScalarOp::Eq, {dest("kind"), s("x")}),
                   {{"l", vlist({vi(0)})}, {"n", vnull()}}});
  cases.push_back({"nine slots", scalar(ScalarOp::Eq, {dest("kind"), s("y")}), {{"e", plus(state("e"), state("i"))}},
                   b(false), nine});
  cases.push_back({"null visit rejects", state("missing"), {{"a", i(1)}}, b(true), {}});
  cases.push_back({"non-boolean visit", i(1), {}, b(true), {}});
  cases.push_back({"failing update", b(true), {{"a", failing()}}, b(true), {{"a", vi(0)}}});
  cases.push_back({"failing stop", b(true), {{"a", i(1)}}, failing(), {}});
  cases.push_back({"null stop continues", b(true), {{"a", i(1)}}, null_lit(), {}});
  auto slots = [](const StateVector& st) {
    std::string out;
    for (const StateValue& v : st) out += v.get().debug() + " ";
    return out;
  };
  for (const KernelCase& c : cases) {
    DslKernel k;
    k.visit = c.visit;
    for (const auto& [name, x] : c.next) k.next_state.emplace_back(name, x);
    k.stop = c.stop;
    k.initial_state = c.initial;
    std::sort(k.initial_state.begin(), k.initial_state.end(),
              [](const auto& l, const auto& r) { return l.first < r.first; });
    const BoundKernel bound = expect_ok(BoundKernel::bind(graph, k));
    for (std::uint32_t e = 0; e < 4; ++e) {
      const std::uint32_t dst = (e + 1) % 4;
      const StateVector in = bound.initial_state();
      const Result<Transition<StateVector>> want = bound.transition_at(repo, in, e, dst, e);
      StateVector stale = in;
      for (StateValue& v : stale) v = StateValue(vs("stale"));
      for (StateVector out : {StateVector(), stale}) {
        const Result<TransitionKind> got = bound.transition_into(repo, in, out, e, dst, e);
        const std::string label = c.name + ", edge " + std::to_string(e);
        ASSERT_EQ(got.ok(), want.ok()) << label;
        if (!want.ok()) {
          EXPECT_EQ(got.error().display(), want.error().display()) << label;
          continue;
        }
        ASSERT_EQ(*got, want->kind()) << label;
        if (want->kind() != TransitionKind::Reject) EXPECT_EQ(slots(out), slots(want->state())) << label;
      }
      EXPECT_EQ(slots(in), slots(bound.initial_state())) << c.name << ": the incoming state is never changed";
    }
  }
}

}  // namespace
}  // namespace qv
