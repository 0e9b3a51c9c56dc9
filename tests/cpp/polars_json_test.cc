/*
 * Tests the strict JSON reader and the translation of Polars expression JSON into expression
 * trees, comparing results through their debug text. The reader cases fix each parse error's
 * message and line and column, how numbers are typed, and the nesting limit. The Polars cases fix
 * which key wins when several are present, the defaults for options, and every error message for
 * each form. List literals arrive as Arrow IPC stream bytes, written here with Arrow's stream
 * writer. A corpus file of cases is checked one by one, then reused as seeds for a random mutator
 * that checks only that parsing never crashes.
 */
#include "dsl/polars_json.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsl/json_reader.h"
#include "test_tables.h"

namespace qv {
namespace {

using testing::batch;
using testing::i64_array;

// The tree's debug text, or the error text prefixed with "error: ".
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  // Builds an array of the given type from JSON text; bad text aborts the test binary through
  // ValueOrDie.
  return arrow::json::ArrayFromJSONString(type, text).ValueOrDie();
}

// Both outcomes become strings, so a single EXPECT_EQ can compare trees and errors alike.
std::string parsed(std::string_view text) {
  auto r = parse_polars_json(text);
  return r.ok() ? debug_string(*r) : "error: " + r.error().display();
}

TEST(JsonReader, FaultsArePositionedLikeTheirDescriptions) {
  struct Case {
    std::string text, want;
  };
  // Covers each error kind, including escapes, surrogates, numbers and nesting; the 200 brackets
  // stop at column 128, the first level past the limit.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[1, @]", "expected value at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\n\n  tru", "EOF while parsing a value at line 3 column 5"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e999", "number out of range at line 1 column 5"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
  };
  // Every case must fail; ASSERT ends the test at the first text that parses, so error() is never
  // read from a successful result.
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.want) << c.text;
  }
}

TEST(JsonReader, ValuesNumbersAndKeys) {
  // The input mixes the u64 maximum, the i64 minimum, a value one past the u64 maximum, a negative
  // zero, exponent form, a surrogate-pair escape and a repeated key a.
  auto r = parse_json_strict(
      R"( {"b": [1, -2, 18446744073709551615, -9223372036854775808, 18446744073709551616, 1.5, -0, 1e2],
           "a": "\u00e9\ud83d\ude00\n", "a": true, "c": null} )");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& j = *r;
  // compact_json sorts keys and keeps the last duplicate, so a is true; 2^64 no longer fits an
  // integer and becomes a float, -0 prints as 0, and 1e2 prints as the float 100.0.
  EXPECT_EQ(compact_json(j),
            "{\"a\":true,\"b\":[1,-2,18446744073709551615,-9223372036854775808,1.8446744073709552e+19,1.5,0,100.0],"
            "\"c\":null}");
  // Non-negative integers are stored unsigned and negative ones signed, so each compact form above
  // matches its stored type.
  EXPECT_TRUE(j["b"][0].is_number_unsigned());
  EXPECT_TRUE(j["b"][1].is_number_integer() && !j["b"][1].is_number_unsigned());
  EXPECT_TRUE(j["b"][4].is_number_float());
  // Negative zero parses as an unsigned integer, which is why it printed as 0.
  EXPECT_TRUE(j["b"][6].is_number_unsigned());
  // Escapes, including a surrogate pair and an escaped slash, decode into UTF-8 bytes.
  EXPECT_EQ(parse_json_strict(R"("\u00e9\ud83d\ude00\/")")->get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/");
  // 127 levels of nesting still parse; one more fails, as the 200-bracket case shows at column
  // 128.
  EXPECT_TRUE(parse_json_strict(std::string(127, '[') + std::string(127, ']')).ok());
}

