// The dynamic values of the expression language and the slots of a kernel's state vector.
//
// `Value` is a tagged union of eight kinds (Null, Bool, I64, U64, F64, Str, List, Struct; the
// order is part of the contract). Strings are immutable and shared through an atomic reference
// count, so copying a value read from a string column or a literal never copies text; lists and
// structs are owned trees and copy element by element.
//
// `StateValue` is one slot of a state vector. The engine copies the whole vector for every
// accepted edge, so lists and structs sit behind one shared, immutable cell there: copying a slot
// costs at most one count increment.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qv {

enum class ValueKind : std::uint8_t { Null, Bool, I64, U64, F64, Str, List, Struct };

// "Null", "Bool", ..., "Struct": the kind names printed in messages.
std::string_view kind_name(ValueKind kind);

class Value;
using SharedStr = std::shared_ptr<const std::string>;
using ValueList = std::vector<Value>;
// Fields in the order they were produced; nothing prevents two fields with one name.
using StructField = std::pair<std::string, Value>;
using StructFields = std::vector<StructField>;

class Value {
 public:
  Value() = default;  // Null

  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Payload(std::in_place_index<1>, b)); }
  static Value i64(std::int64_t v) { return Value(Payload(std::in_place_index<2>, v)); }
  static Value u64(std::uint64_t v) { return Value(Payload(std::in_place_index<3>, v)); }
  static Value f64(double v) { return Value(Payload(std::in_place_index<4>, v)); }
  // A new shared string holding a copy of `text`.
  static Value str(std::string_view text) {
    return Value(Payload(std::in_place_index<5>, std::make_shared<const std::string>(text)));
  }
  static Value str(std::string&& text) {
    return Value(Payload(std::in_place_index<5>, std::make_shared<const std::string>(std::move(text))));
  }
  static Value str(const char* text) { return str(std::string_view(text)); }
  // Shares an existing string (no copy of the bytes). `text` must not be null.
  static Value str(SharedStr text) { return Value(Payload(std::in_place_index<5>, std::move(text))); }
  static Value list(ValueList items) { return Value(Payload(std::in_place_index<6>, std::move(items))); }
  static Value struct_(StructFields fields) {
    return Value(Payload(std::in_place_index<7>, std::move(fields)));
  }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return kind() == ValueKind::Null; }
  // I64, U64 or F64.
  bool is_number() const {
    auto k = kind();
    return k == ValueKind::I64 || k == ValueKind::U64 || k == ValueKind::F64;
  }

  // Payload accessors; the kind must match (checked by std::get).
  bool bool_value() const { return std::get<1>(v_); }
  std::int64_t i64_value() const { return std::get<2>(v_); }
  std::uint64_t u64_value() const { return std::get<3>(v_); }
  double f64_value() const { return std::get<4>(v_); }
  std::string_view str_value() const { return *std::get<5>(v_); }
  const SharedStr& shared_str() const { return std::get<5>(v_); }
  const ValueList& list_items() const { return std::get<6>(v_); }
  ValueList& list_items() { return std::get<6>(v_); }
  const StructFields& struct_fields() const { return std::get<7>(v_); }
  StructFields& struct_fields() { return std::get<7>(v_); }

  // Null is false, Bool(b) is b; anything else fails with
  // "expected boolean expression, got <debug form>".
  Result<bool> truthy() const;
  // Null gives no list (a null list), List gives its items; anything else fails with
  // "expected list, got <debug form>".
  Result<std::optional<std::span<const Value>>> as_list() const;
  // Bool with Bool, Str with Str (byte-wise), any two numbers (both as doubles; NaN fails).
  // Every other pair, Null with Null included, fails with "cannot compare values".
  Result<std::strong_ordering> compare(const Value& other) const;
  // Never fails: Null == Null; numbers compare as doubles (NaN equals nothing); lists in
  // order; structs by field name regardless of order.
  bool eq_value(const Value& other) const;
  // JSON form: object keys sorted byte-wise (a later duplicate field wins), NaN and the
  // infinities as null.
  nlohmann::json to_value() const;

  // The text shown in messages: Null, Bool(true), I64(-3), U64(7), F64(1.0), Str("a"),
  // List([I64(1), Str("a")]), Struct([("a", I64(1))]).
  std::string debug() const;
  void append_debug(std::string& out) const;

 private:
  using Payload = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, SharedStr,
                               ValueList, StructFields>;
  explicit Value(Payload v) : v_(std::move(v)) {}
  Payload v_;
};

// gtest and friends print values in their debug form.
void PrintTo(const Value& value, std::ostream* os);

// One slot of a state vector: Null, Bool, numbers and Str are held directly; List and Struct
// behind a shared immutable cell, so copying a slot never copies a tree. The form is chosen by
// the kind alone, whenever a Value becomes a StateValue.
class StateValue {
 public:
  StateValue() = default;  // Null
  explicit StateValue(Value value);

  // A Value copy of the content (a shared list or struct is copied out deeply).
  Value to_value() const;
  // The content without copying.
  const Value& get() const { return v_.index() == 0 ? std::get<0>(v_) : *std::get<1>(v_); }
  // Whether the content sits in a shared cell (List and Struct).
  bool is_shared() const { return v_.index() == 1; }

 private:
  std::variant<Value, std::shared_ptr<const Value>> v_;
};

// Double formatting shared by the messages of the expression language.
//
// Debug form (F64(...) and messages): shortest text that reads back to the same double; plain
// notation with a fractional part for 1e-4 <= |x| < 1e16 and zero (1.0, 0.5, -0.0), exponent
// notation otherwise (1e16, 1.5e-7); NaN, inf, -inf.
void append_f64_debug(std::string& out, double x);
// Plain form (casts to text, numbers in messages): shortest round-trip digits in positional
// notation, never an exponent, no fractional part when integral (1.5, 1, -0, 1e20 as 1 and
// twenty zeros); NaN, inf, -inf.
std::string f64_plain(double x);

// Compact JSON text (no blanks, object keys in byte-wise order). Never throws: bytes that are not
// UTF-8 are written as U+FFFD.
std::string compact_json(const nlohmann::json& json);

}  // namespace qv
