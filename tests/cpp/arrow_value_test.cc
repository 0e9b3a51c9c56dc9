/*
 * Checks how Arrow columns become DSL values and how DSL comparisons behave on them. ColumnReader
 * is bound by name from a batch or built from an array; each row is read back as a Value and
 * compared with the text that Value's debug form gives. array_row_to_value reads the same rows
 * without a reader, and the two paths must agree. The comparison fast path (eval_scalar_literal)
 * is checked against a general comparison built from eq_value and compare, across many columns and
 * literals. PayloadCache must bind each column once and keep only readers that bound successfully.
 */
#include "dsl/arrow_value.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsl/expr.h"
#include "test_tables.h"

namespace qv {
namespace {

using testing::batch;

// A parse failure is recorded as a test failure first, so its message is shown before ValueOrDie
// stops the run.
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  auto r = arrow::json::ArrayFromJSONString(type, text);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return r.ValueOrDie();
}

// Folds success and failure into one string, with errors prefixed "error: ", so a single EXPECT_EQ
// can check either outcome against one expected text.
std::string cell(const ColumnReader& reader, std::int64_t row) {
  auto r = reader.value(row);
  return r.ok() ? r->debug() : "error: " + r.error().display();
}

// The same reading as cell, but through array_row_to_value instead of a bound reader, so each case
// checks that the two paths agree.
std::string row_value(const arrow::Array& array, std::int64_t row) {
  auto r = array_row_to_value(array, row);
  return r.ok() ? r->debug() : "error: " + r.error().display();
}

// want holds one debug text per element of json, in order, because rows index it directly.
struct ReaderCase {
  std::shared_ptr<arrow::DataType> type;
  std::string json;
  ReaderKind kind;
  std::vector<std::string> want;
};

// Signed integers widen to I64 and unsigned ones to U64. float32 0.1 reads as 0.10000000149011612,
// the exact double value of the nearest float. The view case mixes a short string with one over
// twelve bytes, so both the inline and the buffer-backed layouts of a string view are read. st
// appears both as a column and as a list element, so nested structs are covered too.
std::vector<ReaderCase> reader_cases() {
  auto st = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  return {
      {arrow::boolean(), "[true, null, false]", ReaderKind::Boolean, {"Bool(true)", "Null", "Bool(false)"}},
      {arrow::int8(), "[-1, null, 127]", ReaderKind::Int8, {"I64(-1)", "Null", "I64(127)"}},
      {arrow::int16(), "[-300, 7, null]", ReaderKind::Int16, {"I64(-300)", "I64(7)", "Null"}},
      {arrow::int32(), "[-2147483648, 0, 1]", ReaderKind::Int32, {"I64(-2147483648)", "I64(0)", "I64(1)"}},
      {arrow::int64(), "[-9223372036854775808, null, 5]", ReaderKind::Int64,
       {"I64(-9223372036854775808)", "Null", "I64(5)"}},
      {arrow::uint8(), "[255, null, 0]", ReaderKind::UInt8, {"U64(255)", "Null", "U64(0)"}},
      {arrow::uint16(), "[65535, 1, 2]", ReaderKind::UInt16, {"U64(65535)", "U64(1)", "U64(2)"}},
      {arrow::uint32(), "[4294967295, null, 3]", ReaderKind::UInt32, {"U64(4294967295)", "Null", "U64(3)"}},
      {arrow::uint64(), "[18446744073709551615, 1, null]", ReaderKind::UInt64,
       {"U64(18446744073709551615)", "U64(1)", "Null"}},
      {arrow::float32(), "[0.1, null, -2.5]", ReaderKind::Float32, {"F64(0.10000000149011612)", "Null", "F64(-2.5)"}},
      {arrow::float64(), "[0.1, -0.0, null]", ReaderKind::Float64, {"F64(0.1)", "F64(-0.0)", "Null"}},
      {arrow::utf8(), R"(["a", null, "é"])", ReaderKind::Utf8, {R"(Str("a"))", "Null", R"(Str("é"))"}},
      {arrow::large_utf8(), R"(["", "b", null])", ReaderKind::LargeUtf8, {R"(Str(""))", R"(Str("b"))", "Null"}},
      {arrow::utf8_view(), R"(["short", null, "a text longer than twelve bytes"])", ReaderKind::Utf8View,
       {R"(Str("short"))", "Null", R"(Str("a text longer than twelve bytes"))"}},
      {arrow::list(arrow::int64()), "[[1, null], null, []]", ReaderKind::List, {"List([I64(1), Null])", "Null", "List([])"}},
      {arrow::large_list(arrow::utf8()), R"([["x"], [null, "y"], null])", ReaderKind::LargeList,
       {R"(List([Str("x")]))", R"(List([Null, Str("y")]))", "Null"}},
      {st, R"([{"a": 1, "b": "x"}, null, {"a": null, "b": null}])", ReaderKind::Struct,
       {R"(Struct([("a", I64(1)), ("b", Str("x"))]))", "Null", R"(Struct([("a", Null), ("b", Null)]))"}},
      {arrow::list(st), R"([[{"a": 2, "b": "z"}, null], [], null])", ReaderKind::List,
       {R"(List([Struct([("a", I64(2)), ("b", Str("z"))]), Null]))", "List([])", "Null"}},
  };
}

TEST(ColumnReader, EveryKindReadsItsCells) {
  for (const auto& c : reader_cases()) {
    auto array = json_array(c.type, c.json);
    auto reader = ColumnReader::from_array(array, "c");
    ASSERT_TRUE(reader.ok()) << c.type->ToString();
    EXPECT_EQ(reader->kind(), c.kind) << c.type->ToString();
    // The whole array, then a slice, so that array offsets are honoured by the raw reads.
    for (std::int64_t offset : {0, 1}) {
      // With offset 1, row 0 of the slice is element 1 of the JSON. That is why want is indexed by
      // row + offset: a reader that ignored the array offset would return the previous cell.
      auto part = offset == 0 ? array : array->Slice(offset);
      auto sliced = ColumnReader::from_array(part, "c");
      ASSERT_TRUE(sliced.ok());
      for (std::int64_t row = 0; row < part->length(); ++row) {
        EXPECT_EQ(cell(*sliced, row), c.want[row + offset]) << c.type->ToString() << " row " << row + offset;
        EXPECT_EQ(row_value(*part, row), c.want[row + offset]) << c.type->ToString() << " row " << row + offset;
      }
    }
  }
}

TEST(ColumnReader, BindingMessages) {
  // Only w has a supported type. Each other column is a type the reader must refuse by name.
  auto table = batch({
      {"w", json_array(arrow::int64(), "[1]")},
      {"half", json_array(arrow::float16(), "[1]")},
      {"day", json_array(arrow::date32(), "[1]")},
      {"bytes", json_array(arrow::binary(), R"(["x"])")},
      {"at", json_array(arrow::timestamp(arrow::TimeUnit::MILLI), "[1]")},
      {"dict", arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                  json_array(arrow::int32(), "[0]"), json_array(arrow::utf8(), R"(["a"])"))
                   .ValueOrDie()},
  });
  struct Case {
    std::string name, want;
  };
  // An empty want means binding succeeds. "W" must fail, which shows that names are matched
  // case-sensitively.
  const std::vector<Case> cases = {
      {"w", ""},
      {"W", R"(column "W" is missing)"},
      {"half", R"(unsupported DSL column type for "half": Float16)"},
      {"day", R"(unsupported DSL column type for "day": Date32)"},
      {"bytes", R"(unsupported DSL column type for "bytes": Binary)"},
      {"at", R"(unsupported DSL column type for "at": Timestamp(Millisecond, None))"},
      {"dict", R"(unsupported DSL column type for "dict": Dictionary(Int32, Utf8))"},
  };
  for (const auto& c : cases) {
    auto r = ColumnReader::bind(*table, c.name);
    EXPECT_EQ(r.ok() ? "" : r.error().display(), c.want) << c.name;
  }
  // An array object of another class than its data type announces.
  auto int32_data = json_array(arrow::int32(), "[1]")->data();
  // The buffers of an int32 array are wrapped in an Int64Array and then retagged int32. The
  // object's class and its declared type now disagree, and from_array must refuse it. The quote in
  // the name shows that names are escaped in the message.
  auto wrong = std::make_shared<arrow::Int64Array>(int32_data->length, int32_data->buffers[1]);
  wrong->data()->type = arrow::int32();
  EXPECT_EQ(ColumnReader::from_array(wrong, "n\"").error().display(), R"(column "n\"" does not match its Arrow type)");
}