// Column names split at the first dot: "edge.src.id" is field "src.id" of Edge, "src.id" is the
// special SrcId, "src." has an empty field, and scopes are case-sensitive. Literal prefers Value
// over Scalar over Dyn; within Dyn, String beats Null and Null beats Int, and Null ignores its
// payload. Int takes the whole i64 range but refuses 5.0 and 2^63, UInt refuses -1 and 1.0, and
// Float turns 5 into 5.0; sized Scalar keys such as Int16 go through the same checks.
TEST(PolarsJson, FormsAndMessages) {
  // A case pairs the input text with either the expected debug tree or the expected error prefixed
  // with "error: ", as parsed renders it.
  struct Case {
    std::string text, want;
  };
  // Dispatch does not follow key order. With several keys, Column beats Literal, Literal beats
  // BinaryExpr, Ternary beats Function and Filter beats BinaryExpr, while a repeated key keeps its
  // last value. A bare string other than "Element", a number or an array is not an expression.
  // Unsupported forms echo the input as compact JSON with sorted keys, e.g.
  // {"Window":{},"a":"x","b":[1,2]}. Within a form, checks run in a fixed order, e.g. BinaryExpr
  // checks op, then left, then right, and Cast checks dtype before expr.
  const std::vector<Case> cases = {
      // Dispatch.
      {R"("Element")", "Element"},
      {R"({"Column":""})", "Element"},
      {"5", "error: expected expression object"},
      {R"("Foo")", "error: expected expression object"},
      {R"(["Element"])", "error: expected expression object"},
      {R"({"Column":"edge.a","Literal":{"Dyn":{"Int":1}}})", R"(Column(Edge("a")))"},
      {R"({"Column":"edge.a","Column":"edge.b"})", R"(Column(Edge("b")))"},
      {R"({"Literal":{"Dyn":{"Int":1}},"BinaryExpr":{}})", "Literal(I64(1))"},
      {R"({"Ternary":1,"Function":{}})", "error: Ternary must be an object"},
      {R"({"BinaryExpr":1})", R"(error: unsupported Polars expression JSON: {"BinaryExpr":1})"},
      {R"({"Cast":[1]})", R"(error: unsupported Polars expression JSON: {"Cast":[1]})"},
      {R"({"Alias":{"a":1}})", R"(error: unsupported Polars expression JSON: {"Alias":{"a":1}})"},
      {R"({"BinaryExpr":1,"Filter":{"by":"Element"}})", "List(Filter, [Element, Element])"},
      {R"({"Window":{}, "b": [1, 2], "a": "x"})",
       R"(error: unsupported Polars expression JSON: {"Window":{},"a":"x","b":[1,2]})"},
      // Columns.
      {R"({"Column":1})", "error: Column must be a string"},
      {R"({"Column":"src.id"})", "Column(SrcId)"},
      {R"({"Column":"edge.src.id"})", R"(Column(Edge("src.id")))"},
      {R"({"Column":"src."})", R"(Column(Src("")))"},
      {R"({"Column":"state.a.b"})", R"(Column(State("a.b")))"},
      {R"({"Column":"w"})", R"(error: column "w" must use scope.field)"},
      {R"({"Column":"node.x"})", R"(error: unknown column scope "node" in "node.x")"},
      {R"({"Column":"Src.x"})", R"(error: unknown column scope "Src" in "Src.x")"},
      // Literals.
      {R"({"Literal":{}})", "error: unsupported literal"},
      {R"({"Literal":5})", "error: unsupported literal"},
      {R"({"Literal":{"Dyn":5}})", "error: literal must be object"},
      {R"({"Literal":{"Value":{"Int":1},"Scalar":{"Int":2},"Dyn":{"Int":3}}})", "Literal(I64(1))"},
      {R"({"Literal":{"Scalar":{"Int":2},"Dyn":{"Int":3}}})", "Literal(I64(2))"},
      {R"({"Literal":{"Dyn":{"String":1}}})", "error: String literal must be string"},
      {R"({"Literal":{"Dyn":{"Boolean":"x"}}})", "error: Boolean literal must be bool"},
      {R"({"Literal":{"Dyn":{"Null":123}}})", "Literal(Null)"},
      {R"({"Literal":{"Dyn":{"String":"a","Int":1,"Null":null}}})", R"(Literal(Str("a")))"},
      {R"({"Literal":{"Dyn":{"Int":1,"Null":null}}})", "Literal(Null)"},
      {R"({"Literal":{"Dyn":{"Int":5.0}}})", "error: Int literal must be i64"},
      {R"({"Literal":{"Dyn":{"Int":9223372036854775808}}})", "error: Int literal must be i64"},
      {R"({"Literal":{"Dyn":{"Int":-9223372036854775808}}})", "Literal(I64(-9223372036854775808))"},
      {R"({"Literal":{"Dyn":{"UInt":18446744073709551615}}})", "Literal(U64(18446744073709551615))"},
      {R"({"Literal":{"Dyn":{"UInt":-1}}})", "error: UInt literal must be u64"},
      {R"({"Literal":{"Dyn":{"UInt":1.0}}})", "error: UInt literal must be u64"},
      {R"({"Literal":{"Dyn":{"Float":5}}})", "Literal(F64(5.0))"},
      {R"({"Literal":{"Dyn":{"Float":null}}})", "error: Float literal must be f64"},
      {R"({"Literal":{"Dyn":{"Date":1}}})", R"(error: unsupported literal {"Date":1})"},
      {R"({"Literal":{"Scalar":{"Int16":-3,"UInt8":1}}})", "Literal(I64(-3))"},
      {R"({"Literal":{"Scalar":{"UInt32":-3}}})", "error: UInt literal must be u64"},
      {R"({"Literal":{"Scalar":{"Float64":"x"}}})", "error: Float literal must be f64"},
      {R"({"Literal":{"Scalar":{"Struct":[["a",{"Int64":1}],["b",{"Struct":[]}]]}}})",
       R"(Literal(Struct([("a", I64(1)), ("b", Struct([]))])))"},
      {R"({"Literal":{"Scalar":{"Struct":[["a"]]}}})",
       "error: Struct literal must be an array of [name, value] pairs"},
      {R"({"Literal":{"Scalar":{"Struct":[["a",{"Date":1}]]}}})", R"(error: unsupported literal {"Date":1})"},
      {R"({"Literal":{"Scalar":{"List":5}}})", "error: List literal must be an Arrow IPC byte array"},
      {R"({"Literal":{"Scalar":{"List":[1,-1]}}})", "error: Arrow IPC byte array entries must be unsigned integers"},
      {R"({"Literal":{"Scalar":{"List":[1.0]}}})", "error: Arrow IPC byte array entries must be unsigned integers"},
      {R"({"Literal":{"Scalar":{"List":[0,256]}}})",
       "error: Arrow IPC byte array entries must fit in u8: 256 is above 255"},
      // Binary expressions.
      {R"({"BinaryExpr":{}})", "error: binary op must be a string"},
      {R"({"BinaryExpr":{"op":1,"left":"Element","right":"Element"}})", "error: binary op must be a string"},
      {R"({"BinaryExpr":{"op":"TrueDivide"}})", R"(error: unsupported binary op "TrueDivide")"},
      {R"({"BinaryExpr":{"op":"eq","left":"Element","right":"Element"}})", R"(error: unsupported binary op "eq")"},
      {R"({"BinaryExpr":{"op":"Eq"}})", "error: BinaryExpr missing left"},
      {R"({"BinaryExpr":{"op":"Eq","left":"Element"}})", "error: BinaryExpr missing right"},
      {R"({"BinaryExpr":{"op":"Eq","left":5,"right":"Element"}})", "error: expected expression object"},
      // Casts.
      {R"({"Cast":{}})", "error: Cast missing dtype"},
      {R"({"Cast":{"dtype":"Int8","expr":"Element"}})", "error: only literal cast dtypes are supported"},
      {R"({"Cast":{"dtype":{"Literal":{"List":"Int8"}},"expr":"Element"}})",
       "error: only literal cast dtypes are supported"},
      {R"({"Cast":{"dtype":{"Literal":"Int128"},"expr":"Element"}})", R"(error: unsupported cast dtype "Int128")"},
      {R"({"Cast":{"dtype":{"Literal":"Int8"}}})", "error: Cast missing expr"},
      {R"({"Cast":{"dtype":{"Literal":"Int8"},"expr":"Element","options":"Strict"}})", "Scalar(CastI64, [Element])"},
      // Aliases.
      {R"({"Alias":["Element","x"]})", R"(Alias("x", Element))"},
      {R"({"Alias":["Element","x","y"]})", "error: expected 2 function inputs, got 3"},
      {R"({"Alias":[]})", "error: expected 2 function inputs, got 0"},
      {R"({"Alias":[5,1]})", "error: Alias name must be a string"},
      {R"({"Alias":[5,"x"]})", "error: expected expression object"},
      // Ternary.
      {R"({"Ternary":{}})", "error: Ternary missing predicate"},
      {R"({"Ternary":{"predicate":"Element"}})", "error: Ternary missing truthy"},
      {R"({"Ternary":{"predicate":"Element","truthy":"Element"}})", "error: Ternary missing falsy"},
      {R"({"Ternary":{"predicate":5,"truthy":"Element"}})", "error: expected expression object"},
      // The system's own namespace.
      {R"({"Qv":1})", "error: Qv expression must be an object"},
      {R"({"Qv":{"Other":{}}})", "error: unsupported Qv expression"},
      {R"({"Qv":{"MaskIfAny":[]}})", "error: MaskIfAny expression must be an object"},
      {R"({"Qv":{"MaskIfAny":{}}})", "error: MaskIfAny missing value"},
      {R"({"Qv":{"MaskIfAny":{"value":"Element"}}})", "error: MaskIfAny missing mask"},
      {R"({"Qv":{"MaskIfAny":{"value":"Element","mask":"Element"}}})", "error: MaskIfAny missing then"},
      {R"({"Qv":{"MaskIfAny":{"value":{"Column":"edge.v"},"mask":{"Literal":{"Dyn":{"UInt":6}}},)"
       R"("then_value":{"Literal":{"Dyn":{"Int":1}}}}}})",
       R"(Scalar(MaskIfAny, [Column(Edge("v")), Literal(U64(6)), Literal(I64(1))]))"},
      {R"({"Qv":{"MaskIfAny":{"value":"Element","mask":"Element","then":{"Literal":{"Dyn":{"Int":1}}},)"
       R"("then_value":{"Literal":{"Dyn":{"Int":2}}}}}})",
       "Scalar(MaskIfAny, [Element, Element, Literal(I64(1))])"},
      // Functions.
      {R"({"Function":1})", "error: Function must be an object"},
      {R"({"Function":{"function":"Negate"}})", "error: Function missing input array"},
      {R"({"Function":{"input":{},"function":"Negate"}})", "error: Function missing input array"},
      {R"({"Function":{"input":[]}})", "error: Function missing function"},
      {R"({"Function":{"input":["Element","Element"],"function":{"Boolean":"Not"}}})",
       "error: expected 1 function inputs, got 2"},
      {R"({"Function":{"input":["Element"],"function":{"Boolean":"IsNull"}}})", "Scalar(IsNull, [Element])"},
      {R"({"Function":{"input":[],"function":{"Boolean":"IsNan"}}})",
       R"(error: unsupported Polars function {"Boolean":"IsNan"})"},
      // is_in is list.contains with the values first; nulls_equal is false unless given true.
      {R"({"Function":{"input":[{"Column":"edge.m"},{"Column":"edge.l"}],"function":{"Boolean":{"IsIn":{"nulls_equal":true}}}}})",
       R"(List(Contains(nulls_equal=true), [Column(Edge("l")), Column(Edge("m"))]))"},
      {R"({"Function":{"input":["Element","Element"],"function":{"Boolean":{"IsIn":{"nulls_equal":"x"}}}}})",
       "List(Contains(nulls_equal=false), [Element, Element])"},
      {R"({"Function":{"input":["Element","Element"],"function":{"Boolean":{"IsIn":null}}}})",
       "List(Contains(nulls_equal=false), [Element, Element])"},
      {R"({"Function":{"input":["Element"],"function":{"Boolean":{"IsIn":{"nulls_equal":false}}}}})",
       "error: expected 2 function inputs, got 1"},
      {R"({"Function":{"input":[],"function":{"Boolean":{"IsBetween":{}}}}})",
       R"(error: unsupported Polars function {"Boolean":{"IsBetween":{}}})"},
      {R"({"Function":{"input":[{"Column":"edge.w"}],"function":"Abs"}})", R"(Scalar(Abs, [Column(Edge("w"))]))"},
      {R"({"Function":{"input":["Element"],"function":"Negate"}})", "Scalar(Negate, [Element])"},
      {R"({"Function":{"input":["Element","Element"],"function":"Negate"}})", "error: expected 1 function inputs, got 2"},
      {R"({"Function":{"input":[],"function":"Abs"}})", "error: expected 1 function inputs, got 0"},
      {R"({"Function":{"input":["Element"],"function":"Sign"}})", R"(error: unsupported Polars function "Sign")"},
      // A Python function (map_elements, map_batches): refused without its pickled bytes.
      {R"({"BinaryExpr":{"left":{"AnonymousFunction":{"input":[{"Column":"edge.x"}],"function":[80,76,80,89]}},)"
       R"("op":"Gt","right":{"Literal":{"Dyn":{"Int":3}}}}})",
       "error: cannot run Python functions (map_elements, map_batches) inside a kernel; write the logic "
       "with Polars expressions"},
      {R"({"Function":{"input":[],"function":{"StringExpr":{"EndsWith":null}}}})", "String(EndsWith, [])"},
      {R"({"Function":{"input":["Element"],"function":{"StringExpr":"StartsWith"}}})", "String(StartsWith, [Element])"},
      {R"({"Function":{"input":[],"function":{"StringExpr":{"Replace":{}}}}})",
       R"(error: unsupported Polars function {"StringExpr":{"Replace":{}}})"},
      {R"({"Function":{"input":[5],"function":{"ListExpr":"Length"}}})", "error: expected expression object"},
      {R"({"Function":{"input":[5],"function":{"ListExpr":"Foo"}}})", R"(error: unsupported Polars list function "Foo")"},
      {R"({"Function":{"input":[],"function":{"ListExpr":5}}})", "error: ListExpr must be string or object"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Foo":1}}}})",
       R"(error: unsupported Polars list function {"Foo":1})"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Contains":true}}}})", "List(Contains(nulls_equal=true), [])"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Contains":{"nulls_equal":"x"}}}}})",
       "List(Contains(nulls_equal=true), [])"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Get":"x","Contains":{"nulls_equal":false}}}}})",
       "List(Contains(nulls_equal=false), [])"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Get":"x"}}}})",
       "List(Get(null_if_out_of_bounds=false), [])"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Unique":null}}}})", "List(Unique, [])"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Sort":{"descending":"yes","nulls_last":true}}}}})",
       "List(Sort(descending=false, nulls_last=true), [])"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Sort":"x"}}}})",
       R"(error: unsupported Polars list function {"Sort":"x"})"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Sort":"x","Join":false}}}})",
       "List(Join(ignore_nulls=false), [])"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"SetOperation":5}}}})",
       R"(error: unsupported Polars list function {"SetOperation":5})"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"SetOperation":"Cross"}}}})",
       R"(error: unsupported list set operation "Cross")"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"Join":"x"}}}})", "List(Join(ignore_nulls=true), [])"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"ToStruct":{"a":1}}}}})",
       R"(error: unsupported Polars list function {"ToStruct":{"a":1}})"},
      {R"({"Function":{"input":[],"function":{"ListExpr":{"ToStruct":["a",1]}}}})",
       "error: ToStruct field names must be strings"},
      {R"({"Function":{"input":[],"function":{"StructExpr":"JsonEncode"}}})", "Struct(JsonEncode, [])"},
      {R"({"Function":{"input":[],"function":{"StructExpr":"Other"}}})",
       R"(error: unsupported Polars struct function "Other")"},
      {R"({"Function":{"input":[],"function":{"StructExpr":{"FieldByName":1}}}})",
       R"(error: unsupported Polars struct function {"FieldByName":1})"},
      {R"({"Function":{"input":[],"function":{"StructExpr":{"RenameFields":["a",null]}}}})",
       "error: RenameFields names must be strings"},
      {R"({"Function":{"input":[],"function":{"Pow":"Generic"}}})", R"(error: unsupported Polars function {"Pow":"Generic"})"},
      // List evaluation.
      {R"({"Eval":1})", "error: Eval must be an object"},
      {R"({"Eval":{}})", "error: Eval missing expr"},
      {R"({"Eval":{"expr":5}})", "error: expected expression object"},
      {R"({"Eval":{"expr":"Element"}})", "error: Eval missing evaluation"},
      {R"({"Eval":{"expr":"Element","evaluation":"Element"}})", "error: Eval missing variant"},
      {R"({"Eval":{"expr":"Element","evaluation":"Element","variant":1}})", "error: Eval missing variant"},
      {R"({"Eval":{"expr":"Element","evaluation":"Element","variant":"Array"}})",
       R"(error: unsupported Eval variant "Array")"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Filter":1},"variant":"List"}})", "error: Filter must be an object"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Filter":{}},"variant":"List"}})", "error: Filter missing by"},
      {R"({"Eval":{"expr":"Element","evaluation":"Element","variant":"ListAgg"}})",
       "error: ListAgg must contain a Function"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"input":[]}},"variant":"ListAgg"}})",
       "error: ListAgg must contain a Function"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"function":{"Boolean":{"Any":{"ignore_nulls":"x"}}}}},)"
       R"("variant":"ListAgg"}})",
       "List(Any(ignore_nulls=true), [Element])"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"function":{"Boolean":{"All":{},"Any":{}}}}},)"
       R"("variant":"ListAgg"}})",
       "List(All(ignore_nulls=true), [Element])"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"function":{"Boolean":"Any"}}},"variant":"ListAgg"}})",
       R"(error: unsupported ListAgg expression {"Function":{"function":{"Boolean":"Any"}}})"},
      // Whole-list operations written as an evaluation of the bare element.
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"input":[{"Column":""}],"function":"Reverse"}},)"
       R"("variant":"List"}})",
       "List(Reverse, [Element])"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"input":[{"Column":"edge.x"}],"function":"Reverse"}},)"
       R"("variant":"List"}})",
       R"(error: unsupported Polars function "Reverse")"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Agg":{"NUnique":{"Column":"edge.x"}}},"variant":"ListAgg"}})",
       "error: ListAgg must contain a Function"},
      // Struct evaluation.
      {R"({"StructEval":1})", "error: StructEval must be an object"},
      {R"({"StructEval":{}})", "error: StructEval missing expr"},
      {R"({"StructEval":{"expr":"Element"}})", "error: StructEval missing evaluation"},
      {R"({"StructEval":{"expr":"Element","evaluation":{}}})", "error: StructEval missing evaluation"},
      {R"({"StructEval":{"expr":"Element","evaluation":["Element"]}})", "error: StructEval fields must be aliases"},
      {R"({"StructEval":{"expr":"Element","evaluation":[]}})", "Struct(WithFields([]), [Element])"},
      // Filter and explode.
      {R"({"Filter":{"input":5,"by":"Element"}})", "List(Filter, [Element, Element])"},
      {R"({"Filter":[]})", "error: Filter must be an object"},
      {R"({"Explode":1})", "error: Explode must be an object"},
      {R"({"Explode":{}})", "error: Explode missing input"},
      {R"({"Explode":{"input":"Element"}})", "List(Explode(empty_as_null=true, keep_nulls=true), [Element])"},
      {R"({"Explode":{"input":"Element","options":{"empty_as_null":false,"keep_nulls":"x"}}})",
       "List(Explode(empty_as_null=false, keep_nulls=true), [Element])"},
      {R"({"Explode":{"input":"Element","options":"x"}})",
       "List(Explode(empty_as_null=true, keep_nulls=true), [Element])"},
      // Text that is not one JSON value.
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {R"("Element" x)", "error: trailing characters at line 1 column 11"},
  };
  // Flags that are absent or not bools take per-form defaults: IsIn's nulls_equal falls back to
  // false, ListExpr Contains to true, Sort's descending to false and Explode's flags to true. IsIn
  // swaps its inputs, becoming list Contains with the second input first. Filter never parses its
  // own input, so even 5 yields Element as the first operand. MaskIfAny takes then over
  // then_value, and StructEval needs an array of aliases, where an empty array is accepted.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text;
}

