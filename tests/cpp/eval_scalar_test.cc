// The evaluation core (columns, ids, state, element, ternary, short-circuit logic), every scalar
// operator with its messages, and the agreement of the comparison fast path with the general one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "dsl/ops/scalar.h"
#include "eval_fixture.h"

namespace qv {
namespace {

using namespace qv::testing;
using Op = ScalarOp;

// Largest U64, used for wrapping sums, huge masks and unsigned casts.
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
// Most negative I64, whose negation and absolute value exceed I64 and must come out as
// U64(9223372036854775808).
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::nan("");
// Infinity, whose string cast keeps its sign and whose list form in a string cast becomes null.
const double kInf = std::numeric_limits<double>::infinity();

// And and Or count a null operand as false and always return a Bool, never Null. A false or null
// left operand of And, or a true left operand of Or, leaves the right one unevaluated. Extra
// operands past the second are never evaluated for And, unlike Eq and Plus, which evaluate them.
// Not also treats null as false and gives true.
TEST(EvalScalar, BooleanLogicShortCircuitsAndAlwaysGivesBool) {
  EvalFixture fx;
  // Each case lists a name, an expression and the expected outcome text; a non-boolean operand is
  // rejected only when it is actually evaluated.
  fx.check({
      {"null and <not evaluated>", scalar(Op::And, {null_lit(), failing()}), "Bool(false)"},
      {"false and <not evaluated>", scalar(Op::And, {b(false), failing()}), "Bool(false)"},
      {"true and null", scalar(Op::And, {b(true), null_lit()}), "Bool(false)"},
      {"true and true", scalar(Op::And, {b(true), b(true)}), "Bool(true)"},
      {"true and failing", scalar(Op::And, {b(true), failing()}), kFailingMessage},
      {"null or null", scalar(Op::Or, {null_lit(), null_lit()}), "Bool(false)"},
      {"true or <not evaluated>", scalar(Op::Or, {b(true), failing()}), "Bool(true)"},
      {"null or true", scalar(Op::Or, {null_lit(), b(true)}), "Bool(true)"},
      {"number on the left", scalar(Op::And, {i(3), failing()}), "error: expected boolean expression, got I64(3)"},
      {"number on the right", scalar(Op::Or, {b(false), s("t")}),
       "error: expected boolean expression, got Str(\"t\")"},
      {"one operand", scalar(Op::And, {b(true)}), "error: missing scalar op argument 1"},
      {"no operand", scalar(Op::Or, {}), "error: missing scalar op argument 0"},
      {"extra operands ignored", scalar(Op::And, {b(true), b(true), failing()}), "Bool(true)"},
      {"not null", scalar(Op::Not, {null_lit()}), "Bool(true)"},
      {"not true", scalar(Op::Not, {b(true)}), "Bool(false)"},
      {"not number", scalar(Op::Not, {i(0)}), "error: expected boolean expression, got I64(0)"},
      {"is_null", scalar(Op::IsNull, {null_lit()}), "Bool(true)"},
      {"is_not_null of 0", scalar(Op::IsNotNull, {i(0)}), "Bool(true)"},
      {"is_null without argument", scalar(Op::IsNull, {}), "error: missing scalar op argument 0"},
  });

  // The value-level twins agree with the short-circuit forms.
  std::vector<ArgValue> args{vnull(), vb(true)};
  // With values already computed there is nothing to skip, but null still counts as false: null
  // and true is false, null or true is true.
  EXPECT_EQ(outcome(eval_scalar_op(Op::And, args)), "Bool(false)");
  EXPECT_EQ(outcome(eval_scalar_op(Op::Or, args)), "Bool(true)");
  std::vector<ArgValue> bad{vb(true), vi(1)};
  // The right operand's type is still checked once the left one is true.
  EXPECT_EQ(outcome(eval_scalar_op(Op::And, bad)), "error: expected boolean expression, got I64(1)");
}

// Eq and NotEq never fail. Null equals null, numbers compare by value across kinds, lists compare
// element-wise, different kinds are simply unequal, and NaN is unequal to itself. Ordering with a
// null operand gives Null. Ordering a string against a number, a NaN, or two lists is an error.
TEST(EvalScalar, Comparisons) {
  EvalFixture fx;
  // -1 is less than U64 0, so signed and unsigned integers are ordered by exact value here. Yet
  // 2^53 + 1 <= 2^53 holds, as both I64 values become the same double in that case. Strings order
  // bytewise with a prefix first, and false orders before true.
  fx.check({
      {"null eq null", scalar(Op::Eq, {null_lit(), null_lit()}), "Bool(true)"},
      {"I64 eq F64", scalar(Op::Eq, {i(1), f(1.0)}), "Bool(true)"},
      {"Str eq I64", scalar(Op::Eq, {s("1"), i(1)}), "Bool(false)"},
      {"NaN not_eq NaN", scalar(Op::NotEq, {f(kNaN), f(kNaN)}), "Bool(true)"},
      {"lists eq", scalar(Op::Eq, {list_lit({vi(1), vs("a")}), list_lit({vf(1.0), vs("a")})}), "Bool(true)"},
      {"null lt", scalar(Op::Lt, {null_lit(), i(1)}), "Null"},
      {"lt null", scalar(Op::GtEq, {s("a"), null_lit()}), "Null"},
      {"Str lt I64", scalar(Op::Lt, {s("a"), i(1)}), "error: cannot compare values"},
      {"NaN ordered", scalar(Op::GtEq, {f(kNaN), i(1)}), "error: cannot compare values"},
      {"lists ordered", scalar(Op::Lt, {list_lit({}), list_lit({})}), "error: cannot compare values"},
      {"-1 lt U64 0", scalar(Op::Lt, {i(-1), u(0)}), "Bool(true)"},
      {"2^53+1 lteq 2^53 (as doubles)", scalar(Op::LtEq, {i((1LL << 53) + 1), i(1LL << 53)}), "Bool(true)"},
      {"prefix first", scalar(Op::Lt, {s("ab"), s("abc")}), "Bool(true)"},
      {"bytewise", scalar(Op::Gt, {s("b"), s("abc")}), "Bool(true)"},
      {"false before true", scalar(Op::Gt, {b(true), b(false)}), "Bool(true)"},
      {"one argument", scalar(Op::Eq, {i(1)}), "error: missing scalar op argument 1"},
      {"extra arguments are evaluated", scalar(Op::Eq, {i(1), i(1), failing()}), kFailingMessage},
      {"one column argument", scalar(Op::Lt, {edge("w")}), "error: missing scalar op argument 1"},
  });
}

// Integer results are exact, then keep the low 64 bits. Zero or more is labelled U64 and below
// zero I64: 2 + 3 gives U64(5), 2 - 3 gives I64(-1). kI64Min - 1 is exactly -2^63 - 1, whose low
// 64 bits read as I64(9223372036854775807). A float operand moves the whole operation to F64.
TEST(EvalScalar, Arithmetic) {
  EvalFixture fx;
  // Divide always gives F64 with IEEE results: 7 / 2 is 3.5, 1 / 0 is inf, 0 / 0.0 is NaN. Divide
  // and Modulus reject a null operand with an error, while Plus gives Null. Modulus takes the sign
  // of the dividend and each shown result is labelled I64, so U64 max % 10 is I64(5); a zero
  // divisor is an error.
  fx.check({
      {"I64 + I64 is U64", scalar(Op::Plus, {i(2), i(3)}), "U64(5)"},
      {"negative result is I64", scalar(Op::Minus, {i(2), i(3)}), "I64(-1)"},
      {"U64 - U64", scalar(Op::Minus, {u(3), u(5)}), "I64(-2)"},
      {"7 + -10", scalar(Op::Plus, {i(7), i(-10)}), "I64(-3)"},
      {"7 + 10", scalar(Op::Plus, {i(7), i(10)}), "U64(17)"},
      {"U64 max + 1 wraps", scalar(Op::Plus, {u(kU64Max), u(1)}), "U64(0)"},
      {"above I64 but within U64", scalar(Op::Plus, {i(std::numeric_limits<std::int64_t>::max()), i(1)}),
       "U64(9223372036854775808)"},
      {"I64 min - 1 wraps", scalar(Op::Minus, {i(kI64Min), i(1)}), "I64(9223372036854775807)"},
      {"U64 max squared", scalar(Op::Multiply, {u(kU64Max), u(kU64Max)}), "I64(1)"},
      {"I64 min * -1", scalar(Op::Multiply, {i(kI64Min), i(-1)}), "U64(9223372036854775808)"},
      {"I64 min * U64 max", scalar(Op::Multiply, {i(kI64Min), u(kU64Max)}), "I64(-9223372036854775808)"},
      {"float promotion", scalar(Op::Plus, {f(1.5), i(1)}), "F64(2.5)"},
      {"float product", scalar(Op::Multiply, {i(3), f(0.5)}), "F64(1.5)"},
      {"null operand", scalar(Op::Plus, {null_lit(), i(1)}), "Null"},
      {"string operand", scalar(Op::Plus, {s("a"), s("b")}), "error: expected integer"},
      {"bool with float", scalar(Op::Minus, {b(true), f(1.0)}), "error: expected number"},
      {"missing operand", scalar(Op::Multiply, {i(1)}), "error: missing scalar op argument 1"},
      {"extra operands are evaluated", scalar(Op::Plus, {i(1), i(1), failing()}), kFailingMessage},
      {"divide by zero", scalar(Op::Divide, {i(1), i(0)}), "F64(inf)"},
      {"negative by zero", scalar(Op::Divide, {i(-1), u(0)}), "F64(-inf)"},
      {"zero by zero", scalar(Op::Divide, {i(0), f(0.0)}), "F64(NaN)"},
      {"integer division is float", scalar(Op::Divide, {i(7), i(2)}), "F64(3.5)"},
      {"divide null", scalar(Op::Divide, {null_lit(), i(1)}), "error: expected number"},
      {"modulus sign of dividend", scalar(Op::Modulus, {i(-7), i(2)}), "I64(-1)"},
      {"modulus negative divisor", scalar(Op::Modulus, {i(7), i(-2)}), "I64(1)"},
      {"modulus U64 max", scalar(Op::Modulus, {u(kU64Max), i(10)}), "I64(5)"},
      {"modulus I64 min by -1", scalar(Op::Modulus, {i(kI64Min), i(-1)}), "I64(0)"},
      {"modulus by zero", scalar(Op::Modulus, {i(1), u(0)}), "error: modulus by zero"},
      {"modulus of null", scalar(Op::Modulus, {null_lit(), i(2)}), "error: expected integer"},
      {"modulus of float", scalar(Op::Modulus, {f(1.5), i(1)}), "error: expected integer"},
  });
}

// Abs and Negate follow the binary operators: exact integers (U64 when zero or positive, I64
// when negative, low 64 bits), IEEE floats, Null through.
TEST(EvalScalar, AbsAndNegate) {
  // Worked cases: -kI64Min is exactly 2^63, so U64. Negating U64 max is 0 - (2^64 - 1), which is
  // negative and keeps low bits 1, giving I64(1).
  EvalFixture fx;
  // Float cases use IEEE sign handling, so abs(-0.0) is 0.0 and -(0.0) is -0.0. Strings, booleans
  // and lists are not numbers.
  fx.check({
      {"abs negative", scalar(Op::Abs, {i(-7)}), "U64(7)"},
      {"abs U64 max", scalar(Op::Abs, {u(kU64Max)}), "U64(18446744073709551615)"},
      {"abs I64 min is exact", scalar(Op::Abs, {i(kI64Min)}), "U64(9223372036854775808)"},
      {"abs float", scalar(Op::Abs, {f(-2.5)}), "F64(2.5)"},
      {"abs -0.0", scalar(Op::Abs, {f(-0.0)}), "F64(0.0)"},
      {"abs NaN", scalar(Op::Abs, {f(kNaN)}), "F64(NaN)"},
      {"abs null", scalar(Op::Abs, {null_lit()}), "Null"},
      {"abs string", scalar(Op::Abs, {s("a")}), "error: expected number"},
      {"abs bool", scalar(Op::Abs, {b(true)}), "error: expected number"},
      {"abs missing", scalar(Op::Abs, {}), "error: missing scalar op argument 0"},
      {"negate positive", scalar(Op::Negate, {i(7)}), "I64(-7)"},
      {"negate negative", scalar(Op::Negate, {i(-7)}), "U64(7)"},
      {"negate zero", scalar(Op::Negate, {u(0)}), "U64(0)"},
      {"negate I64 min is exact", scalar(Op::Negate, {i(kI64Min)}), "U64(9223372036854775808)"},
      {"negate 2^63", scalar(Op::Negate, {u(9223372036854775808ull)}), "I64(-9223372036854775808)"},
      {"negate U64 max wraps like 0 - x", scalar(Op::Negate, {u(kU64Max)}), "I64(1)"},
      {"negate float", scalar(Op::Negate, {f(2.5)}), "F64(-2.5)"},
      {"negate 0.0", scalar(Op::Negate, {f(0.0)}), "F64(-0.0)"},
      {"negate null", scalar(Op::Negate, {null_lit()}), "Null"},
      {"negate list", scalar(Op::Negate, {list_lit({})}), "error: expected number"},
  });
}

// Bitwise operands must be non-negative integers: I64 3 is accepted, I64 -1 and floats are not. A
// null operand gives Null before any type check. MaskIfAny returns its third argument when value &
// mask is non-zero and U64(0) otherwise: 6 & 2 is 2, a hit, 6 & 1 is 0, a miss. The third argument
// is read only on a hit, and a null value is an error rather than Null.
TEST(EvalScalar, BitwiseAndMaskIfAny) {
  EvalFixture fx;
  fx.check({
      {"and", scalar(Op::BitAnd, {u(6), i(3)}), "U64(2)"},
      {"or", scalar(Op::BitOr, {u(6), u(1)}), "U64(7)"},
      {"xor", scalar(Op::BitXor, {i(6), i(3)}), "U64(5)"},
      {"negative operand", scalar(Op::BitAnd, {i(-1), u(1)}), "error: expected unsigned integer"},
      {"float operand", scalar(Op::BitXor, {f(1.0), u(1)}), "error: expected unsigned integer"},
      {"null wins over type", scalar(Op::BitOr, {null_lit(), s("x")}), "Null"},
      {"no common bit", scalar(Op::MaskIfAny, {u(6), u(1), s("x")}), "U64(0)"},
      {"common bit", scalar(Op::MaskIfAny, {u(6), i(2), s("x")}), "Str(\"x\")"},
      {"then only needed on a hit", scalar(Op::MaskIfAny, {u(6), u(1)}), "U64(0)"},
      {"missing then", scalar(Op::MaskIfAny, {u(6), u(2)}), "error: missing scalar op argument 2"},
      {"negative value", scalar(Op::MaskIfAny, {i(-1), u(1), s("x")}),
       "error: mask_if_any value must be an unsigned integer"},
      {"null value", scalar(Op::MaskIfAny, {null_lit(), u(1), s("x")}),
       "error: mask_if_any value must be an unsigned integer"},
      {"string mask", scalar(Op::MaskIfAny, {u(1), s("a"), s("x")}),
       "error: mask_if_any mask must be an unsigned integer"},
  });
}

TEST(EvalScalar, Casts) {
  EvalFixture fx;
  // Each cast takes one argument, and every cast passes Null through.
  auto cast = [](Op op, X arg) { return scalar(op, {std::move(arg)}); };
  // CastI64 keeps the bits of a U64, so U64 max becomes -1, and it rejects floats and booleans.
  // CastU64 rejects negatives. CastF64 rounds 2^53 + 1 to 2^53. CastStr writes floats in plain
  // decimal without an exponent, dropping ".0" for integral ones. Lists and structs become JSON
  // with non-finite floats as null; the struct given as b, a prints as a, b.
  fx.check({
      {"every cast of null", cast(Op::CastU64, null_lit()), "Null"},
      {"bool", cast(Op::CastBool, b(true)), "Bool(true)"},
      {"bool of number", cast(Op::CastBool, i(1)), "error: expected boolean expression, got I64(1)"},
      {"i64 of big u64", cast(Op::CastI64, u(kU64Max)), "I64(-1)"},
      {"i64 of float", cast(Op::CastI64, f(1.5)), "error: expected integer"},
      {"i64 of bool", cast(Op::CastI64, b(true)), "error: expected integer"},
      {"u64 of negative", cast(Op::CastU64, i(-1)), "error: expected unsigned integer"},
      {"u64 of i64", cast(Op::CastU64, i(5)), "U64(5)"},
      {"f64 of i64", cast(Op::CastF64, i(-3)), "F64(-3.0)"},
      {"f64 rounds", cast(Op::CastF64, u((1ULL << 53) + 1)), "F64(9007199254740992.0)"},
      {"f64 of str", cast(Op::CastF64, s("1")), "error: expected number"},
      {"str of integral float", cast(Op::CastStr, f(2.0)), "Str(\"2\")"},
      {"str of 1.5", cast(Op::CastStr, f(1.5)), "Str(\"1.5\")"},
      {"str of 0.1", cast(Op::CastStr, f(0.1)), "Str(\"0.1\")"},
      {"str of 1e20", cast(Op::CastStr, f(1e20)), "Str(\"100000000000000000000\")"},
      {"str of 1e-7", cast(Op::CastStr, f(1e-7)), "Str(\"0.0000001\")"},
      {"str of NaN", cast(Op::CastStr, f(kNaN)), "Str(\"NaN\")"},
      {"str of -inf", cast(Op::CastStr, f(-kInf)), "Str(\"-inf\")"},
      {"str of I64", cast(Op::CastStr, i(-12)), "Str(\"-12\")"},
      {"str of U64", cast(Op::CastStr, u(kU64Max)), "Str(\"18446744073709551615\")"},
      {"str of bool", cast(Op::CastStr, b(false)), "Str(\"false\")"},
      {"str of str", cast(Op::CastStr, s("x")), "Str(\"x\")"},
      {"str of list", cast(Op::CastStr, list_lit({vi(1), vs("a"), vnull(), vf(kInf)})),
       "Str(\"[1,\\\"a\\\",null,null]\")"},
      {"str of struct", cast(Op::CastStr, lit(vstruct({{"b", vi(1)}, {"a", vf(0.5)}}))),
       "Str(\"{\\\"a\\\":0.5,\\\"b\\\":1}\")"},
      {"missing argument", scalar(Op::CastStr, {}), "error: missing scalar op argument 0"},
  });
}

TEST(EvalCore, NodesColumnsAndState) {
  // State slots total = 7 and xs, read by the state and ternary cases. Without a row argument the
  // fixture evaluates on edge 0, whose src, dest and payload cells the cases below expect.
  EvalFixture fx({{"total", vi(7)}, {"xs", vlist({vi(1), vs("a")})}});
  // A missing state slot reads as Null rather than an error. element() outside a list op fails
  // with the same message failing() gives. A ternary evaluates only the branch it picks, and a
  // null condition picks the false branch.
  fx.check({
      {"literal", s("x"), "Str(\"x\")"},
      {"nested aliases", X::alias("a", X::alias("b", i(1))), "I64(1)"},
      {"src id", src("id"), "Str(\"a\")"},
      {"dest id", dest("id"), "Str(\"b\")"},
      {"edge id", edge("id"), "Str(\"e0\")"},
      {"edge src", edge("src"), "Str(\"a\")"},
      {"edge dest", edge("dest"), "Str(\"b\")"},
      {"edge payload", edge("w"), "I64(3)"},
      {"dest payload", dest("kind"), "Str(\"y\")"},
      {"src payload", src("score"), "F64(1.5)"},
      {"list payload", edge("tags"), "List([Str(\"t\"), Str(\"u\")])"},
      {"state slot", state("total"), "I64(7)"},
      {"state list", state("xs"), "List([I64(1), Str(\"a\")])"},
      {"missing state", state("nope"), "Null"},
      {"element outside a list", element(), kFailingMessage},
      {"ternary true", X::ternary(b(true), i(1), failing()), "I64(1)"},
      {"ternary null picks falsy", X::ternary(null_lit(), failing(), i(2)), "I64(2)"},
      {"ternary over state", X::ternary(scalar(Op::Gt, {state("total"), i(5)}), state("xs"), failing()),
       "List([I64(1), Str(\"a\")])"},
      {"ternary non-bool", X::ternary(i(1), i(1), i(2)), "error: expected boolean expression, got I64(1)"},
  });
  // The second edge: null payload cells.
  EXPECT_EQ(outcome(fx.eval(edge("w"), 1)), "Null");
  // The tags list cell of the second edge is null, and it reads as Null, not as an empty list.
  EXPECT_EQ(outcome(fx.eval(edge("tags"), 1)), "Null");
  EXPECT_EQ(outcome(fx.eval(dest("kind"), 1)), "Null");
  // With no row argument the first edge is used: total 7 plus w 3 is U64(10).
  EXPECT_EQ(outcome(fx.eval(scalar(Op::Plus, {state("total"), edge("w")}))), "U64(10)");
}

TEST(EvalCore, IdsFollowTheGraphsIdKind) {
  // Nodes carry U64 ids 10 and 20, and one edge with id 7 runs from 10 to 20.
  Repo repo = testing::expect_ok(Repo::from_tables(u64_nodes({10, 20}), u64_edges({{7, 10, 20}})));
  // src, dst and edge are row positions, which the id columns translate through the graph into the
  // U64 ids.
  EvalContext ctx{.graph = &repo, .state = {}, .src = 0, .dst = 1, .edge = 0};
  auto id_of = [&](BoundColumn column) { return outcome(eval(BoundExpr::column(column), ctx)); };
  EXPECT_EQ(id_of(BoundColumn::src_id()), "U64(10)");
  EXPECT_EQ(id_of(BoundColumn::dest_id()), "U64(20)");
  EXPECT_EQ(id_of(BoundColumn::edge_id()), "U64(7)");

  // Ids the graph cannot translate, and no graph at all.
  ctx.src = 5;
  ctx.edge = 9;
  EXPECT_EQ(id_of(BoundColumn::src_id()), "error: missing src id");
  EXPECT_EQ(id_of(BoundColumn::edge_id()), "error: missing edge id");
  // With no graph at all, every id column fails, here dest.
  ctx.graph = nullptr;
  EXPECT_EQ(id_of(BoundColumn::dest_id()), "error: missing dest id");
}

// ---- the comparison fast path ---------------------------------------------------------------

// Columns of every scalar reader kind with random cells (nulls, NaN, signed zeros, extremes,
// strings sharing prefixes), and random literals of every kind.
class FastPathProperty : public ::testing::Test {
 protected:
  // Cells per generated column, one per edge row.
  static constexpr int kRows = 64;
  // Fixed seed, so a failing row and literal reproduce on every run.
  std::mt19937_64 rng{20240611};