TEST(ColumnReader, ListCellsConvertElementsOnRead) {
  // The reader kind follows the outer type, so a list of Date32 binds; reading a cell with any
  // element, null or not, fails; an empty cell reads as an empty list.
  auto days = json_array(arrow::list(arrow::date32()), "[[1], [null], [], null]");
  auto reader = ColumnReader::from_array(days, "days");
  ASSERT_TRUE(reader.ok());
  // The element type is checked whenever a cell has any element: row 0 holds [1] and row 1 holds
  // only [null], yet both fail. Row 2 is empty and succeeds, and row 3 is a null cell.
  EXPECT_EQ(cell(*reader, 0), "error: unsupported list/struct value type: Date32");
  EXPECT_EQ(cell(*reader, 1), "error: unsupported list/struct value type: Date32");
  EXPECT_EQ(cell(*reader, 2), "List([])");
  EXPECT_EQ(cell(*reader, 3), "Null");

  // The same element check applies to a struct field read through array_row_to_value.
  auto nested_days = json_array(arrow::struct_({arrow::field("d", arrow::date32())}), R"([{"d": 1}])");
  EXPECT_EQ(row_value(*nested_days, 0), "error: unsupported list/struct value type: Date32");
  // Arrays of the Null type hold only nulls.
  EXPECT_EQ(row_value(*json_array(arrow::null(), "[null]"), 0), "Null");

  // array_to_values converts a whole array, nulls included, into a vector of Values.
  auto values = array_to_values(*json_array(arrow::int64(), "[3, null]"));
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(Value::list(*values).debug(), "List([I64(3), Null])");
}

