// The dynamic values of the expression language and the slots of a kernel's state vector.
//
// `Value` is a tagged union of the kinds Null, Bool, I64, U64, F64, Str, List and Struct (in
// an order that is part of the contract). Strings are immutable and shared through an atomic
// reference count, so copying a value read from a string column or a literal never copies text;
// lists and structs are owned trees and copy element by element.
//
// `StateValue` is one slot of a state vector. The engine copies the whole vector for every
// accepted edge, so lists and structs sit behind one shared, immutable cell there: copying a slot
// costs at most one count increment.
#pragma once

#include <cassert>
#include <compare>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  Value() noexcept {}  // Null

  static Value null() { return Value(); }
  static Value boolean(bool b) {
    Value v(ValueKind::Bool);
    v.u_ = b ? 1 : 0;  // all eight bytes: copies read the payload as one word
    return v;
  }
  static Value i64(std::int64_t x) {
    Value v(ValueKind::I64);
    v.i_ = x;
    return v;
  }
  static Value u64(std::uint64_t x) {
    Value v(ValueKind::U64);
    v.u_ = x;
    return v;
  }
  static Value f64(double x) {
    Value v(ValueKind::F64);
    v.f_ = x;
    return v;
  }
  // A new shared string holding a copy of `text`.
  static Value str(std::string_view text) { return str(std::make_shared<const std::string>(text)); }
  static Value str(std::string&& text) { return str(std::make_shared<const std::string>(std::move(text))); }
  static Value str(const char* text) { return str(std::string_view(text)); }
  // Shares an existing string (no copy of the bytes). `text` must not be null.
  static Value str(SharedStr text) {
    Value v(ValueKind::Str);
    new (&v.s_) SharedStr(std::move(text));
    return v;
  }
  static Value list(ValueList items) {
    Value v(ValueKind::List);
    new (&v.l_) ValueList(std::move(items));
    return v;
  }
  static Value struct_(StructFields fields) {
    Value v(ValueKind::Struct);
    new (&v.st_) StructFields(std::move(fields));
    return v;
  }

  // Copies share strings and copy lists and structs deeply; moves leave a valid value of the same
  // kind behind. The scalar kinds take an inline path without any dispatch.
  Value(const Value& other) : kind_(other.kind_) {
    if (is_inline(kind_)) {
      u_ = other.u_;
    } else {
      copy_heavy(other);
    }
  }
  Value(Value&& other) noexcept : kind_(other.kind_) {
    if (is_inline(kind_)) {
      u_ = other.u_;
    } else {
      move_heavy(std::move(other));
    }
  }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      reset();
      kind_ = other.kind_;
      if (is_inline(kind_)) {
        u_ = other.u_;
      } else {
        move_heavy(std::move(other));
      }
    }
    return *this;
  }
  ~Value() { reset(); }

  ValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == ValueKind::Null; }
  // I64, U64 or F64.
  bool is_number() const {
    return kind_ == ValueKind::I64 || kind_ == ValueKind::U64 || kind_ == ValueKind::F64;
  }

  // Payload accessors; the kind must match (checked in debug builds).
  bool bool_value() const { return (check(ValueKind::Bool), u_ != 0); }
  std::int64_t i64_value() const { return (check(ValueKind::I64), i_); }
  std::uint64_t u64_value() const { return (check(ValueKind::U64), u_); }
  double f64_value() const { return (check(ValueKind::F64), f_); }
  std::string_view str_value() const { return (check(ValueKind::Str), *s_); }
  const SharedStr& shared_str() const { return (check(ValueKind::Str), s_); }
  const ValueList& list_items() const { return (check(ValueKind::List), l_); }
  ValueList& list_items() { return (check(ValueKind::List), l_); }
  const StructFields& struct_fields() const { return (check(ValueKind::Struct), st_); }
  StructFields& struct_fields() { return (check(ValueKind::Struct), st_); }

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
  // A hand-written tagged union rather than std::variant: values are created, moved and dropped
  // for every evaluated node, and std::variant's out-of-line visitation made those moves the
  // largest cost of a comparison.
  explicit Value(ValueKind kind) : kind_(kind) {}
  static bool is_inline(ValueKind kind) { return kind <= ValueKind::F64; }
  void check([[maybe_unused]] ValueKind kind) const { assert(kind_ == kind); }
  void reset() noexcept {
    if (!is_inline(kind_)) destroy_heavy();
    kind_ = ValueKind::Null;
  }
  void copy_heavy(const Value& other);
  void move_heavy(Value&& other) noexcept;
  void destroy_heavy() noexcept;

  ValueKind kind_ = ValueKind::Null;
  union {  // Bool is kept in u_
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double f_;
    SharedStr s_;
    ValueList l_;
    StructFields st_;
  };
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
  // Replaces the content by `value` (same rule as the constructor); a scalar replacing a scalar
  // is a plain store.
  void assign(Value&& value) {
    if (shared_ == nullptr && value.kind() != ValueKind::List && value.kind() != ValueKind::Struct) {
      direct_ = std::move(value);
    } else {
      *this = StateValue(std::move(value));
    }
  }

  // A Value copy of the content (a shared list or struct is copied out deeply).
  Value to_value() const;
  // The content without copying.
  const Value& get() const { return shared_ ? *shared_ : direct_; }
  // Whether the content sits in a shared cell (List and Struct).
  bool is_shared() const { return shared_ != nullptr; }

 private:
  Value direct_;                         // Null..Str; Null while shared_ is set
  std::shared_ptr<const Value> shared_;  // List and Struct
};

// The deepest nesting of lists and structs a value may reach: a scalar is not nested, a list of
// scalars is nested one level, a list of such lists two. Every walk over a value (copying,
// comparing, dropping, printing, conversion to JSON and to Python) recurses once per level, and
// searches run them on worker threads, whose stacks are smaller than the main thread's (4 MB
// for the pool's threads); one thousand levels keep the deepest walk far below that. Values
// from users are refused beyond it where they enter: Python values, kernel parameters, and the
// state an expression computes for an edge. Expression texts are limited more tightly by the
// JSON reader (dsl/json_reader.h), so what an expression builds from a state stays within a few
// hundred levels above it.
inline constexpr int kMaxNesting = 1000;

// Whether `value` nests lists and structs more than `levels` deep. Looks at most `levels + 1`
// levels down, so it is safe on a value of any depth.
bool nested_deeper_than(const Value& value, int levels);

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
