// Reader of Polars expression JSON.
//
// The accepted forms, the order in which an object's keys are tried and the message for every
// malformed piece are fixed; a change here changes what users see. Beyond the base forms, the
// reader also accepts the shapes newer Polars releases write for the same operations (each marked
// "Newer Polars" below), so that one kernel text keeps working across releases.
#include "dsl/polars_json.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow_status.h"
#include "base/debug_str.h"
#include "dsl/arrow_value.h"
#include "dsl/json_reader.h"

namespace qv {

namespace {

using nlohmann::json;
using E = Expr<ColumnRef>;

// The member `key` of `j`, or null when `j` is not an object or lacks it.
const json* member(const json& j, std::string_view key) {
  // Returns null for any non-object, so callers can probe keys on strings, arrays or numbers
  // without checking the type first; for example, member on the string "Reverse" gives null rather
  // than a match.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Builds the count message used by ensure_arity for function inputs and by parse_alias for the
// two-element alias array, so both share the same wording.
Error arity_error(std::size_t expected, std::size_t got) {
  return Error("expected " + std::to_string(expected) + " function inputs, got " + std::to_string(got));
}

// Callers run this before parse_inputs, so a wrong count is reported ahead of any error inside the
// inputs. It also guarantees that the indices used afterwards exist, as with the IsIn swap of
// args[0] and args[1].
Status ensure_arity(const json& inputs, std::size_t n) {
  if (inputs.size() != n) return arity_error(n, inputs.size());
  return ok_status();
}

// Parses the inputs in array order and stops at the first failure. An empty array gives an empty
// vector. Callers have already checked that `inputs` is an array.
Result<std::vector<E>> parse_inputs(const json& inputs) {
  std::vector<E> out;
  out.reserve(inputs.size());
  for (const auto& input : inputs) {
    QV_ASSIGN_OR_RETURN(E e, parse_expr(input));
    out.push_back(std::move(e));
  }
  return out;
}

// ---- columns -------------------------------------------------------------------------------

Result<E> parse_column(const json& value) {
  // The checks run in a fixed order. The empty name becomes the list element, and the three id
  // names are matched whole before any split, so "src.id" is never read as field "id". The split
  // is at the first dot: "edge.a.b" gives scope "edge" and field "a.b", while ".x" gives scope ""
  // and the unknown-scope error.
  if (!value.is_string()) return Error("Column must be a string");
  const auto& name = value.get_ref<const std::string&>();
  if (name.empty()) return E::element();  // Polars writes the list element as an empty column
  if (name == "src.id") return E::column(ColumnRef::src_id());
  if (name == "dest.id") return E::column(ColumnRef::dest_id());
  if (name == "edge.id") return E::column(ColumnRef::edge_id());
  auto dot = name.find('.');
  if (dot == std::string::npos) return Error("column " + debug_str(name) + " must use scope.field");
  std::string scope = name.substr(0, dot);
  std::string field = name.substr(dot + 1);
  if (scope == "src") return E::column(ColumnRef::src(std::move(field)));
  if (scope == "dest") return E::column(ColumnRef::dest(std::move(field)));
  if (scope == "edge") return E::column(ColumnRef::edge(std::move(field)));
  if (scope == "state") return E::column(ColumnRef::state(std::move(field)));
  return Error("unknown column scope " + debug_str(scope) + " in " + debug_str(name));
}

// ---- literals ------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> parse_byte_array(const json& value) {
  // Each entry must be a whole number from 0 to 255. A number may be stored as either unsigned or
  // signed JSON, so both forms are accepted when non-negative. An entry of -1 or 1.5 fails the
  // type check, and 256 fails the range check with "256 is above 255".
  if (!value.is_array()) return Error("List literal must be an Arrow IPC byte array");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& entry : value) {
    std::uint64_t n = 0;
    if (entry.is_number_unsigned()) {
      n = entry.get<std::uint64_t>();
    } else if (entry.is_number_integer() && entry.get<std::int64_t>() >= 0) {
      n = static_cast<std::uint64_t>(entry.get<std::int64_t>());
    } else {
      return Error("Arrow IPC byte array entries must be unsigned integers");
    }
    if (n > 255) {
      return Error(std::to_string(n) + " is above 255").context("Arrow IPC byte array entries must fit in u8");
    }
    bytes.push_back(static_cast<std::uint8_t>(n));
  }
  return bytes;
}

// Unsigned values above the i64 maximum, such as 9223372036854775808, give nullopt rather than
// wrapping to a negative. Floats such as 5.0 also give nullopt, because they are not JSON
// integers.
std::optional<std::int64_t> as_i64(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Accepts an unsigned JSON number, or a signed one that is not negative; -1 and any float give
// nullopt.
std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The Int literal error covers both a non-integer and an unsigned value too large for i64.
Result<Value> int_literal(const json& v) {
  if (auto i = as_i64(v)) return Value::i64(*i);
  return Error("Int literal must be i64");
}
Result<Value> uint_literal(const json& v) {
  if (auto u = as_u64(v)) return Value::u64(*u);
  return Error("UInt literal must be u64");
}
// Any JSON number is accepted, so {"Float": 2} becomes the f64 value 2.0.
Result<Value> float_literal(const json& v) {
  if (v.is_number()) return Value::f64(v.get<double>());
  return Error("Float literal must be f64");
}

// Declared ahead because struct_literal parses each field body through it, and that body may
// itself be a struct.
Result<Value> parse_literal_body(const json& body);

// Newer Polars: struct literals as [[name, body], ...], each body a literal body of its own.
Result<Value> struct_literal(const json& v) {
  // Every element must be a two-element array whose first entry is a string, and any bad pair
  // gives the same message. Fields keep their JSON order, and no check for duplicate names is made
  // here.
  const char* kMessage = "Struct literal must be an array of [name, value] pairs";
  if (!v.is_array()) return Error(kMessage);
  StructFields fields;
  fields.reserve(v.size());
  for (const auto& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) return Error(kMessage);
    QV_ASSIGN_OR_RETURN(Value value, parse_literal_body(pair[1]));
    fields.emplace_back(pair[0].get<std::string>(), std::move(value));
  }
  return Value::struct_(std::move(fields));
}

// The body of a literal: an object whose first recognised key decides the value.
Result<Value> parse_literal_body(const json& body) {
  // Keys are tried in this code's order, not in the JSON's order. An object holding both "String"
  // and "Int" therefore becomes a string. The value under "Null" is never inspected.
  if (!body.is_object()) return Error("literal must be object");
  if (const json* v = member(body, "String")) {
    if (!v->is_string()) return Error("String literal must be string");
    return Value::str(v->get<std::string>());
  }
  if (const json* v = member(body, "Boolean")) {
    if (!v->is_boolean()) return Error("Boolean literal must be bool");
    return Value::boolean(v->get<bool>());
  }
  if (member(body, "Null")) return Value::null();
  if (const json* v = member(body, "Int")) return int_literal(*v);
  if (const json* v = member(body, "UInt")) return uint_literal(*v);
  if (const json* v = member(body, "Float")) return float_literal(*v);
  if (const json* v = member(body, "List")) {
    QV_ASSIGN_OR_RETURN(auto bytes, parse_byte_array(*v));
    // The List body is an Arrow IPC stream written as bytes. Its decoding is done in
    // ipc_list_literal_to_value below.
    return ipc_list_literal_to_value(bytes);
  }
  // Newer Polars: typed scalars ({"Int64": 5}, {"UInt8": 1}, {"Float32": 1.5}) whenever a dtype
  // is given, and struct literals. Integer widths are not kept, as for casts.
  for (const char* key : {"Int8", "Int16", "Int32", "Int64"}) {
    // Every signed width goes through as_i64 with no narrower range check, so {"Int8": 300} is
    // accepted as the i64 value 300.
    if (const json* v = member(body, key)) return int_literal(*v);
  }
  for (const char* key : {"UInt8", "UInt16", "UInt32", "UInt64"}) {
    if (const json* v = member(body, key)) return uint_literal(*v);
  }
  for (const char* key : {"Float32", "Float64"}) {
    if (const json* v = member(body, key)) return float_literal(*v);
  }
  if (const json* v = member(body, "Struct")) return struct_literal(*v);
  // The message includes the whole body in compact form, so the user sees which key was not
  // recognised.
  return Error("unsupported literal " + compact_json(body));
}

Result<E> parse_literal(const json& literal) {
  // The wrappers are tried in the order Value, Scalar, Dyn. A literal that is not an object yields
  // null from every lookup and gets the generic "unsupported literal" error.
  const json* body = member(literal, "Value");
  if (body == nullptr) body = member(literal, "Scalar");
  if (body == nullptr) body = member(literal, "Dyn");
  if (body == nullptr) return Error("unsupported literal");
  QV_ASSIGN_OR_RETURN(Value value, parse_literal_body(*body));
  return E::literal(std::move(value));
}

// ---- binary expressions and casts ----------------------------------------------------------

Result<E> parse_binary(const json& b) {
  // The operator name is resolved before either operand, so an unknown op is reported even when
  // the operands are also malformed. The operands are then parsed left before right, and the
  // argument order is [left, right].
  const json* op_name = member(b, "op");
  if (op_name == nullptr || !op_name->is_string()) return Error("binary op must be a string");
  QV_ASSIGN_OR_RETURN(ScalarOp op, parse_binary_op(op_name->get_ref<const std::string&>()));
  const json* left = member(b, "left");
  if (left == nullptr) return Error("BinaryExpr missing left");
  QV_ASSIGN_OR_RETURN(E l, parse_expr(*left));
  const json* right = member(b, "right");
  if (right == nullptr) return Error("BinaryExpr missing right");
  QV_ASSIGN_OR_RETURN(E r, parse_expr(*right));
  std::vector<E> args;
  args.push_back(std::move(l));
  args.push_back(std::move(r));
  return E::scalar(op, std::move(args));
}

Result<ScalarOp> parse_cast_type(const json& dtype) {
  // Only the {"Literal": "<name>"} dtype form is read. Widths collapse here: every IntN maps to
  // CastI64, every UIntN to CastU64 and both float widths to CastF64. "Utf8" and "String" both
  // give CastStr.
  const json* lit = member(dtype, "Literal");
  if (lit == nullptr || !lit->is_string()) return Error("only literal cast dtypes are supported");
  const auto& name = lit->get_ref<const std::string&>();
  if (name == "Boolean") return ScalarOp::CastBool;
  if (name == "Int8" || name == "Int16" || name == "Int32" || name == "Int64") return ScalarOp::CastI64;
  if (name == "UInt8" || name == "UInt16" || name == "UInt32" || name == "UInt64") return ScalarOp::CastU64;
  if (name == "Float32" || name == "Float64") return ScalarOp::CastF64;
  if (name == "Utf8" || name == "String") return ScalarOp::CastStr;
  return Error("unsupported cast dtype " + debug_str(name));
}

// Any dtype failure is reported before the inner expression is parsed. The cast node always has
// exactly one argument.
Result<E> parse_cast(const json& c) {
  const json* dtype = member(c, "dtype");
  if (dtype == nullptr) return Error("Cast missing dtype");
  QV_ASSIGN_OR_RETURN(ScalarOp op, parse_cast_type(*dtype));
  const json* expr = member(c, "expr");
  if (expr == nullptr) return Error("Cast missing expr");
  QV_ASSIGN_OR_RETURN(E e, parse_expr(*expr));
  std::vector<E> args;
  args.push_back(std::move(e));
  return E::scalar(op, std::move(args));
}

Result<E> parse_alias(const json& a) {
  // An alias is the array [expr, name]. A size other than 2 reuses the arity message, and the name
  // is checked before the expression is parsed.
  if (a.size() != 2) return arity_error(2, a.size());
  if (!a[1].is_string()) return Error("Alias name must be a string");
  QV_ASSIGN_OR_RETURN(E e, parse_expr(a[0]));
  return E::alias(a[1].get<std::string>(), std::move(e));
}

// Looks up the required member `key` of `obj` and parses it.
Result<E> parse_required(const json& obj, std::string_view key, std::string_view missing) {
  // `missing` is the whole error text, so each caller names both the construct and the key.
  const json* v = member(obj, key);
  if (v == nullptr) return Error(std::string(missing));
  return parse_expr(*v);
}

Result<E> parse_ternary(const json& t) {
  // The parts are parsed in the order predicate, truthy, falsy, so the first missing or malformed
  // one is the error reported.
  if (!t.is_object()) return Error("Ternary must be an object");
  QV_ASSIGN_OR_RETURN(E predicate, parse_required(t, "predicate", "Ternary missing predicate"));
  QV_ASSIGN_OR_RETURN(E truthy, parse_required(t, "truthy", "Ternary missing truthy"));
  QV_ASSIGN_OR_RETURN(E falsy, parse_required(t, "falsy", "Ternary missing falsy"));
  return E::ternary(std::move(predicate), std::move(truthy), std::move(falsy));
}

Result<E> parse_qv_expr(const json& q) {
  // "then" is tried before "then_value". The arguments are fixed as [value, mask, then], in that
  // order.
  if (!q.is_object()) return Error("Qv expression must be an object");
  const json* m = member(q, "MaskIfAny");
  if (m == nullptr) return Error("unsupported Qv expression");
  if (!m->is_object()) return Error("MaskIfAny expression must be an object");
  QV_ASSIGN_OR_RETURN(E value, parse_required(*m, "value", "MaskIfAny missing value"));
  QV_ASSIGN_OR_RETURN(E mask, parse_required(*m, "mask", "MaskIfAny missing mask"));
  const json* then = member(*m, "then");
  if (then == nullptr) then = member(*m, "then_value");
  if (then == nullptr) return Error("MaskIfAny missing then");
  QV_ASSIGN_OR_RETURN(E then_expr, parse_expr(*then));
  std::vector<E> args;
  args.push_back(std::move(value));
  args.push_back(std::move(mask));
  args.push_back(std::move(then_expr));
  return E::scalar(ScalarOp::MaskIfAny, std::move(args));
}

// ---- functions -----------------------------------------------------------------------------

bool bool_or(const json* v, bool fallback) { return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback; }

Result<ListOp> parse_list_function(const json& x) {
  // A string is matched exactly against kNames; casing and spelling must agree. Objects are tested
  // key by key in the order below. Sort and ToStruct only match with an object or array value
  // respectively; otherwise they fall through to the final error.
  if (x.is_string()) {
    static const std::pair<const char*, ListOpKind> kNames[] = {
        {"Concat", ListOpKind::Concat},   {"Length", ListOpKind::Length},
        {"Slice", ListOpKind::Slice},     {"Reverse", ListOpKind::Reverse},
        {"DropNulls", ListOpKind::DropNulls}, {"Sum", ListOpKind::Sum},
        {"Min", ListOpKind::Min},         {"Max", ListOpKind::Max},
        {"ArgMin", ListOpKind::ArgMin},   {"ArgMax", ListOpKind::ArgMax},
        {"Mean", ListOpKind::Mean},       {"Median", ListOpKind::Median},
        {"CountMatches", ListOpKind::CountMatches}, {"NUnique", ListOpKind::NUnique},
        {"Shift", ListOpKind::Shift},     {"GatherEvery", ListOpKind::GatherEvery},
    };
    const auto& name = x.get_ref<const std::string&>();
    for (const auto& [n, kind] : kNames) {
      if (name == n) return ListOp::plain(kind);
    }
    return Error("unsupported Polars list function " + debug_str(name));
  }
  if (!x.is_object()) return Error("ListExpr must be string or object");
  if (const json* v = member(x, "Contains")) {
    // When Contains carries no options object, or lacks nulls_equal, Nulls compare equal by
    // default. This is the opposite default to IsIn in parse_function.
    return ListOp::contains(v->is_object() ? bool_or(member(*v, "nulls_equal"), true) : true);
  }
  // The Get value itself is the flag, and anything that is not a Boolean means false.
  if (const json* v = member(x, "Get")) return ListOp::get(bool_or(v, false));
  if (member(x, "Unique")) return ListOp::plain(ListOpKind::Unique);
  if (const json* v = member(x, "Sort"); v && v->is_object()) {
    return ListOp::sort(bool_or(member(*v, "descending"), false), bool_or(member(*v, "nulls_last"), false));
  }
  if (const json* v = member(x, "SetOperation"); v && v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    if (name == "Union") return ListOp::set_op(SetOperation::Union);
    if (name == "Intersection") return ListOp::set_op(SetOperation::Intersection);
    if (name == "Difference") return ListOp::set_op(SetOperation::Difference);
    if (name == "SymmetricDifference") return ListOp::set_op(SetOperation::SymmetricDifference);
    return Error("unsupported list set operation " + debug_str(name));
  }
  // The Join value itself is the flag, and anything that is not a Boolean means true.
  if (const json* v = member(x, "Join")) return ListOp::join(bool_or(v, true));
  if (const json* v = member(x, "ToStruct"); v && v->is_array()) {
    std::vector<std::string> names;
    for (const auto& n : *v) {
      if (!n.is_string()) return Error("ToStruct field names must be strings");
      names.push_back(n.get<std::string>());
    }
    return ListOp::to_struct(std::move(names));
  }
  return Error("unsupported Polars list function " + compact_json(x));
}

Result<StructOp> parse_struct_function(const json& x) {
  // Only the exact string "JsonEncode" is accepted as a string. Any other string gets null from
  // member in the checks below and ends at the error.
  if (x.is_string() && x.get_ref<const std::string&>() == "JsonEncode") return StructOp::json_encode();
  if (const json* v = member(x, "FieldByName"); v && v->is_string()) {
    return StructOp::field_by_name(v->get<std::string>());
  }
  if (const json* v = member(x, "RenameFields"); v && v->is_array()) {
    std::vector<std::string> names;
    for (const auto& n : *v) {
      if (!n.is_string()) return Error("RenameFields names must be strings");
      names.push_back(n.get<std::string>());
    }
    return StructOp::rename_fields(std::move(names));
  }
  return Error("unsupported Polars struct function " + compact_json(x));
}

// The string predicate named by a "StringExpr" value: an object with the operator as a key, or
// (newer Polars, for the operators without options) the operator name as a string.
std::optional<StringOp> string_function(const json& x) {
  // The object form is tested first, and only the key's presence counts; its options value is not
  // read. If an object holds several operator keys, the first in kOps wins, so Contains beats
  // StartsWith.
  static const std::pair<const char*, StringOp> kOps[] = {
      {"Contains", StringOp::Contains}, {"StartsWith", StringOp::StartsWith}, {"EndsWith", StringOp::EndsWith}};
  for (const auto& [name, op] : kOps) {
    if (member(x, name)) return op;
  }
  if (x.is_string()) {
    for (const auto& [name, op] : kOps) {
      if (x.get_ref<const std::string&>() == name) return op;
    }
  }
  return std::nullopt;
}

Result<E> parse_function(const json& f) {
  // Forms are tried in a fixed order: Boolean name, Boolean IsIn, bare Abs/Negate, StringExpr,
  // ListExpr, StructExpr. A form that is not recognised falls through to the next check rather
  // than failing at once. Only the Boolean and unary forms check the input count here.
  if (!f.is_object()) return Error("Function must be an object");
  const json* inputs = member(f, "input");
  if (inputs == nullptr || !inputs->is_array()) return Error("Function missing input array");
  const json* fn = member(f, "function");
  if (fn == nullptr) return Error("Function missing function");

  if (const json* b = member(*fn, "Boolean"); b && b->is_string()) {
    const auto& name = b->get_ref<const std::string&>();
    std::optional<ScalarOp> op;
    // A Boolean name other than these three leaves `op` empty. The code then falls through to the
    // later checks and ends in the "unsupported Polars function" error.
    if (name == "Not") op = ScalarOp::Not;
    if (name == "IsNull") op = ScalarOp::IsNull;
    if (name == "IsNotNull") op = ScalarOp::IsNotNull;
    if (op) {
      QV_TRY(ensure_arity(*inputs, 1));
      QV_ASSIGN_OR_RETURN(auto args, parse_inputs(*inputs));
      return E::scalar(*op, std::move(args));
    }
  }
  // x.is_in(values) asks what values.list.contains(x) asks, with the same Null rules; Polars
  // writes the values second, in the form {"Boolean": {"IsIn": {"nulls_equal": <bool>}}}.
  if (const json* b = member(*fn, "Boolean"); b && b->is_object()) {
    if (const json* in = member(*b, "IsIn")) {
      const json* nulls = member(*in, "nulls_equal");
      // A missing or non-Boolean nulls_equal means false here, unlike the list Contains default of
      // true.
      const bool nulls_equal = nulls != nullptr && nulls->is_boolean() && nulls->get<bool>();
      QV_TRY(ensure_arity(*inputs, 2));
      QV_ASSIGN_OR_RETURN(auto args, parse_inputs(*inputs));
      // Polars gives [x, values], while list contains takes the list first. After the swap, args
      // are [values, x]. ensure_arity(2) above makes both indices valid.
      std::swap(args[0], args[1]);
      return E::list(ListOp::contains(nulls_equal), std::move(args));
    }
  }
  // Unary arithmetic, written as bare names: x.abs() and -x.
  if (fn->is_string()) {
    const auto& name = fn->get_ref<const std::string&>();
    if (name == "Abs" || name == "Negate") {
      QV_TRY(ensure_arity(*inputs, 1));
      QV_ASSIGN_OR_RETURN(auto args, parse_inputs(*inputs));
      // Only these two names are read as bare unary arithmetic; any other string function name
      // falls through to the final error.
      return E::scalar(name == "Abs" ? ScalarOp::Abs : ScalarOp::Negate, std::move(args));
    }
  }
  if (const json* s = member(*fn, "StringExpr")) {
    // A StringExpr that string_function does not recognise is not an error here. The code falls
    // through to the list and struct checks and then to "unsupported Polars function".
    if (auto op = string_function(*s)) {
      QV_ASSIGN_OR_RETURN(auto args, parse_inputs(*inputs));
      return E::string(*op, std::move(args));
    }
  }
  if (const json* l = member(*fn, "ListExpr")) {
    // The list operation is resolved before the inputs are parsed, so an unsupported operation is
    // reported first. The input count is not checked here.
    QV_ASSIGN_OR_RETURN(ListOp op, parse_list_function(*l));
    QV_ASSIGN_OR_RETURN(auto args, parse_inputs(*inputs));
    return E::list(std::move(op), std::move(args));
  }
  if (const json* s = member(*fn, "StructExpr")) {
    QV_ASSIGN_OR_RETURN(StructOp op, parse_struct_function(*s));
    QV_ASSIGN_OR_RETURN(auto args, parse_inputs(*inputs));
    return E::struct_(std::move(op), std::move(args));
  }
  return Error("unsupported Polars function " + compact_json(*fn));
}

// ---- list evaluation, filter, explode, struct evaluation -----------------------------------

Result<E> parse_filter_with_list(const json& filter, E list) {
  // The arguments are [list, by]. When called from parse_expr for a bare Filter, `list` is the
  // element, so the filter runs on the current list element.
  if (!filter.is_object()) return Error("Filter must be an object");
  const json* by = member(filter, "by");
  if (by == nullptr) return Error("Filter missing by");
  QV_ASSIGN_OR_RETURN(E by_expr, parse_expr(*by));
  std::vector<E> args;
  args.push_back(std::move(list));
  args.push_back(std::move(by_expr));
  return E::list(ListOp::plain(ListOpKind::Filter), std::move(args));
}

bool is_bare_element(const json& j) {
  // These are the same two spellings of the element that parse_expr and parse_column accept: the
  // string "Element", or a Column named by the empty string.
  if (j.is_string()) return j.get_ref<const std::string&>() == "Element";
  const json* c = member(j, "Column");
  return c != nullptr && c->is_string() && c->get_ref<const std::string&>().empty();
}

// Newer Polars writes some whole-list operations as a list evaluation of the bare element:
// list.reverse() as {"Function": {"input": ["Element"], "function": "Reverse"}} and
// list.unique() as {"Function": {"input": ["Element"], "function": {"Unique": <stable>}}}
// (variant "List"), and list.n_unique() as {"Agg": {"NUnique": "Element"}} (variant
// "ListAgg"). These are the same operations as the list functions of those names.
std::optional<ListOpKind> whole_list_eval(const json& evaluation, std::string_view variant) {
  if (variant == "ListAgg") {
    const json* agg = member(evaluation, "Agg");
    const json* arg = agg ? member(*agg, "NUnique") : nullptr;
    // The Agg object must hold exactly one key. Another key next to NUnique makes this not a
    // whole-list match, and it falls back to the ListAgg handling in parse_eval.
    if (arg && agg->size() == 1 && is_bare_element(*arg)) return ListOpKind::NUnique;
    return std::nullopt;
  }
  const json* f = member(evaluation, "Function");
  const json* inputs = f ? member(*f, "input") : nullptr;
  const json* fn = f ? member(*f, "function") : nullptr;
  // The shortcut applies only to a single input that is the bare element. Anything else, such as
  // an expression on the element, is left to the general evaluation path.
  if (!inputs || !fn || !inputs->is_array() || inputs->size() != 1 || !is_bare_element((*inputs)[0])) {
    return std::nullopt;
  }
  if (fn->is_string() && fn->get_ref<const std::string&>() == "Reverse") return ListOpKind::Reverse;
  // The Unique value, the stable flag, is not read; the object must hold no key other than Unique.
  if (fn->is_object() && fn->size() == 1 && member(*fn, "Unique")) return ListOpKind::Unique;
  return std::nullopt;
}

Result<E> parse_eval(const json& e) {
  // The input expression is parsed before evaluation and variant are checked, so an error in it is
  // reported first.
  if (!e.is_object()) return Error("Eval must be an object");
  const json* expr = member(e, "expr");
  if (expr == nullptr) return Error("Eval missing expr");
  QV_ASSIGN_OR_RETURN(E input, parse_expr(*expr));
  const json* evaluation = member(e, "evaluation");
  if (evaluation == nullptr) return Error("Eval missing evaluation");
  const json* variant = member(e, "variant");
  if (variant == nullptr || !variant->is_string()) return Error("Eval missing variant");
  const auto& v = variant->get_ref<const std::string&>();
  // The lambda moves `input` out. Each branch below uses either it or `input` directly, and only
  // once.
  auto whole_list = [&](ListOpKind kind) {
    std::vector<E> args;
    args.push_back(std::move(input));
    return E::list(ListOp::plain(kind), std::move(args));
  };

  if (v == "List") {
    // Within the List variant, Filter is tried first, then the whole-list shortcuts, and only then
    // a general Eval. The general Eval's arguments are [input, body].
    if (const json* filter = member(*evaluation, "Filter")) return parse_filter_with_list(*filter, std::move(input));
    if (auto kind = whole_list_eval(*evaluation, v)) return whole_list(*kind);
    QV_ASSIGN_OR_RETURN(E body, parse_expr(*evaluation));
    std::vector<E> args;
    args.push_back(std::move(input));
    args.push_back(std::move(body));
    return E::list(ListOp::plain(ListOpKind::Eval), std::move(args));
  }
  if (v == "ListAgg") {
    if (auto kind = whole_list_eval(*evaluation, v)) return whole_list(*kind);
    // All is tried before Any. Each must be an object, and ignore_nulls defaults to true when
    // absent or not a Boolean. Any other aggregation gives the unsupported error.
    const json* f = member(*evaluation, "Function");
    const json* fn = f && f->is_object() ? member(*f, "function") : nullptr;
    if (fn == nullptr) return Error("ListAgg must contain a Function");
    const json* boolean = member(*fn, "Boolean");
    std::optional<ListOp> op;
    if (const json* all = boolean ? member(*boolean, "All") : nullptr; all && all->is_object()) {
      op = ListOp::all(bool_or(member(*all, "ignore_nulls"), true));
    } else if (const json* any = boolean ? member(*boolean, "Any") : nullptr; any && any->is_object()) {
      op = ListOp::any(bool_or(member(*any, "ignore_nulls"), true));
    }
    if (!op) return Error("unsupported ListAgg expression " + compact_json(*evaluation));
    std::vector<E> args;
    args.push_back(std::move(input));
    return E::list(std::move(*op), std::move(args));
  }
  return Error("unsupported Eval variant " + debug_str(v));
}

Result<E> parse_struct_eval(const json& s) {
  // Each evaluation entry must parse to an alias. The alias is split so that names[i] pairs with
  // args[i + 1], because args[0] is the base struct. An empty evaluation array gives just the base
  // with no names.
  if (!s.is_object()) return Error("StructEval must be an object");
  QV_ASSIGN_OR_RETURN(E base, parse_required(s, "expr", "StructEval missing expr"));
  const json* evaluation = member(s, "evaluation");
  if (evaluation == nullptr || !evaluation->is_array()) return Error("StructEval missing evaluation");
  std::vector<std::string> names;
  std::vector<E> args;
  args.push_back(std::move(base));
  for (const auto& field : *evaluation) {
    QV_ASSIGN_OR_RETURN(E e, parse_expr(field));
    if (e.kind() != ExprKind::Alias) return Error("StructEval fields must be aliases");
    // std::get cannot fail here because the kind was checked on the line above.
    auto& alias = std::get<expr_node::Alias<ColumnRef>>(e.node);
    names.push_back(std::move(alias.name));
    E inner = std::move(*alias.expr);
    args.push_back(std::move(inner));
  }
  return E::struct_(StructOp::with_fields(std::move(names)), std::move(args));
}

Result<E> parse_explode(const json& x) {
  if (!x.is_object()) return Error("Explode must be an object");
  // Both flags default to true. Only the keys present as Booleans inside an options object change
  // them.
  bool empty_as_null = true;
  bool keep_nulls = true;
  if (const json* options = member(x, "options"); options && options->is_object()) {
    empty_as_null = bool_or(member(*options, "empty_as_null"), true);
    keep_nulls = bool_or(member(*options, "keep_nulls"), true);
  }
  QV_ASSIGN_OR_RETURN(E input, parse_required(x, "input", "Explode missing input"));
  std::vector<E> args;
  args.push_back(std::move(input));
  return E::list(ListOp::explode(empty_as_null, keep_nulls), std::move(args));
}

}  // namespace