TEST(ColumnReader, CopiesShareTheArray) {
  auto reader = ColumnReader::from_array(json_array(arrow::int64(), "[1, 2]"), "c").value();
  // A copied reader points at the same array object, not a copy of its data.
  ColumnReader copy = reader;
  EXPECT_EQ(copy.array().get(), reader.array().get());
  EXPECT_EQ(cell(copy, 1), "I64(2)");
}

// ---- the comparison fast path equals the general comparison ---------------------------------

// The general comparison of two evaluated operands: Eq/NotEq by eq_value, orderings Null when
// either side is Null, else by compare.
Result<Value> general_comparison(ScalarOp op, const Value& a, const Value& b) {
  if (op == ScalarOp::Eq) return Value::boolean(a.eq_value(b));
  if (op == ScalarOp::NotEq) return Value::boolean(!a.eq_value(b));
  // An ordering with Null on either side gives Null, not an error, while Eq and NotEq above still
  // answer true or false.
  if (a.is_null() || b.is_null()) return Value();
  // compare fails on kinds that cannot be ordered, such as an integer against a string, and the
  // error is passed to the caller.
  QV_ASSIGN_OR_RETURN(auto ord, a.compare(b));
  switch (op) {
    case ScalarOp::Lt: return Value::boolean(ord < 0);
    case ScalarOp::LtEq: return Value::boolean(ord <= 0);
    case ScalarOp::Gt: return Value::boolean(ord > 0);
    // Only the six comparison ops are passed here, so the default branch stands for GtEq.
    default: return Value::boolean(ord >= 0);
  }
}

std::string text(const Result<Value>& r) { return r.ok() ? r->debug() : "error: " + r.error().display(); }