  // True with the given percent probability, from one draw in 0..99.
  bool coin(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }
  template <class T>
  T pick(std::initializer_list<T> xs) {
    // Uniform pick from the list by index.
    return xs.begin()[std::uniform_int_distribution<std::size_t>(0, xs.size() - 1)(rng)];
  }
  double any_double() {
    // 30% of draws take a special value: NaN, signed zeros, infinities, a huge value, or
    // 9007199254740993.0, which a double cannot hold and stores as 2^53. The rest are uniform in
    // [-5, 5).
    return coin(30) ? pick<double>({kNaN, 0.0, -0.0, kInf, -kInf, 1.0, 3.0, 1e300, 9007199254740993.0})
                    : std::uniform_real_distribution<double>(-5, 5)(rng);
  }
  std::int64_t any_i64() {
    // 20% extremes, otherwise small values in [-5, 5], so equal and near-equal literals are
    // common.
    return coin(20) ? pick<std::int64_t>({kI64Min, -1, 0, 1, 3, std::numeric_limits<std::int64_t>::max()})
                    : std::uniform_int_distribution<std::int64_t>(-5, 5)(rng);
  }
  std::string any_str() {
    std::string out;
    const int n = std::uniform_int_distribution<int>(0, 3)(rng);
    // Zero to three bytes from 'a', 'b' and a byte above 0x7f, giving strings that share prefixes
    // and exercise bytewise order.
    for (int k = 0; k < n; ++k) out += pick<char>({'a', 'b', '\xff'});
    return out;
  }
  Value any_literal() {
    // Eight cases with strings twice as likely (cases 5 and 6). The default list literal checks
    // that a non-scalar literal still agrees between paths.
    switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
      case 0: return vnull();
      case 1: return vb(coin(50));
      case 2: return vi(any_i64());
      case 3: return vu(coin(20) ? kU64Max : static_cast<std::uint64_t>(std::uniform_int_distribution<int>(0, 5)(rng)));
      case 4: return vf(any_double());
      case 5:
      case 6: return vs(any_str());
      default: return vlist({vi(1)});
    }
  }