Result<ScalarOp> parse_binary_op(std::string_view name) {
  // The operator name must match one of the table's names exactly, found by a linear search. An
  // unknown name returns an error that includes the quoted name.
  static const std::pair<const char*, ScalarOp> kOps[] = {
      {"And", ScalarOp::And},       {"Or", ScalarOp::Or},         {"Eq", ScalarOp::Eq},
      {"NotEq", ScalarOp::NotEq},   {"Lt", ScalarOp::Lt},         {"LtEq", ScalarOp::LtEq},
      {"Gt", ScalarOp::Gt},         {"GtEq", ScalarOp::GtEq},     {"Plus", ScalarOp::Plus},
      {"Minus", ScalarOp::Minus},   {"Multiply", ScalarOp::Multiply}, {"Divide", ScalarOp::Divide},
      {"Modulus", ScalarOp::Modulus}, {"BitAnd", ScalarOp::BitAnd}, {"BitOr", ScalarOp::BitOr},
      {"BitXor", ScalarOp::BitXor},
  };
  for (const auto& [n, op] : kOps) {
    if (name == n) return op;
  }
  return Error("unsupported binary op " + debug_str(name));
}

Result<E> parse_expr(const json& j) {
  // The string "Element" is accepted before the object check. After it, keys are tried in this
  // fixed order, so an object holding both Column and Literal is read as a column. BinaryExpr,
  // Cast and Alias only match with the expected JSON type; otherwise they fall through to later
  // keys.
  if (j.is_string() && j.get_ref<const std::string&>() == "Element") return E::element();
  if (!j.is_object()) return Error("expected expression object");
  if (const json* v = member(j, "Column")) return parse_column(*v);
  if (const json* v = member(j, "Literal")) return parse_literal(*v);
  if (const json* v = member(j, "BinaryExpr"); v && v->is_object()) return parse_binary(*v);
  if (const json* v = member(j, "Cast"); v && v->is_object()) return parse_cast(*v);
  if (const json* v = member(j, "Alias"); v && v->is_array()) return parse_alias(*v);
  if (const json* v = member(j, "Ternary")) return parse_ternary(*v);
  if (const json* v = member(j, "Qv")) return parse_qv_expr(*v);
  if (const json* v = member(j, "Function")) return parse_function(*v);
  if (const json* v = member(j, "Eval")) return parse_eval(*v);
  if (const json* v = member(j, "StructEval")) return parse_struct_eval(*v);
  if (const json* v = member(j, "Filter")) return parse_filter_with_list(*v, E::element());
  if (const json* v = member(j, "Explode")) return parse_explode(*v);
  // map_elements, map_batches and the like: Polars pickles the Python function into the text,
  // which is no use to show and could not run on the search's threads anyway.
  if (member(j, "AnonymousFunction")) {
    return Error("cannot run Python functions (map_elements, map_batches) inside a kernel; "
                 "write the logic with Polars expressions");
  }
  return Error("unsupported Polars expression JSON: " + compact_json(j));
}