TEST(PolarsJson, EveryBinaryOperatorAndCastName) {
  // Each operator name passes unchanged into Scalar(op, ...) with its two operands.
  for (const char* op : {"And", "Or", "Eq", "NotEq", "Lt", "LtEq", "Gt", "GtEq", "Plus", "Minus", "Multiply",
                         "Divide", "Modulus", "BitAnd", "BitOr", "BitXor"}) {
    std::string text = std::string(R"({"BinaryExpr":{"op":")") + op + R"(","left":"Element","right":"Element"}})";
    EXPECT_EQ(parsed(text), std::string("Scalar(") + op + ", [Element, Element])");
  }
  // Integer widths collapse to the I64 or U64 cast by signedness, both float widths to F64, and
  // both string names to CastStr.
  const std::vector<std::pair<std::string, std::string>> casts = {
      {"Boolean", "CastBool"}, {"Int8", "CastI64"},  {"Int16", "CastI64"},   {"Int32", "CastI64"},
      {"Int64", "CastI64"},    {"UInt8", "CastU64"}, {"UInt16", "CastU64"},  {"UInt32", "CastU64"},
      {"UInt64", "CastU64"},   {"Float32", "CastF64"}, {"Float64", "CastF64"}, {"Utf8", "CastStr"},
      {"String", "CastStr"}};
  for (const auto& [dtype, op] : casts) {
    std::string text = R"({"Cast":{"dtype":{"Literal":")" + dtype + R"("},"expr":"Element"}})";
    EXPECT_EQ(parsed(text), "Scalar(" + op + ", [Element])");
  }
  // These list functions carry no options, so the bare name string maps straight to List(name,
  // ...).
  for (const char* name : {"Concat", "Length", "Slice", "Reverse", "DropNulls", "Sum", "Min", "Max", "ArgMin",
                           "ArgMax", "Mean", "Median", "CountMatches", "NUnique", "Shift", "GatherEvery"}) {
    std::string text = std::string(R"({"Function":{"input":["Element"],"function":{"ListExpr":")") + name + R"("}}})";
    EXPECT_EQ(parsed(text), std::string("List(") + name + ", [Element])");
  }
}

TEST(PolarsJson, DeepNestingIsRejectedNotOverflowed) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += R"({"Alias":[)";
  text += R"("Element")";
  for (int i = 0; i < 5000; ++i) text += R"(,"x"]})";
  // Each prefix opens two levels, an object and then an array, so level 128 is the array of the
  // 64th prefix, at column 64 * 10 = 640, the same limit the plain bracket case hits.
  EXPECT_EQ(parsed(text), "error: recursion limit exceeded at line 1 column 640");
}

// ---- Arrow IPC list literals -----------------------------------------------------------------

std::vector<std::uint8_t> ipc_stream(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                     std::shared_ptr<arrow::Schema> schema = nullptr) {
  // Without an explicit schema, the first batch's schema is used, so a call with no batches must
  // pass one.
  if (!schema) schema = batches.front()->schema();
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  // Uses the IPC stream format: a schema message followed by one message per record batch.
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  for (const auto& b : batches) EXPECT_TRUE(writer->WriteRecordBatch(*b).ok());
  EXPECT_TRUE(writer->Close().ok());
  auto buffer = sink->Finish().ValueOrDie();
  // Copies the finished buffer into a byte vector, the form in which list literals are read.
  return {buffer->data(), buffer->data() + buffer->size()};
}

// Mirrors parsed: either the value's debug text or the error prefixed with "error: ".
std::string ipc_value(const std::vector<std::uint8_t>& bytes) {
  auto r = ipc_list_literal_to_value(bytes);
  return r.ok() ? r->debug() : "error: " + r.error().display();
}

// A one-row Date32 column, a type the list literal conversion refuses.
std::shared_ptr<arrow::Array> date32_array() {
  arrow::Date32Builder b;
  EXPECT_TRUE(b.Append(1).ok());
  return b.Finish().ValueOrDie();
}

TEST(PolarsJson, IpcListLiterals) {
  // An Int64 column with a null in the middle, stored under an empty column name.
  auto ints = json_array(arrow::int64(), "[1, null, 3]");
  auto one = batch({{"", ints}});
  // Each row becomes one list element, and a null row becomes Null.
  EXPECT_EQ(ipc_value(ipc_stream({one})), "List([I64(1), Null, I64(3)])");
  // Only the first batch is read.
  auto more = batch({{"", json_array(arrow::int64(), "[9]")}});
  EXPECT_EQ(ipc_value(ipc_stream({one, more})), "List([I64(1), Null, I64(3)])");

  // A literal must hold exactly one column; two are refused.
  auto two = batch({{"a", ints}, {"b", ints}});
  EXPECT_EQ(ipc_value(ipc_stream({two})), "error: Polars Arrow IPC list literal expected one column, got 2 columns");
  // A stream with a schema but no batches counts as empty.
  EXPECT_EQ(ipc_value(ipc_stream({}, one->schema())), "error: Polars Arrow IPC list literal is empty");
  EXPECT_EQ(ipc_value(ipc_stream({batch({{"", date32_array()}})})),
            "error: unsupported list/struct value type: Date32");

  // Three bytes are not a stream at all, so the failure comes at the stream-level stage; rfind
  // with position 0 checks only the prefix.
  EXPECT_EQ(ipc_value({1, 2, 3}).rfind("error: invalid Polars Arrow IPC list literal: ", 0), 0u);
  auto full = ipc_stream({one});
  // Cut inside the record batch message: the schema reads, the batch does not.
  std::vector<std::uint8_t> cut(full.begin(), full.end() - 24);
  EXPECT_EQ(ipc_value(cut).rfind("error: invalid Polars Arrow IPC list literal batch: ", 0), 0u) << ipc_value(cut);
}

// ---- the corpus written by the pinned Polars -------------------------------------------------

nlohmann::json load_corpus() {
  // QUARVEL_TEST_DATA_DIR is a preprocessor macro naming the directory that holds the corpus file.
  auto path = std::filesystem::path(QUARVEL_TEST_DATA_DIR) / "polars_corpus.json";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto r = parse_json_strict(text.str());
  // A missing or invalid corpus is reported here and an empty object is returned, so callers fail
  // on their own checks instead of throwing.
  EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : nlohmann::json::object();
}

TEST(PolarsCorpus, EveryCaseParsesIntoItsTree) {
  auto corpus = load_corpus();
  ASSERT_TRUE(corpus.contains("cases"));
  // Requiring more than 100 cases guards against a nearly empty corpus passing the test.
  ASSERT_GT(corpus["cases"].size(), 100u);
  for (const auto& c : corpus["cases"]) {
    const std::string name = c["name"].get<std::string>();
    // The case's JSON is stored as a string, so it goes through the full text parser rather than
    // an already parsed value.
    auto r = parse_polars_json(c["json"].get<std::string>());
    // A case gives either an error message or the expected debug tree; both fail paths print what
    // actually came back.
    if (c.contains("error")) {
      EXPECT_FALSE(r.ok()) << name << " parsed as " << (r.ok() ? debug_string(*r) : "");
      if (!r.ok()) EXPECT_EQ(r.error().display(), c["error"].get<std::string>()) << name;
    } else {
      EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().display());
      if (r.ok()) EXPECT_EQ(debug_string(*r), c["expected"].get<std::string>()) << name;
    }
  }
}

