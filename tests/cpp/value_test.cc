/*
 * Tests Value, the dynamic value that is null, bool, i64, u64, f64, string, list or struct. It
 * checks ordering through compare, equality through eq_value, debug() text, f64_plain, JSON
 * conversion through to_value, truthy and as_list, and how copies share data. StateValue is also
 * checked: it keeps lists and structs in one cell shared by its copies, and scalars directly. The
 * list and strukt helpers build the nested values used in the cases.
 */
#include "dsl/value.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qv {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value list(std::initializer_list<Value> items) { return Value::list(ValueList(items)); }
Value strukt(std::initializer_list<StructField> fields) { return Value::struct_(StructFields(fields)); }

// Turns a comparison into "less"/"greater"/"equal", or the error text, so each case can state its
// expectation as one string.
std::string ordering_text(const Result<std::strong_ordering>& r) {
  if (!r.ok()) return r.error().display();
  return *r < 0 ? "less" : *r > 0 ? "greater" : "equal";
}

TEST(Value, CompareFollowsKindPairs) {
  struct Case {
    Value a, b;
    std::string want;
  };
  // Both operands are compared as doubles: 2^53+1 cannot be held as a double and rounds to 2^53,
  // so the two compare equal.
  const std::int64_t two53 = std::int64_t{1} << 53;
  const std::vector<Case> cases = {
      {Value::boolean(false), Value::boolean(true), "less"},
      {Value::boolean(true), Value::boolean(true), "equal"},
      {Value::str("ab"), Value::str("abc"), "less"},
      {Value::str("b"), Value::str("abc"), "greater"},
      {Value::str("\xc3\xa9"), Value::str("z"), "greater"},  // bytes compare unsigned
      {Value::i64(-1), Value::u64(0), "less"},
      {Value::u64(2), Value::f64(1.5), "greater"},
      {Value::i64(two53 + 1), Value::i64(two53), "equal"},  // both become the same double
      {Value::f64(-0.0), Value::f64(0.0), "equal"},
      {Value::f64(kNaN), Value::f64(1.0), "cannot compare values"},
      {Value::i64(1), Value::f64(kNaN), "cannot compare values"},
      {Value(), Value(), "cannot compare values"},
      {Value(), Value::i64(1), "cannot compare values"},
      {Value::boolean(true), Value::i64(1), "cannot compare values"},
      {Value::str("1"), Value::i64(1), "cannot compare values"},
      {list({Value::i64(1)}), list({Value::i64(1)}), "cannot compare values"},
      {strukt({}), strukt({}), "cannot compare values"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ordering_text(c.a.compare(c.b)), c.want) << c.a.debug() << " vs " << c.b.debug();
  }
}