Result<E> parse_polars_json(std::string_view text) {
  // The text is parsed by parse_json_strict before any expression rules apply, so its errors come
  // first.
  QV_ASSIGN_OR_RETURN(json j, parse_json_strict(text));
  return parse_expr(j);
}

Result<Value> ipc_list_literal_to_value(std::span<const std::uint8_t> bytes) {
  // The buffer only borrows `bytes`; everything read from it is converted into Values before
  // this function returns.
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  // The reader wraps the borrowed buffer, so `bytes` must stay alive until the conversion below
  // has finished.
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  // Buffers inside the stream may start at any byte of the expression text: have the reader
  // copy misaligned ones, so that typed reads of the cells stay aligned.
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  // This asks the reader to handle misalignment per data type; the stream's other read options
  // stay at their defaults.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(input, options);
  if (!opened.ok()) return from_arrow(opened.status()).context("invalid Polars Arrow IPC list literal");
  std::shared_ptr<arrow::RecordBatch> batch;
  // Only the first record batch is read, and any later batches in the stream are ignored.
  auto status = (*opened)->ReadNext(&batch);
  if (!status.ok()) return from_arrow(status).context("invalid Polars Arrow IPC list literal batch");
  // A null batch with an OK status means the stream ended before any batch.
  if (batch == nullptr) return Error("Polars Arrow IPC list literal is empty");
  if (batch->num_columns() != 1) {
    return Error("Polars Arrow IPC list literal expected one column, got " +
                 std::to_string(batch->num_columns()) + " columns");
  }
  // The stream is untrusted input: check the buffers before reading cells through them.
  auto valid = batch->column(0)->ValidateFull();
  // A validation failure is reported with the same batch context as a read failure.
  if (!valid.ok()) return from_arrow(valid).context("invalid Polars Arrow IPC list literal batch");
  // The whole single column becomes the items of one list Value, one item per row.
  QV_ASSIGN_OR_RETURN(ValueList items, array_to_values(*batch->column(0)));
  return Value::list(std::move(items));
}

}  // namespace qv