// ---- malformed input never crashes ------------------------------------------------------------

// A seeded random mutator over the corpus texts and IPC streams: flips, inserts, deletes,
// duplicates, truncates and splices bytes, then reads the result. Only the absence of crashes and
// sanitizer reports is checked; the results are whatever they are.
TEST(PolarsJsonFuzz, MutatedCorpusNeverCrashes) {
  auto corpus = load_corpus();
  std::vector<std::string> seeds;
  // Every corpus text becomes a seed for mutation.
  for (const auto& c : corpus["cases"]) seeds.push_back(c["json"].get<std::string>());
  ASSERT_FALSE(seeds.empty());

  // A fixed seed makes every run apply the same mutations, so any crash reproduces.
  std::mt19937_64 rng(20240611);
  std::string alphabet = "{}[]\":,0123456789-+.eE \\ntfulrsaEClmeDynIUFSBVQ\xc3\xa9";
  alphabet.push_back('\0');
  alphabet.push_back('\xff');
  // Returns rng modulo n as an index below n, or 0 when n is 0, so an empty range never divides by
  // zero.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  std::size_t parsed_ok = 0;
  // Each of the 30000 rounds takes one seed and applies 1 to 4 edits.
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    // Editing stops once the text is empty, since every edit needs a position inside it.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(text.size());
      // The six kinds are: replace, insert, erase 1 to 8 bytes, duplicate up to 16 bytes,
      // truncate, and splice in part of another seed.
      switch (pick(6)) {
        case 0: text[at] = alphabet[pick(alphabet.size())]; break;
        case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        case 2: text.erase(at, 1 + pick(8)); break;
        // substr clamps the length at the end of the text, so a copy near the end is simply
        // shorter.
        case 3: text.insert(at, text.substr(pick(text.size()), 1 + pick(16))); break;
        case 4: text.resize(at); break;
        default: {
          const std::string& other = seeds[pick(seeds.size())];
          std::size_t from = pick(other.size());
          // Keeps the text before at and appends a piece of another seed; pick of size - from + 1
          // allows lengths from 0 up to the whole tail.
          text = text.substr(0, at) + other.substr(from, pick(other.size() - from + 1));
        }
      }
    }
    // Successful trees are rendered to exercise debug_string, and every error must carry some
    // text.
    auto r = parse_polars_json(text);
    if (r.ok()) {
      ++parsed_ok;
      (void)debug_string(*r);
    } else {
      EXPECT_FALSE(r.error().display().empty());
    }
  }
  EXPECT_GT(parsed_ok, 0u);  // the mutator still reaches the tree builder

  // Byte-level damage to well-formed IPC streams reaches Arrow's reader and the row conversion.
  auto list_type = arrow::list(arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}));
  // A list of structs with a null list, an empty list and a null field, so the mutated bytes
  // exercise nested validity data.
  auto nested = json_array(list_type, R"([[{"a": 1, "b": "x"}], null, [], [{"a": null, "b": "yy"}]])");
  const std::vector<std::vector<std::uint8_t>> streams = {
      ipc_stream({batch({{"", nested}})}),
      ipc_stream({batch({{"", json_array(arrow::utf8(), R"(["a", null, "bc"])")}})}),
  };
  for (int round = 0; round < 10000; ++round) {
    auto bytes = streams[pick(streams.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    // Each of the 10000 rounds applies 1 to 3 edits; a quarter of the edits truncate and the rest
    // overwrite a byte.
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = pick(bytes.size());
      if (pick(4) == 0) {
        bytes.resize(at);
        // Truncation can empty the buffer, and a later pick(0) would return 0 and index an empty
        // vector, so editing stops.
        if (bytes.empty()) break;
      } else {
        // Keeps the low 8 bits of a random number as the new byte.
        bytes[at] = static_cast<std::uint8_t>(rng());
      }
    }
    // Only crashes matter here: an error result is ignored, and a success is rendered to exercise
    // debug.
    auto r = ipc_list_literal_to_value(bytes);
    if (r.ok()) (void)r->debug();
  }
}

}  // namespace
}  // namespace qv