TEST(ColumnReader, FastComparisonEqualsGeneralComparison) {
  // A builder is used so that NaN and -0.0 sit in one column next to a null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  arrow::DoubleBuilder doubles;
  ASSERT_TRUE(doubles.AppendValues({1.0, nan, -0.0, 2.5}).ok());
  ASSERT_TRUE(doubles.AppendNull().ok());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal 9007199254740992 is
  // 2^53. A comparison made through doubles would call them equal. The uint64 maximum, float32 0.1
  // and the view strings each test another conversion edge.
  std::vector<std::shared_ptr<arrow::Array>> columns = {
      json_array(arrow::boolean(), "[true, false, null]"),
      json_array(arrow::int8(), "[-1, 0, 1, null]"),
      json_array(arrow::int64(), "[9007199254740993, -5, null]"),
      json_array(arrow::uint8(), "[255, 1, null]"),
      json_array(arrow::uint64(), "[18446744073709551615, 2, null]"),
      json_array(arrow::float32(), "[0.1, 1.0, null]"),
      doubles.Finish().ValueOrDie(),
      json_array(arrow::utf8(), R"(["ab", "abc", "", "b", null])"),
      json_array(arrow::large_utf8(), R"(["ab", "é", null])"),
      json_array(arrow::utf8_view(), R"(["ab", "a text longer than twelve bytes", null])"),
  };
  // Null, a list and an empty struct match no column kind, so they exercise mixed-kind results:
  // inequality, Null orderings or errors.
  const std::vector<Value> literals = {
      Value(),
      Value::boolean(true),
      Value::boolean(false),
      Value::i64(-1),
      Value::i64(0),
      Value::i64(9007199254740992),
      Value::u64(255),
      Value::u64(18446744073709551615ull),
      Value::f64(0.1),
      Value::f64(static_cast<double>(0.1f)),
      Value::f64(1.0),
      Value::f64(0.0),
      Value::f64(nan),
      Value::str("ab"),
      Value::str("abc"),
      Value::str(""),
      Value::str("a text longer than twelve bytes"),
      Value::list({Value::i64(1)}),
      Value::struct_({}),
  };
  const ScalarOp ops[] = {ScalarOp::Eq, ScalarOp::NotEq, ScalarOp::Lt, ScalarOp::LtEq, ScalarOp::Gt, ScalarOp::GtEq};
  int checked = 0;
  for (const auto& column : columns) {
    auto reader = ColumnReader::from_array(column, "c").value();
    for (std::int64_t row = 0; row < column->length(); ++row) {
      const Value v = reader.value(row).value();
      for (const auto& literal : literals) {
        for (ScalarOp op : ops) {
          for (bool swapped : {false, true}) {
            // swapped puts the literal on the left, so the general side is called with (literal,
            // v) to match. Every scalar column here must take the fast path, so has_value is
            // required.
            auto fast = reader.eval_scalar_literal(row, op, literal, swapped);
            ASSERT_TRUE(fast.has_value());
            auto general = swapped ? general_comparison(op, literal, v) : general_comparison(op, v, literal);
            EXPECT_EQ(text(*fast), text(general))
                << v.debug() << " " << op_name(op) << " " << literal.debug() << (swapped ? " swapped" : "");
            // The count guards against the loops never running and the test passing empty.
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(ColumnReader, FastComparisonCases) {
  auto ints = ColumnReader::from_array(json_array(arrow::int64(), "[3, null]"), "c").value();
  // Row 1 is null, and Null equals Null under eq_value, so the result is Bool(true). Ordering that
  // null against 1 gives Null.
  EXPECT_EQ(text(*ints.eval_scalar_literal(1, ScalarOp::Eq, Value(), false)), "Bool(true)");
  EXPECT_EQ(text(*ints.eval_scalar_literal(1, ScalarOp::Lt, Value::i64(1), false)), "Null");
  EXPECT_EQ(text(*ints.eval_scalar_literal(0, ScalarOp::Lt, Value::i64(5), false)), "Bool(true)");
  // Swapped turns 3 < 5 into 5 < 3, which is false.
  EXPECT_EQ(text(*ints.eval_scalar_literal(0, ScalarOp::Lt, Value::i64(5), true)), "Bool(false)");
  EXPECT_EQ(text(*ints.eval_scalar_literal(0, ScalarOp::Gt, Value::str("3"), false)), "error: cannot compare values");
  // Values of different kinds are simply unequal, while ordering them (the line above) is an
  // error.
  EXPECT_EQ(text(*ints.eval_scalar_literal(0, ScalarOp::NotEq, Value::str("3"), false)), "Bool(true)");
  auto lists = ColumnReader::from_array(json_array(arrow::list(arrow::int64()), "[[1]]"), "c").value();
  // A list column returns no value at all, so the fast path declines and the comparison is left to
  // the general path.
  EXPECT_FALSE(lists.eval_scalar_literal(0, ScalarOp::Eq, Value(), false).has_value());
}

// ---- payload cache ---------------------------------------------------------------------------

TEST(PayloadCache, BindsOnceAndCachesOnlySuccess) {
  // w binds and d is a Date32 column that must be refused, so both cached and refused bindings are
  // exercised.
  auto edges = batch({{"w", json_array(arrow::int64(), "[4, 5]")}, {"d", json_array(arrow::date32(), "[1, 2]")}});
  PayloadCache cache;
  auto first = PayloadCache::reader(cache.edges(), *edges, "w");
  ASSERT_TRUE(first.ok());
  auto second = PayloadCache::reader(cache.edges(), *edges, "w");
  ASSERT_TRUE(second.ok());
  // The second lookup is served from the cache, so it shares the first reader's array and the edge
  // map holds one entry.
  EXPECT_EQ(first->array().get(), second->array().get());
  EXPECT_EQ(cell(*second, 1), "I64(5)");
  EXPECT_EQ(cache.edges().size(), 1u);

  // A missing or unsupported column returns its error without being stored. The edge map stays at
  // one entry, and the separate node map is never touched.
  EXPECT_EQ(PayloadCache::reader(cache.edges(), *edges, "x").error().display(), R"(column "x" is missing)");
  EXPECT_EQ(PayloadCache::reader(cache.edges(), *edges, "d").error().display(),
            R"(unsupported DSL column type for "d": Date32)");
  EXPECT_EQ(cache.edges().size(), 1u);
  EXPECT_EQ(cache.nodes().size(), 0u);
}

}  // namespace
}  // namespace qv