// eq_value always returns a bool, even for pairs compare rejects. Numbers are equal across kinds,
// NaN is never equal, and struct fields match by name regardless of order.
TEST(Value, EqualityNeverFails) {
  struct Case {
    Value a, b;
    bool want;
  };
  std::vector<StructField> wide, wide_reversed;
  // Nine fields, then the same fields reversed, then a reversed copy whose first field (f8) is set
  // to 100.
  for (int i = 0; i < 9; ++i) wide.emplace_back("f" + std::to_string(i), Value::i64(i));
  wide_reversed.assign(wide.rbegin(), wide.rend());
  std::vector<StructField> wide_changed = wide_reversed;
  wide_changed[0].second = Value::i64(100);

  const std::vector<Case> cases = {
      {Value(), Value(), true},
      {Value(), Value::boolean(false), false},
      {Value::boolean(true), Value::boolean(true), true},
      {Value::i64(2), Value::f64(2.0), true},
      {Value::i64(1), Value::u64(1), true},
      {Value::f64(kNaN), Value::f64(kNaN), false},
      {Value::str("1"), Value::i64(1), false},
      {Value::str("a"), Value::str("a"), true},
      {list({Value::i64(1), Value::str("a")}), list({Value::f64(1.0), Value::str("a")}), true},
      {list({Value::i64(1)}), list({Value::i64(1), Value::i64(2)}), false},
      {list({Value()}), list({Value()}), true},
      {strukt({{"a", Value::i64(1)}, {"b", Value()}}), strukt({{"b", Value()}, {"a", Value::u64(1)}}), true},
      {strukt({{"a", Value::i64(1)}}), strukt({{"a", Value::i64(1)}, {"b", Value()}}), false},
      {strukt({{"a", Value::i64(1)}}), strukt({{"b", Value::i64(1)}}), false},
      // The first right field of a name is the one compared.
      {strukt({{"a", Value::i64(1)}, {"b", Value::i64(2)}}), strukt({{"a", Value::i64(1)}, {"a", Value::i64(2)}}),
       false},
      {Value::struct_(wide), Value::struct_(wide_reversed), true},
      {Value::struct_(wide), Value::struct_(wide_changed), false},
      {list({}), strukt({}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.eq_value(c.b), c.want) << c.a.debug() << " vs " << c.b.debug();
  }
}

// Both structs have f0..f6, then a second f0 in slot 7. Left's second f0 (0) is looked up in
// right, where it finds right's first f0, which is also 0, so the structs are equal despite
// right's 99.
TEST(Value, WideStructsWithDuplicateNamesUseTheFirstRightField) {
  std::vector<StructField> left, right;
  for (int i = 0; i < 8; ++i) left.emplace_back("f" + std::to_string(i), Value::i64(i));
  right = left;
  right[7] = {"f0", Value::i64(99)};  // a second f0; the first one still matches
  left[7] = {"f0", Value::i64(0)};
  EXPECT_TRUE(Value::struct_(left).eq_value(Value::struct_(right)));
}

TEST(Value, DebugForms) {
  struct Case {
    Value v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Value(), "Null"},
      {Value::boolean(true), "Bool(true)"},
      {Value::i64(-3), "I64(-3)"},
      {Value::u64(std::numeric_limits<std::uint64_t>::max()), "U64(18446744073709551615)"},
      {Value::f64(1.0), "F64(1.0)"},
      {Value::f64(0.5), "F64(0.5)"},
      {Value::f64(-0.0), "F64(-0.0)"},
      {Value::f64(0.1 + 0.2), "F64(0.30000000000000004)"},
      {Value::f64(1e-4), "F64(0.0001)"},
      {Value::f64(9.5e-5), "F64(9.5e-5)"},
      {Value::f64(1.5e-7), "F64(1.5e-7)"},
      {Value::f64(9999999999999998.0), "F64(9999999999999998.0)"},
      {Value::f64(1e16), "F64(1e16)"},
      {Value::f64(-1.2345678901234568e20), "F64(-1.2345678901234568e20)"},
      {Value::f64(5e-324), "F64(5e-324)"},
      {Value::f64(kNaN), "F64(NaN)"},
      {Value::f64(kInf), "F64(inf)"},
      {Value::f64(-kInf), "F64(-inf)"},
      {Value::f64(static_cast<double>(0.1f)), "F64(0.10000000149011612)"},
      {Value::str(std::string("a\"b\\c\n\t\r\0'", 10)), R"(Str("a\"b\\c\n\t\r\0'"))"},
      {Value::str("\x01\xe2\x80\x8b\xc3\xa9"), R"(Str("\u{1}\u{200b}é"))"},
      {list({Value::i64(1), Value::str("a")}), R"(List([I64(1), Str("a")]))"},
      {list({}), "List([])"},
      {strukt({{"a", Value::i64(1)}, {"b", Value()}}), R"(Struct([("a", I64(1)), ("b", Null)]))"},
      {strukt({{"x\"", list({strukt({})})}}), R"(Struct([("x\"", List([Struct([])]))]))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug(), c.want);
}

// f64_plain never uses an exponent and drops ".0" from integral values, but keeps the sign of -0.
TEST(Value, PlainDoubleText) {
  struct Case {
    double x;
    std::string want;
  };
  const std::vector<Case> cases = {{1.5, "1.5"},   {1.0, "1"},       {-1.0, "-1"},  {1e20, "100000000000000000000"},
                                   {0.1, "0.1"},   {-0.0, "-0"},     {kNaN, "NaN"}, {kInf, "inf"},
                                   {-kInf, "-inf"}, {1.5e-7, "0.00000015"}};
  for (const auto& c : cases) EXPECT_EQ(f64_plain(c.x), c.want);
}

