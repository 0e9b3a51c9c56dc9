// List operators: the null-list and argument rules shared by all of them, each operator's cases
// and messages, and list.eval / list.filter with the element context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsl/ops/list.h"
#include "eval_fixture.h"

namespace qv {
namespace {

using namespace qv::testing;
using K = ListOpKind;

// Largest U64. As a Get index it is quoted unchanged in the out-of-bounds message. As a Shift
// amount or Slice length it exceeds the length of every list here.
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
// Most negative I64. Get adds the list length before reporting it, so kI64Min on a length-3 list
// is reported as kI64Min + 3 = -9223372036854775805. As a Shift amount it moves every element out,
// leaving only Nulls.
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
// Quiet NaN. Max skips it rather than failing, and Unique keeps two of them as separate elements
// because NaN never equals NaN.
const double kNaN = std::nan("");

// Three-string list shared by the Get, Slice and Shift cases. Its length of 3 is the bound every
// out-of-bounds message quotes.
X abc() { return list_lit({vs("a"), vs("b"), vs("c")}); }
// Builds a list literal from plain integers so the cases stay short; ints({1, 2}) prints as
// List([I64(1), I64(2)]).
X ints(std::initializer_list<std::int64_t> xs) {
  std::vector<Value> items;
  for (auto x : xs) items.push_back(vi(x));
  return list_lit(std::move(items));
}

// The loop walks ListOpKind by integer value from Length to ToStruct, so it covers exactly the
// kinds whose values lie between those two. Concat does not appear in the loop, and its cases in
// ElementAccess show it accepting scalars and nulls.
TEST(EvalList, NullListsNonListsAndMissingArguments) {
  // Every operator but Concat gives Null for a null list and rejects a non-list, whatever its
  // other arguments are.
  for (int k = static_cast<int>(K::Length); k <= static_cast<int>(K::ToStruct); ++k) {
    const auto kind = static_cast<K>(k);
    // Eval and Filter need an expression context to run their inner expression, which evaluated
    // arguments cannot give (see the end of the Eval/Filter test). Their null-list and scalar
    // cases are checked there through the fixture instead.
    if (kind == K::Eval || kind == K::Filter) continue;
    // ToStruct carries field names and cannot be built with plain(). One name is enough because
    // only the list argument matters here.
    const ListOp op = kind == K::ToStruct ? ListOp::to_struct({"a"}) : ListOp::plain(kind);
    // Three arguments are passed so that kinds reading argument 1 or 2 (Get, Slice, GatherEvery)
    // never fail for a missing argument. Only the null list can then decide the result.
    std::vector<ArgValue> null_list{vnull(), vi(1), vi(1)};
    // Every kind shares this one assertion, so op_name in the streamed message identifies which
    // kind broke.
    EXPECT_EQ(outcome(eval_list_op(op, null_list)), "Null") << op_name(kind);
    std::vector<ArgValue> scalar{vi(1), vi(1), vi(1)};
    // The error quotes the offending value in its debug form, here I64(1), and the list check
    // fires although the other arguments are valid integers.
    EXPECT_EQ(outcome(eval_list_op(op, scalar)), "error: expected list, got I64(1)") << op_name(kind);
  }
  EvalFixture fx;
  // A missing argument is reported by its position: Length with nothing fails on 0, Get with only
  // a list on 1, Slice with two arguments on 2. A null index is an error even for get(true), which
  // only turns an out-of-bounds index into Null. All arguments are evaluated before the operator
  // runs, so a failing argument wins over the list check, and a trailing argument that Reverse
  // never reads still aborts the call.
  fx.check({
      {"no list", list_op(K::Length, {}), "error: missing list op argument 0"},
      {"no index", list_op(ListOp::get(false), {abc()}), "error: missing list op argument 1"},
      {"no length", list_op(K::Slice, {abc(), i(1)}), "error: missing list op argument 2"},
      {"index not an integer", list_op(ListOp::get(false), {abc(), f(1.0)}), "error: expected integer"},
      {"null index", list_op(ListOp::get(true), {abc(), null_lit()}), "error: expected integer"},
      {"argument error first", list_op(K::Length, {failing()}), kFailingMessage},
      {"extra arguments are still evaluated", list_op(K::Reverse, {ints({1, 2}), failing()}), kFailingMessage},
  });
}

// Slice clamps its start to the list: -10 on length 3 starts at 0, and -2 starts at 1. A start
// past the end or a negative length gives an empty list, and a U64 max length takes the rest.
// Shift moves elements by the signed amount and fills vacated slots with Null, so any shift of at
// least the length gives three Nulls.
TEST(EvalList, ElementAccess) {
  // Contains matches numbers across kinds, so F64 2.0 is found in an I64 list. Looking for null
  // gives Null unless the nulls-equal flag is set; with the flag, null matches a null element.
  // GatherEvery counts a negative offset from the end (-3 on length 3 is index 0), rejects a step
  // of 0 or less, and gives an empty list when the offset is past the end.
  EvalFixture fx;
  // Concat appends the elements of list arguments and scalars or nulls as single elements, one
  // level only, so a nested list stays nested. Get counts a negative index from the end and, when
  // still out of range, reports the adjusted index: -5 on length 3 becomes -2. Explode with both
  // flags turns an empty sublist and a null into Null each; with neither, both vanish. ToStruct
  // pads missing fields with Null and drops surplus elements.
  fx.check({
      {"concat list and null", list_op(K::Concat, {ints({1, 2}), null_lit()}), "List([I64(1), I64(2), Null])"},
      {"concat scalars", list_op(K::Concat, {i(1), i(2)}), "List([I64(1), I64(2)])"},
      {"concat nothing", list_op(K::Concat, {}), "List([])"},
      {"concat keeps nesting", list_op(K::Concat, {list_lit({vlist({vi(1)})}), s("a")}),
       "List([List([I64(1)]), Str(\"a\")])"},
      {"length counts nulls", list_op(K::Length, {list_lit({vi(1), vnull()})}), "U64(2)"},
      {"contains number", list_op(ListOp::contains(false), {ints({1, 2}), f(2.0)}), "Bool(true)"},
      {"contains in empty", list_op(ListOp::contains(false), {list_lit({}), i(1)}), "Bool(false)"},
      {"contains null", list_op(ListOp::contains(false), {list_lit({vi(1), vnull()}), null_lit()}), "Null"},
      {"contains null, nulls equal", list_op(ListOp::contains(true), {list_lit({vi(1), vnull()}), null_lit()}),
       "Bool(true)"},
      {"no null, nulls equal", list_op(ListOp::contains(true), {ints({1}), null_lit()}), "Bool(false)"},
      {"get -1", list_op(ListOp::get(false), {abc(), i(-1)}), "Str(\"c\")"},
      {"get U64", list_op(ListOp::get(false), {abc(), u(1)}), "Str(\"b\")"},
      {"get past end", list_op(ListOp::get(false), {abc(), i(3)}), "error: list index 3 is out of bounds for length 3"},
      {"get adjusted index", list_op(ListOp::get(false), {abc(), i(-5)}),
       "error: list index -2 is out of bounds for length 3"},
      {"get huge", list_op(ListOp::get(false), {abc(), u(kU64Max)}),
       "error: list index 18446744073709551615 is out of bounds for length 3"},
      {"get most negative", list_op(ListOp::get(false), {abc(), i(kI64Min)}),
       "error: list index -9223372036854775805 is out of bounds for length 3"},
      {"get out of bounds as null", list_op(ListOp::get(true), {abc(), i(3)}), "Null"},
      {"slice from the end", list_op(K::Slice, {abc(), i(-2), i(10)}), "List([Str(\"b\"), Str(\"c\")])"},
      {"slice negative length", list_op(K::Slice, {abc(), i(1), i(-1)}), "List([])"},
      {"slice past end", list_op(K::Slice, {abc(), i(5), i(1)}), "List([])"},
      {"slice before start", list_op(K::Slice, {abc(), i(-10), i(2)}), "List([Str(\"a\"), Str(\"b\")])"},
      {"slice huge length", list_op(K::Slice, {abc(), i(1), u(kU64Max)}), "List([Str(\"b\"), Str(\"c\")])"},
      {"slice null length", list_op(K::Slice, {abc(), i(1), null_lit()}), "error: expected integer"},
      {"reverse", list_op(K::Reverse, {list_lit({vi(1), vnull(), vi(2)})}), "List([I64(2), Null, I64(1)])"},
      {"drop nulls", list_op(K::DropNulls, {list_lit({vnull(), vi(1), vnull()})}), "List([I64(1)])"},
      {"shift right", list_op(K::Shift, {abc(), i(1)}), "List([Null, Str(\"a\"), Str(\"b\")])"},
      {"shift left", list_op(K::Shift, {abc(), i(-1)}), "List([Str(\"b\"), Str(\"c\"), Null])"},
      {"shift by 0", list_op(K::Shift, {abc(), u(0)}), "List([Str(\"a\"), Str(\"b\"), Str(\"c\")])"},
      {"shift past the end", list_op(K::Shift, {abc(), u(kU64Max)}), "List([Null, Null, Null])"},
      {"shift past the front", list_op(K::Shift, {abc(), i(kI64Min)}), "List([Null, Null, Null])"},
      {"gather every 2 from 1", list_op(K::GatherEvery, {ints({0, 1, 2, 3, 4}), i(2), i(1)}),
       "List([I64(1), I64(3)])"},
      {"gather negative offset", list_op(K::GatherEvery, {ints({0, 1, 2}), u(kU64Max), i(-3)}), "List([I64(0)])"},
      {"gather offset past end", list_op(K::GatherEvery, {ints({0, 1, 2}), i(1), i(3)}), "List([])"},
      {"gather step 0", list_op(K::GatherEvery, {ints({0}), i(0), i(0)}), "error: gather_every step must be positive"},
      {"gather negative step", list_op(K::GatherEvery, {ints({0}), i(-1), i(0)}),
       "error: gather_every step must be positive"},
      {"explode both flags", list_op(ListOp::explode(true, true),
                                     {list_lit({vlist({vi(1), vi(2)}), vlist({}), vnull(), vi(3)})}),
       "List([I64(1), I64(2), Null, Null, I64(3)])"},
      {"explode no flags", list_op(ListOp::explode(false, false),
                                   {list_lit({vlist({vi(1), vi(2)}), vlist({}), vnull(), vi(3)})}),
       "List([I64(1), I64(2), I64(3)])"},
      {"explode empty as null", list_op(ListOp::explode(true, false), {list_lit({})}), "List([Null])"},
      {"explode empty", list_op(ListOp::explode(false, true), {list_lit({vlist({})})}), "List([])"},
      {"to_struct pads", list_op(ListOp::to_struct({"a", "b", "c"}), {ints({1, 2})}),
       "Struct([(\"a\", I64(1)), (\"b\", I64(2)), (\"c\", Null)])"},
      {"to_struct drops", list_op(ListOp::to_struct({"a"}), {ints({1, 2})}), "Struct([(\"a\", I64(1))])"},
  });
}

// Integer sums are exact over the whole list, then keep the low 64 bits. They are labelled U64
// when the exact total is zero or more and I64 when it is below zero. Two U64 max, -1 and two
// kI64Min total 2^64 - 3, shown as U64(18446744073709551613). Two U64 max and four kI64Min total
// -2, shown as I64(-2).
TEST(EvalList, Aggregates) {
  // Sum stays exact until the first float, then switches to doubles. 2^53 + 1 + 1 is exact 2^53 +
  // 2, and adding 0.5 rounds to ...994. Starting with 0.5, each later step rounds back to 2^53,
  // giving ...992.
  EvalFixture fx;
  // agg wraps the items in a one-argument list op of a plain kind. bools does the same for ops
  // built with flags, such as any, all and join.
  auto agg = [](K kind, std::vector<Value> items) { return list_op(kind, {list_lit(std::move(items))}); };
  // Median sorts stably and picks the middle element, keeping its kind. An even count averages the
  // two middle values as F64, which strings cannot do. In {2, 1.0, U64 1, 0} the stable order is
  // 0, 1.0, 1, 2, and the two middles average to F64(1.0).
  auto bools = [](ListOp op, std::vector<Value> items) { return list_op(std::move(op), {list_lit(std::move(items))}); };
  // Max and Min skip elements that cannot be compared with the best so far (strings after numbers,
  // NaN), and keep the first of equal values; an incomparable first element stays the answer.
  // ArgMin and ArgMax index into the full list, nulls included. Any and All give Null when nulls
  // leave the answer open unless nulls are ignored, and they stop at the first deciding value, so
  // later non-booleans go unchecked. Join checks the separator before the elements, so an empty
  // list still rejects an I64 separator.
  fx.check({
      {"sum float", agg(K::Sum, {vi(1), vf(2.5), vi(3)}), "F64(6.5)"},
      {"sum ints", agg(K::Sum, {vi(1), vu(2)}), "U64(3)"},
      {"sum negative", agg(K::Sum, {vi(-5), vi(2)}), "I64(-3)"},
      {"sum empty", agg(K::Sum, {}), "U64(0)"},
      {"sum nulls", agg(K::Sum, {vnull()}), "U64(0)"},
      {"sum wraps", agg(K::Sum, {vu(kU64Max), vu(1)}), "U64(0)"},
      {"sum beyond 64 bits then back", agg(K::Sum, {vu(kU64Max), vu(kU64Max), vi(-1), vi(kI64Min), vi(kI64Min)}),
       "U64(18446744073709551613)"},
      {"sum sign of the exact total", agg(K::Sum, {vu(kU64Max), vu(kU64Max), vi(kI64Min), vi(kI64Min), vi(kI64Min),
                                                   vi(kI64Min)}),
       "I64(-2)"},
      // Exact integers before the first float; doubles after it.
      {"sum exact before float", agg(K::Sum, {vi(1LL << 53), vi(1), vi(1), vf(0.5)}), "F64(9007199254740994.0)"},
      {"sum float after float", agg(K::Sum, {vf(0.5), vi(1LL << 53), vi(1), vi(1)}), "F64(9007199254740992.0)"},
      {"sum of string", agg(K::Sum, {vi(1), vs("a")}), "error: list sum expected numbers"},
      {"mean", agg(K::Mean, {vi(1), vu(2), vnull()}), "F64(1.5)"},
      {"mean empty", agg(K::Mean, {}), "Null"},
      {"mean nulls", agg(K::Mean, {vnull()}), "Null"},
      {"mean of bool", agg(K::Mean, {vb(true)}), "error: list mean expected numbers"},
      {"median odd", agg(K::Median, {vi(3), vi(1), vi(2)}), "I64(2)"},
      {"median even", agg(K::Median, {vi(4), vi(1), vi(3), vi(2)}), "F64(2.5)"},
      {"median of strings", agg(K::Median, {vs("b"), vs("a"), vs("c")}), "Str(\"b\")"},
      {"median even strings", agg(K::Median, {vs("a"), vs("b")}), "error: list median expected numbers"},
      {"median mixed", agg(K::Median, {vi(1), vs("a"), vi(2)}), "error: cannot compare values"},
      {"median skips nulls", agg(K::Median, {vnull(), vi(5)}), "I64(5)"},
      {"median empty", agg(K::Median, {vnull()}), "Null"},
      // Among equal elements the median is the one a stable sort puts in the middle.
      {"median tie keeps order", agg(K::Median, {vf(1.0), vi(1), vi(2)}), "I64(1)"},
      {"median tie other order", agg(K::Median, {vi(1), vf(1.0), vi(2)}), "F64(1.0)"},
      {"median even ties", agg(K::Median, {vi(2), vf(1.0), vu(1), vi(0)}), "F64(1.0)"},
      {"max skips strings", agg(K::Max, {vi(1), vs("x"), vi(3)}), "I64(3)"},
      {"min skips strings", agg(K::Min, {vi(1), vs("x"), vi(3)}), "I64(1)"},
      {"max first incomparable", agg(K::Max, {vs("x"), vi(1), vi(3)}), "Str(\"x\")"},
      {"min tie keeps first", agg(K::Min, {vnull(), vf(1.0), vi(1)}), "F64(1.0)"},
      {"max skips NaN", agg(K::Max, {vi(1), vf(kNaN), vi(0)}), "I64(1)"},
      {"min empty", agg(K::Min, {vnull()}), "Null"},
      {"argmin counts nulls", agg(K::ArgMin, {vnull(), vi(3), vi(1), vi(1)}), "U64(2)"},
      {"argmax", agg(K::ArgMax, {vs("b"), vs("c"), vi(9)}), "U64(1)"},
      {"argmax empty", agg(K::ArgMax, {vnull(), vnull()}), "Null"},
      {"any false null", bools(ListOp::any(false), {vb(false), vnull()}), "Null"},
      {"any ignoring nulls", bools(ListOp::any(true), {vb(false), vnull()}), "Bool(false)"},
      {"any true after null", bools(ListOp::any(false), {vnull(), vb(true)}), "Bool(true)"},
      {"any empty", bools(ListOp::any(false), {}), "Bool(false)"},
      {"any of number", bools(ListOp::any(false), {vb(false), vi(1)}), "error: list any expected booleans, got I64(1)"},
      {"any stops at true", bools(ListOp::any(false), {vb(true), vi(1)}), "Bool(true)"},
      {"all empty", bools(ListOp::all(false), {}), "Bool(true)"},
      {"all true null", bools(ListOp::all(false), {vb(true), vnull()}), "Null"},
      {"all ignoring nulls", bools(ListOp::all(true), {vb(true), vnull()}), "Bool(true)"},
      {"all stops at false", bools(ListOp::all(false), {vb(false), vs("x")}), "Bool(false)"},
      {"all of string", bools(ListOp::all(true), {vs("x")}), "error: list all expected booleans, got Str(\"x\")"},
      {"count matches", list_op(K::CountMatches, {list_lit({vi(1), vf(1.0), vnull(), vnull()}), u(1)}), "U64(2)"},
      {"count null matches", list_op(K::CountMatches, {list_lit({vi(1), vnull(), vnull()}), null_lit()}), "U64(2)"},
      {"join with null", list_op(ListOp::join(false), {list_lit({vs("a"), vnull(), vs("b")}), s("-")}), "Null"},
      {"join ignoring nulls", list_op(ListOp::join(true), {list_lit({vs("a"), vnull(), vs("b")}), s("-")}),
       "Str(\"a-b\")"},
      {"join empty", list_op(ListOp::join(false), {list_lit({}), s("-")}), "Str(\"\")"},
      {"join null separator", list_op(ListOp::join(false), {list_lit({vi(1)}), null_lit()}), "Null"},
      {"join number separator", list_op(ListOp::join(false), {list_lit({}), i(1)}),
       "error: list join separator must be a string, got I64(1)"},
      {"join number", list_op(ListOp::join(true), {list_lit({vs("a"), vi(1)}), s("")}),
       "error: list join expected strings, got I64(1)"},
  });
}

// Nulls go first or last independently of direction, and equal elements keep their input order in
// both directions: descending {1.0, 2, 1} gives 2, 1.0, 1. Strings order bytewise with a prefix
// first. Mixed kinds and NaN against a number are errors, but a single non-null element is never
// compared, so a list element beside a null sorts.
TEST(EvalList, SortUniqueAndSets) {
  EvalFixture fx;
  // The null sits between the two integers so every flag combination moves it.
  const X mixed = list_lit({vi(2), vnull(), vi(1)});
  auto sort = [](bool descending, bool nulls_last, X list) {
    // The list is moved into the sort op, so each call hands over its own copy of mixed.
    return list_op(ListOp::sort(descending, nulls_last), {std::move(list)});
  };
  // Eleven keyed values (hashed), and the same with a list element (quadratic scan).
  std::vector<Value> keyed{vf(0.0), vf(-0.0), vi(1), vu(1), vi(2), vs("a"), vs("a"), vnull(), vnull(), vb(true), vb(true)};
  // unkeyed copies keyed and adds two lists that compare equal (I64 1 against F64 1.0 inside).
  // Only the first survives, so the distinct count rises from 6 in keyed to 7.
  std::vector<Value> unkeyed = keyed;
  unkeyed.push_back(vlist({vi(1)}));
  unkeyed.push_back(vlist({vf(1.0)}));
  // Builds a two-list set op of the given kind. The second list is evaluated like the first, so it
  // too may be null or a non-list.
  auto set = [](SetOperation kind, X a, X b) { return list_op(ListOp::set_op(kind), {std::move(a), std::move(b)}); };
  std::vector<Value> long_a, long_b;  // keyed and long enough to be hashed
  // Ten I64 values cycling 0 to 4, so the left list has five distinct members, each twice.
  for (int k = 0; k < 10; ++k) long_a.push_back(vi(k % 5));
  // U64 3 through 12. It overlaps long_a at 3 and 4, which union keeps as the I64 copies from the
  // left and symmetric difference removes.
  for (int k = 3; k < 13; ++k) long_b.push_back(vu(k));
  // Set results are deduplicated and ordered by first appearance, left list first. Members match
  // across numeric kinds, nulls match each other, and a list member can match a list with equal
  // elements. A null right list gives Null, and a non-list right argument is rejected like a
  // non-list left one.
  fx.check({
      {"sort nulls first", sort(false, false, mixed), "List([Null, I64(1), I64(2)])"},
      {"sort nulls last", sort(false, true, mixed), "List([I64(1), I64(2), Null])"},
      {"sort descending nulls last", sort(true, true, mixed), "List([I64(2), I64(1), Null])"},
      {"sort descending nulls first", sort(true, false, mixed), "List([Null, I64(2), I64(1)])"},
      {"sort is stable", sort(false, false, list_lit({vi(2), vf(1.0), vi(1), vu(1)})),
       "List([F64(1.0), I64(1), U64(1), I64(2)])"},
      {"sort descending is stable", sort(true, false, list_lit({vf(1.0), vi(2), vi(1)})),
       "List([I64(2), F64(1.0), I64(1)])"},
      {"sort strings bytewise", sort(false, false, list_lit({vs("b"), vs("ab"), vs("a")})),
       "List([Str(\"a\"), Str(\"ab\"), Str(\"b\")])"},
      {"sort mixed kinds", sort(false, false, list_lit({vi(1), vs("x"), vi(3)})), "error: cannot compare values"},
      {"sort NaN with number", sort(false, false, list_lit({vf(kNaN), vi(1)})), "error: cannot compare values"},
      {"sort one incomparable", sort(false, false, list_lit({vnull(), vlist({vi(1)})})),
       "List([Null, List([I64(1)])])"},
      {"unique", list_op(K::Unique, {list_lit({vi(1), vf(1.0), vu(1), vi(2)})}), "List([I64(1), I64(2)])"},
      {"unique NaNs", list_op(K::Unique, {list_lit({vf(kNaN), vf(kNaN)})}), "List([F64(NaN), F64(NaN)])"},
      {"unique hashed", list_op(K::Unique, {list_lit(keyed)}),
       "List([F64(0.0), I64(1), I64(2), Str(\"a\"), Null, Bool(true)])"},
      {"unique scanned", list_op(K::Unique, {list_lit(unkeyed)}),
       "List([F64(0.0), I64(1), I64(2), Str(\"a\"), Null, Bool(true), List([I64(1)])])"},
      {"n_unique hashed", list_op(K::NUnique, {list_lit(keyed)}), "U64(6)"},
      {"n_unique scanned", list_op(K::NUnique, {list_lit(unkeyed)}), "U64(7)"},
      {"union", set(SetOperation::Union, ints({1, 2, 2}), ints({2, 3})), "List([I64(1), I64(2), I64(3)])"},
      {"symmetric difference", set(SetOperation::SymmetricDifference, ints({1, 2, 2}), ints({2, 3})),
       "List([I64(1), I64(3)])"},
      {"intersection", set(SetOperation::Intersection, ints({1, 2, 2}), ints({3, 2})), "List([I64(2)])"},
      {"difference", set(SetOperation::Difference, ints({1, 2, 1}), ints({2, 3})), "List([I64(1)])"},
      {"nulls are common", set(SetOperation::Intersection, list_lit({vnull(), vi(1)}), list_lit({vnull()})),
       "List([Null])"},
      {"lists as members", set(SetOperation::Union, list_lit({vlist({vi(1)})}), list_lit({vlist({vf(1.0)}), vi(1)})),
       "List([List([I64(1)]), I64(1)])"},
      {"hashed union", set(SetOperation::Union, list_lit(long_a), list_lit(long_b)),
       "List([I64(0), I64(1), I64(2), I64(3), I64(4), U64(5), U64(6), U64(7), U64(8), U64(9), U64(10), U64(11), "
       "U64(12)])"},
      {"hashed symmetric difference", set(SetOperation::SymmetricDifference, list_lit(long_a), list_lit(long_b)),
       "List([I64(0), I64(1), I64(2), U64(5), U64(6), U64(7), U64(8), U64(9), U64(10), U64(11), U64(12)])"},
      {"right list null", set(SetOperation::Union, ints({1}), null_lit()), "Null"},
      {"right not a list", set(SetOperation::Union, ints({1}), i(1)), "error: expected list, got I64(1)"},
  });
}

// Eval maps the inner expression over each element; results follow the arithmetic rules, so 1 * 2
// is U64(2), and a null result is kept. Filter keeps elements whose predicate is true and drops
// false and null. The inner expression sees element() and the fixture's state, and for a null list
// it is never evaluated. A non-boolean predicate is an error.
TEST(EvalList, EvalAndFilterSeeTheElementAndTheState) {
  // State slots: total is 10 and xs holds a null between two integers, so null elements reach the
  // inner expression.
  EvalFixture fx({{"total", vi(10)}, {"xs", vlist({vi(1), vnull(), vi(3)})}});
  // Both helpers build a two-input list op: the list first, then the expression run per element.
  auto eval_ = [](X list, X inner) { return list_op(K::Eval, {std::move(list), std::move(inner)}); };
  auto filter = [](X list, X pred) { return list_op(K::Filter, {std::move(list), std::move(pred)}); };
  fx.check({
      {"eval", eval_(ints({1, 2}), scalar(ScalarOp::Multiply, {element(), i(2)})), "List([U64(2), U64(4)])"},
      {"eval keeps null results", eval_(state("xs"), scalar(ScalarOp::Plus, {element(), state("total")})),
       "List([U64(11), Null, U64(13)])"},
      {"eval of null list", eval_(null_lit(), failing()), "Null"},
      {"eval of a scalar", eval_(i(1), element()), "error: expected list, got I64(1)"},
      {"eval error", eval_(ints({1}), scalar(ScalarOp::Modulus, {element(), i(0)})), "error: modulus by zero"},
      {"eval one input", list_op(K::Eval, {ints({1})}), "error: expected 2 list expression inputs, got 1"},
      {"filter three inputs", list_op(K::Filter, {ints({1}), b(true), b(true)}),
       "error: expected 2 list expression inputs, got 3"},
      {"filter drops false and null", filter(state("xs"), scalar(ScalarOp::Gt, {element(), i(1)})),
       "List([I64(3)])"},
      {"filter by state", filter(ints({5, 15}), scalar(ScalarOp::Lt, {element(), state("total")})),
       "List([I64(5)])"},
      {"filter non-boolean", filter(ints({1}), element()), "error: expected boolean expression, got I64(1)"},
      {"filter of payload", filter(edge("tags"), scalar(ScalarOp::NotEq, {element(), s("t")})),
       "List([Str(\"u\")])"},
      // The inner element shadows the outer one.
      {"nested", eval_(list_lit({vlist({vi(1), vi(2)}), vlist({})}),
                       list_op(K::Length, {filter(element(), scalar(ScalarOp::Gt, {element(), i(1)}))})),
       "List([U64(1), U64(0)])"},
  });
  // Evaluated arguments alone cannot run an inner expression.
  std::vector<ArgValue> args{vlist({}), vi(1)};
  // Called with already-evaluated arguments, Eval and Filter fail with this message although both
  // arguments are present, because no inner expression is left to run.
  EXPECT_EQ(outcome(eval_list_op(ListOp::plain(K::Eval), args)), "error: list op requires expression context");
  EXPECT_EQ(outcome(eval_list_op(ListOp::plain(K::Filter), args)), "error: list op requires expression context");
}

}  // namespace
}  // namespace qv