  template <class Builder, class Gen>
  std::shared_ptr<arrow::Array> column(Builder builder, Gen gen) {
    // About 15% of cells are null.
    for (int r = 0; r < kRows; ++r) {
      if (coin(15)) {
        EXPECT_TRUE(builder.AppendNull().ok());
      } else {
        EXPECT_TRUE(builder.Append(gen()).ok());
      }
    }
    // The filled builder is handed to finish to produce the array.
    return finish(builder);
  }

  std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns() {
    // One column per reader kind. The narrow integer columns derive values with % 100 or & 7 to
    // stay in range, and u64 draws U64 max 10% of the time.
    return {
        {"bool", column(arrow::BooleanBuilder(), [&] { return coin(50); })},
        {"i8", column(arrow::Int8Builder(), [&] { return static_cast<std::int8_t>(any_i64() % 100); })},
        {"i64", column(arrow::Int64Builder(), [&] { return any_i64(); })},
        {"u8", column(arrow::UInt8Builder(), [&] { return static_cast<std::uint8_t>(any_i64() & 7); })},
        {"u64", column(arrow::UInt64Builder(), [&] { return coin(10) ? kU64Max : static_cast<std::uint64_t>(any_i64() & 7); })},
        {"f32", column(arrow::FloatBuilder(), [&] { return static_cast<float>(any_double()); })},
        {"f64", column(arrow::DoubleBuilder(), [&] { return any_double(); })},
        {"utf8", column(arrow::StringBuilder(), [&] { return any_str(); })},
        {"large_utf8", column(arrow::LargeStringBuilder(), [&] { return any_str(); })},
        {"utf8_view", column(arrow::StringViewBuilder(), [&] { return any_str(); })},
    };
  }
};

// The predicate reading of an expression, as visit and stop use it.
std::string predicate_outcome(const BoundExpr& expr, const EvalContext& ctx) {
  // Starts false, so an error outcome never depends on a value left from an earlier call.
  bool b = false;
  Status s = eval_predicate(expr, ctx, b);
  // Errors get the same "error: " prefix that outcome uses, so both readings compare alike.
  return s.ok() ? (b ? "true" : "false") : "error: " + s.error().display();
}

// Comparisons and integer arithmetic answered in place (a column or state slot against a literal)
// must give what the general path gives for the same operands. The general path is forced by
// putting the operand behind a ternary, which is no longer a bare column or slot.
constexpr Op kQuickOps[] = {Op::Eq, Op::NotEq, Op::Lt, Op::LtEq, Op::Gt, Op::GtEq, Op::Plus, Op::Minus, Op::Multiply};

// The true condition and identical branches keep x's value but make the operand a ternary, forcing
// the general path.
X behind_ternary(const X& x) { return X::ternary(b(true), x, x); }

TEST_F(FastPathProperty, ColumnsAgainstLiteralsAgreeWithTheGeneralPath) {
  auto cols = columns();
  std::vector<EdgeRow> rows;
  // Each row is a self-loop on node 0 with id r, so only the payload columns differ between rows.
  for (std::uint64_t r = 0; r < kRows; ++r) rows.push_back({r, 0, 0});
  auto edges = u64_edges(rows);
  // Appends the random columns after the id columns, named by reader kind.
  for (const auto& [name, array] : cols) edges = edges->AddColumn(edges->num_columns(), name, array).ValueOrDie();
  Repo repo = testing::expect_ok(Repo::from_tables(u64_nodes({0}), edges));
  // Binds against both payload tables with no state names.
  ColumnBinder binder(repo.node_payloads(), repo.edge_payloads(), {});

  for (const auto& [name, array] : cols) {
    // Bound directly, to check the reader's own literal comparison against the general path.
    const ColumnReader reader = testing::expect_ok(ColumnReader::bind(*repo.edge_payloads(), name));
    const X column = edge(name);
    for (int trial = 0; trial < 30; ++trial) {
      const Value literal = any_literal();
      for (Op op : kQuickOps) {
        for (bool swapped : {false, true}) {
          auto make = [&](const X& col) {
            // Swapped puts the literal on the left. Unswapped wraps it in an alias, so an aliased
            // literal must still take the fast path.
            return scalar(op, swapped ? std::vector<X>{lit(literal), col} : std::vector<X>{col, X::alias("l", lit(literal))});
          };
          const BoundExpr quick = testing::expect_ok(bind_expr(make(column), binder));
          const BoundExpr general = testing::expect_ok(bind_expr(make(behind_ternary(column)), binder));
          for (std::uint32_t row = 0; row < kRows; ++row) {
            // Only the edge row changes between iterations, and the node rows are never read.
            const EvalContext ctx{.graph = &repo, .state = {}, .edge = row};
            const std::string want = outcome(eval(general, ctx));
            const auto where = [&] {
              return name + " row " + std::to_string(row) + " " + std::string(op_name(op)) + " literal " +
                     literal.debug() + (swapped ? " swapped" : "");
            };
            ASSERT_EQ(outcome(eval(quick, ctx)), want) << where();
            ASSERT_EQ(predicate_outcome(quick, ctx), predicate_outcome(general, ctx)) << where();
            // Arithmetic ops were only checked for equal outcomes; the fast-path calls below are
            // asked only for comparisons.
            if (!is_comparison(op)) continue;
            // The fast path answers every scalar column, and the reader's own comparison agrees.
            auto fast = try_eval_scalar_fast_path(op, quick.as_scalar().args, ctx);
            ASSERT_TRUE(fast.has_value()) << where();
            ASSERT_EQ(outcome(*fast), want) << where();
            // The ternary-wrapped operand must be declined, so the comparison above really ran the
            // general path.
            ASSERT_FALSE(try_eval_scalar_fast_path(op, general.as_scalar().args, ctx).has_value()) << where();
            auto by_reader = reader.eval_scalar_literal(row, op, literal, swapped);
            ASSERT_TRUE(by_reader.has_value()) << where();
            ASSERT_EQ(outcome(*by_reader), want) << where();
          }
        }
      }
    }
  }
}

TEST_F(FastPathProperty, StateAgainstLiteralsAgreesWithTheGeneralPath) {
  const std::vector<std::string> names{"s"};
  // No payload tables, and one state name "s" at slot 0.
  ColumnBinder binder(nullptr, nullptr, names);
  for (int trial = 0; trial < 400; ++trial) {
    // A random value of any kind in the slot, null and list included.
    const std::vector<StateValue> slots{StateValue(any_literal())};
    const Value literal = any_literal();
    // Only state is set, with no graph, as the expressions read no columns.
    const EvalContext ctx{.state = slots};
    for (Op op : kQuickOps) {
      for (bool swapped : {false, true}) {
        auto make = [&](const X& slot) {
          return scalar(op, swapped ? std::vector<X>{lit(literal), slot} : std::vector<X>{slot, lit(literal)});
        };
        const BoundExpr quick = testing::expect_ok(bind_expr(make(state("s")), binder));
        const BoundExpr general = testing::expect_ok(bind_expr(make(behind_ternary(state("s"))), binder));
        const auto where = [&] {
          return slots[0].get().debug() + " " + std::string(op_name(op)) + " " + literal.debug() +
                 (swapped ? " swapped" : "");
        };
        // Evaluated values and predicate readings must match for both operand orders.
        ASSERT_EQ(outcome(eval(quick, ctx)), outcome(eval(general, ctx))) << where();
        ASSERT_EQ(predicate_outcome(quick, ctx), predicate_outcome(general, ctx)) << where();
      }
    }
  }
}

TEST(EvalFastPath, ListColumnsAndNonLiteralsFallBack) {
  // Only the total slot is set; the other values come from the fixture's graph.
  EvalFixture fx({{"total", vi(7)}});
  // A list column is compared the general way, with the same rules.
  EXPECT_EQ(outcome(fx.eval(scalar(Op::Eq, {edge("tags"), list_lit({vs("t"), vs("u")})}))), "Bool(true)");
  EXPECT_EQ(outcome(fx.eval(scalar(Op::Lt, {edge("tags"), i(1)}))), "error: cannot compare values");
  // The tags cell of edge 1 is null, and Eq treats null equal to a null literal.
  EXPECT_EQ(outcome(fx.eval(scalar(Op::Eq, {edge("tags"), null_lit()}), 1)), "Bool(true)");
  // Null cells and NaN through the fast path.
  EXPECT_EQ(outcome(fx.eval(scalar(Op::Eq, {edge("w"), null_lit()}), 1)), "Bool(true)");
  // The null w cell on edge 1 makes an ordering give Null, as in the general path.
  EXPECT_EQ(outcome(fx.eval(scalar(Op::Lt, {edge("w"), i(5)}), 1)), "Null");
  // Eq with a NaN literal is false, not an error, while ordering 1 against the dest score of edge
  // 0 fails as NaN ordering does.
  EXPECT_EQ(outcome(fx.eval(scalar(Op::Eq, {dest("score"), f(kNaN)}), 0)), "Bool(false)");
  EXPECT_EQ(outcome(fx.eval(scalar(Op::Gt, {i(1), dest("score")}), 0)), "error: cannot compare values");
  // The src score of edge 0 is 1.5, so 2.0 >= 1.5 holds with the literal on the left.
  EXPECT_EQ(outcome(fx.eval(scalar(Op::GtEq, {f(2.0), src("score")}))), "Bool(true)");
}

}  // namespace
}  // namespace qv