TEST(Value, JsonForm) {
  // JSON objects have their keys sorted, and a duplicate name keeps the later value.
  EXPECT_EQ(compact_json(strukt({{"b", Value::i64(1)}, {"a", Value::i64(2)}}).to_value()), R"({"a":2,"b":1})");
  EXPECT_EQ(compact_json(strukt({{"a", Value::i64(1)}, {"a", Value::str("later")}}).to_value()), R"({"a":"later"})");
  // Infinity and NaN become null, and u64 max stays an exact unsigned number.
  EXPECT_EQ(compact_json(list({Value(), Value::boolean(false), Value::i64(-5),
                               Value::u64(std::numeric_limits<std::uint64_t>::max()), Value::f64(1.5),
                               Value::f64(kInf), Value::f64(kNaN), Value::str("é\n")})
                             .to_value()),
            "[null,false,-5,18446744073709551615,1.5,null,null,\"é\\n\"]");
  EXPECT_TRUE(Value::i64(-5).to_value().is_number_integer());
  EXPECT_TRUE(Value::u64(5).to_value().is_number_unsigned());
  // Bytes that are not UTF-8 must not make the writer throw.
  EXPECT_EQ(compact_json(Value::str("\xff").to_value()), "\"\xEF\xBF\xBD\"");
}

TEST(Value, TruthyAndListView) {
  // Null is falsy. Any non-bool, non-null value is an error, even the string "true" or a number.
  EXPECT_FALSE(*Value().truthy());
  EXPECT_TRUE(*Value::boolean(true).truthy());
  EXPECT_EQ(Value::str("true").truthy().error().display(), R"(expected boolean expression, got Str("true"))");
  EXPECT_EQ(Value::i64(3).truthy().error().display(), "expected boolean expression, got I64(3)");

  // as_list gives an empty optional for Null, a view for a list, and an error for anything else.
  EXPECT_FALSE(Value().as_list()->has_value());
  auto l = list({Value::i64(1), Value::i64(2)});
  auto view = l.as_list();
  ASSERT_TRUE(view.ok() && view->has_value());
  EXPECT_EQ((*view)->size(), 2u);
  EXPECT_EQ(Value::i64(1).as_list().error().display(), "expected list, got I64(1)");
}

TEST(Value, CopiesShareStringsAndCopyTrees) {
  Value s = Value::str("shared");
  // Copying a string Value shares the same string buffer.
  Value s2 = s;
  EXPECT_EQ(s.shared_str().get(), s2.shared_str().get());

  Value l = list({s, list({Value::i64(1)})});
  Value l2 = l;
  // A copy of a list has its own items, so appending inside the copy's nested list leaves the
  // original untouched. Strings inside are still shared.
  l2.list_items()[1].list_items().push_back(Value::i64(2));
  EXPECT_EQ(l.debug(), R"(List([Str("shared"), List([I64(1)])]))");
  EXPECT_EQ(l.list_items()[0].shared_str().get(), l2.list_items()[0].shared_str().get());
}

TEST(StateValue, ListsAndStructsShareOneCell) {
  StateValue a(list({Value::i64(1), Value::str("x")}));
  // Copies of a StateValue holding a list point to the same cell.
  StateValue b = a;
  StateValue c = b;
  EXPECT_TRUE(a.is_shared());
  EXPECT_EQ(&a.get(), &c.get());

  Value out1 = b.to_value();
  Value out2 = c.to_value();
  // to_value hands out an independent Value, so changing it affects neither the shared cell nor
  // other outputs.
  out1.list_items().push_back(Value());
  EXPECT_EQ(out2.debug(), R"(List([I64(1), Str("x")]))");
  EXPECT_EQ(a.get().debug(), R"(List([I64(1), Str("x")]))");

  EXPECT_TRUE(StateValue(strukt({{"a", Value()}})).is_shared());
  // Scalars and strings are stored directly, never in a shared cell. A default StateValue reads
  // back as Null.
  for (const Value& v : {Value(), Value::boolean(true), Value::i64(1), Value::u64(1), Value::f64(1), Value::str("s")}) {
    StateValue direct(v);
    EXPECT_FALSE(direct.is_shared()) << v.debug();
    EXPECT_EQ(direct.to_value().debug(), v.debug());
  }
  EXPECT_EQ(StateValue().to_value().debug(), "Null");
}

}  // namespace
}  // namespace qv
