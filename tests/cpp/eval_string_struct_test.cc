// String predicates and struct operators.
#include <gtest/gtest.h>

#include <cmath>

#include "eval_fixture.h"

namespace qv {
namespace {

using namespace qv::testing;

// The cases show that the predicates compare raw bytes. There is no case folding, "." is not a
// wildcard, and differing byte sequences never match, with no normalisation. An empty pattern
// matches even in empty text. Types are checked before nulls, so a null text with a number pattern
// is an error rather than Null.
TEST(EvalString, PredicatesCompareBytesExactly) {
  EvalFixture fx;
  // The helper always passes text first and pattern second. The last three cases call string_op
  // directly so they can pass too few arguments or one whose evaluation fails.
  auto op = [](StringOp kind, X text, X pattern) { return string_op(kind, {std::move(text), std::move(pattern)}); };
  // Missing arguments are reported by index, with argument 0 checked before argument 1. A failing
  // argument's own error comes back unchanged as kFailingMessage. The payload case reads the
  // fixture's dest column "kind", whose value must start with "y".
  fx.check({
      {"contains", op(StringOp::Contains, s("abcd"), s("bc")), "Bool(true)"},
      {"empty in empty", op(StringOp::Contains, s(""), s("")), "Bool(true)"},
      {"case-sensitive", op(StringOp::Contains, s("abc"), s("B")), "Bool(false)"},
      {"not a regex", op(StringOp::Contains, s("abc"), s("a.c")), "Bool(false)"},
      {"literal dot", op(StringOp::Contains, s("a.c"), s(".")), "Bool(true)"},
      {"no normalisation", op(StringOp::Contains, s("e\xcc\x81"), s("\xc3\xa9")), "Bool(false)"},
      {"starts_with longer pattern", op(StringOp::StartsWith, s("ab"), s("abc")), "Bool(false)"},
      {"starts_with", op(StringOp::StartsWith, s("abc"), s("ab")), "Bool(true)"},
      {"ends_with", op(StringOp::EndsWith, s("abc"), s("bc")), "Bool(true)"},
      {"ends_with empty", op(StringOp::EndsWith, s(""), s("")), "Bool(true)"},
      {"ends_with longer pattern", op(StringOp::EndsWith, s("c"), s("bc")), "Bool(false)"},
      {"null text", op(StringOp::Contains, null_lit(), s("a")), "Null"},
      {"null pattern", op(StringOp::StartsWith, s("a"), null_lit()), "Null"},
      {"number pattern", op(StringOp::Contains, s("a"), i(1)), "error: string operation expected strings, got I64(1)"},
      {"checked before null", op(StringOp::Contains, null_lit(), i(1)),
       "error: string operation expected strings, got I64(1)"},
      {"number text", op(StringOp::EndsWith, b(true), null_lit()),
       "error: string operation expected strings, got Bool(true)"},
      {"payload column", op(StringOp::StartsWith, dest("kind"), s("y")), "Bool(true)"},
      {"no arguments", string_op(StringOp::Contains, {}), "error: missing string op argument 0"},
      {"no pattern", string_op(StringOp::Contains, {s("a")}), "error: missing string op argument 1"},
      {"argument error", string_op(StringOp::Contains, {s("a"), failing()}), kFailingMessage},
  });
}

TEST(EvalStruct, FieldRenameAndJson) {
  const Value ab = vstruct({{"a", vi(1)}, {"b", vs("x")}});
  // State slot "s" holds ab, so the cases that use state("s") work on a = 1, b = "x".
  EvalFixture fx({{"s", ab}});
  // Field lookup by name returns the first field with that name, so for two "a" fields it gives
  // I64(1). A missing name or a null base gives Null. A non-struct base is an error.
  const auto field = [](std::string name, X arg) { return struct_op(StructOp::field_by_name(std::move(name)), {std::move(arg)}); };
  // Names are assigned by position. With fewer names than fields, the rest are named
  // "field_<index>", so {"x"} on (a, b) gives (x, field_1). Surplus names, such as "z" on a
  // two-field struct, are dropped.
  const auto rename = [](std::vector<std::string> names, X arg) {
    return struct_op(StructOp::rename_fields(std::move(names)), {std::move(arg)});
  };
  // JSON encoding sorts keys byte-wise, and for a duplicate key the later field wins, unlike field
  // lookup. NaN becomes null, and quotes are escaped at every nesting level. A null input yields
  // Null, not the string "null". Its missing-argument message differs from the other struct ops.
  const auto json = [](X arg) { return struct_op(StructOp::json_encode(), {std::move(arg)}); };
  fx.check({
      {"field", field("b", state("s")), "Str(\"x\")"},
      {"missing field", field("c", state("s")), "Null"},
      {"first of two", field("a", lit(vstruct({{"a", vi(1)}, {"a", vi(2)}}))), "I64(1)"},
      {"field of null", field("a", null_lit()), "Null"},
      {"field of list", field("a", list_lit({vi(1)})), "error: expected struct, got List([I64(1)])"},
      {"field without argument", struct_op(StructOp::field_by_name("a"), {}), "error: missing struct op argument 0"},
      {"field argument error", field("a", failing()), kFailingMessage},
      {"rename pads", rename({"x"}, state("s")), "Struct([(\"x\", I64(1)), (\"field_1\", Str(\"x\"))])"},
      {"rename surplus", rename({"x", "y", "z"}, state("s")), "Struct([(\"x\", I64(1)), (\"y\", Str(\"x\"))])"},
      {"rename null", rename({"x"}, null_lit()), "Null"},
      {"rename scalar", rename({"x"}, i(1)), "error: expected struct, got I64(1)"},
      {"rename without argument", struct_op(StructOp::rename_fields({}), {}), "error: missing struct op argument 0"},
      {"json sorted keys", json(lit(vstruct({{"b", vi(1)}, {"a", vs("hi")}}))), "Str(\"{\\\"a\\\":\\\"hi\\\",\\\"b\\\":1}\")"},
      {"json later field wins", json(lit(vstruct({{"a", vi(1)}, {"a", vi(2)}}))), "Str(\"{\\\"a\\\":2}\")"},
      {"json NaN", json(f(std::nan(""))), "Str(\"null\")"},
      {"json list", json(list_lit({vi(-1), vu(2), vf(2.5), vnull(), vb(true)})), "Str(\"[-1,2,2.5,null,true]\")"},
      {"json nested", json(lit(vstruct({{"l", vlist({vstruct({{"z", vs("\"")}})})}}))),
       "Str(\"{\\\"l\\\":[{\\\"z\\\":\\\"\\\\\\\"\\\"}]}\")"},
      {"json null", json(null_lit()), "Null"},
      {"json without argument", struct_op(StructOp::json_encode(), {}), "error: missing struct argument"},
  });
}

// The first argument is the base struct, followed by one expression per name in order. Existing
// names are replaced in place and new ones appended, so repeating a name lets the later value win.
// A null base returns before any field expression runs, and expressions beyond the names are never
// evaluated.
TEST(EvalStruct, WithFieldsReplacesInPlaceAndAppends) {
  EvalFixture fx({{"s", vstruct({{"a", vi(1)}, {"b", vi(2)}})}, {"total", vi(5)}});
  auto with = [](std::vector<std::string> names, std::vector<X> args) {
    return struct_op(StructOp::with_fields(std::move(names)), std::move(args));
  };
  // A missing expression is reported with the field name it was meant for. A failing field
  // expression passes its own error through.
  fx.check({
      {"replace and append", with({"b", "c"}, {state("s"), i(20), state("total")}),
       "Struct([(\"a\", I64(1)), (\"b\", I64(20)), (\"c\", I64(5))])"},
      {"same name twice", with({"c", "c"}, {state("s"), i(1), i(2)}),
       "Struct([(\"a\", I64(1)), (\"b\", I64(2)), (\"c\", I64(2))])"},
      {"null base evaluates nothing", with({"a"}, {null_lit(), failing()}), "Null"},
      {"extra expressions are not evaluated", with({"a"}, {state("s"), i(0), failing()}),
       "Struct([(\"a\", I64(0)), (\"b\", I64(2))])"},
      {"no names", with({}, {state("s")}), "Struct([(\"a\", I64(1)), (\"b\", I64(2))])"},
      {"missing expression", with({"a", "c"}, {state("s"), i(0)}), "error: missing struct field expression \"c\""},
      {"non-struct base", with({"a"}, {list_lit({}), i(0)}), "error: expected struct, got List([])"},
      {"no base", with({"a"}, {}), "error: missing base struct"},
      {"field expression error", with({"a"}, {state("s"), failing()}), kFailingMessage},
  });
  // The state's struct is untouched.
  EXPECT_EQ(fx.state()[0].get().debug(), "Struct([(\"a\", I64(1)), (\"b\", I64(2))])");
}

}  // namespace
}  // namespace qv
