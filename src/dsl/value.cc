/*
 * Implements Value and StateValue: kind names, truth and list tests, ordering, deep equality, the
 * JSON and debug forms, and the copy, move and destroy of the union's non-scalar members by kind.
 * It also holds the double formatting used in messages. compare and eq_value treat any two numbers
 * as doubles, so I64, U64 and F64 mix; struct equality matches fields by name through
 * struct_fields_equal. Failures come back as Result errors that carry the value's debug form.
 */
#include "dsl/value.h"

#include <absl/container/flat_hash_map.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <ostream>

#include "base/debug_str.h"

namespace qv {

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "Null";
    case ValueKind::Bool: return "Bool";
    case ValueKind::I64: return "I64";
    case ValueKind::U64: return "U64";
    case ValueKind::F64: return "F64";
    case ValueKind::Str: return "Str";
    case ValueKind::List: return "List";
    case ValueKind::Struct: return "Struct";
  }
  // Reached only by a ValueKind outside the enumerators.
  return "?";
}

namespace {

// An I64, U64 or F64 as the nearest double (callers check is_number first).
double as_double(const Value& v) {
  // U64 and I64 beyond 2^53 round to the nearest double, so two distinct large integers can
  // compare equal.
  switch (v.kind()) {
    case ValueKind::I64: return static_cast<double>(v.i64_value());
    case ValueKind::U64: return static_cast<double>(v.u64_value());
    default: return v.f64_value();
  }
}

// Struct equality: every left field has an equal right field of the same name (the first right
// field of that name). Field counts were already checked equal.
constexpr std::size_t kStructHashThreshold = 8;

// Below eight right fields, a linear scan per left field costs less than building a hash index.
bool struct_fields_equal(const StructFields& left, const StructFields& right) {
  if (right.size() < kStructHashThreshold) {
    for (const auto& [name, value] : left) {
      const Value* match = nullptr;
      for (const auto& [rname, rvalue] : right) {
        if (rname == name) {
          match = &rvalue;
          break;
        }
      }
      if (match == nullptr || !value.eq_value(*match)) return false;
    }
    return true;
  }
  // Wide structs: index the right side once so the comparison is not quadratic.
  absl::flat_hash_map<std::string_view, const Value*> index;
  index.reserve(right.size());
  // try_emplace keeps the first entry of a name, matching the linear scan's first match.
  for (const auto& [rname, rvalue] : right) index.try_emplace(rname, &rvalue);  // first wins
  for (const auto& [name, value] : left) {
    auto it = index.find(name);
    if (it == index.end() || !value.eq_value(*it->second)) return false;
  }
  return true;
}

}  // namespace

Result<bool> Value::truthy() const {
  switch (kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Bool: return bool_value();
    default: return Error("expected boolean expression, got " + debug());
  }
}

Result<std::optional<std::span<const Value>>> Value::as_list() const {
  switch (kind()) {
    case ValueKind::Null: return std::optional<std::span<const Value>>();
    case ValueKind::List: return std::optional<std::span<const Value>>(std::span<const Value>(list_items()));
    default: return Error("expected list, got " + debug());
  }
}

Result<std::strong_ordering> Value::compare(const Value& other) const {
  const ValueKind a = kind();
  const ValueKind b = other.kind();
  // false orders before true.
  if (a == ValueKind::Bool && b == ValueKind::Bool) return bool_value() <=> other.bool_value();
  if (a == ValueKind::Str && b == ValueKind::Str) {
    // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
    int c = str_value().compare(other.str_value());
    return c < 0 ? std::strong_ordering::less
                 : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  if (is_number() && other.is_number()) {
    double x = as_double(*this);
    double y = as_double(other);
    // Any NaN makes the pair unordered, so it is an error, not a silent equal.
    if (std::isnan(x) || std::isnan(y)) return Error("cannot compare values");
    return x < y ? std::strong_ordering::less
                 : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  return Error("cannot compare values");
}

bool Value::eq_value(const Value& other) const {
  const ValueKind a = kind();
  const ValueKind b = other.kind();
  // Numbers are checked before the kind test, so I64(1) equals F64(1.0) and U64(1). NaN equals
  // nothing because double == is false for it.
  if (is_number() && other.is_number()) return as_double(*this) == as_double(other);
  if (a != b) return false;
  switch (a) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return bool_value() == other.bool_value();
    case ValueKind::Str:
      // Pointer equality is a shortcut for copies of one shared string; otherwise the bytes are
      // compared.
      return shared_str() == other.shared_str() || str_value() == other.str_value();
    case ValueKind::List: {
      const auto& x = list_items();
      const auto& y = other.list_items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!x[i].eq_value(y[i])) return false;
      }
      return true;
    }
    case ValueKind::Struct: {
      const auto& x = struct_fields();
      const auto& y = other.struct_fields();
      // The size check lets struct_fields_equal look only from left to right: equal counts plus a
      // match for every left field.
      return x.size() == y.size() && struct_fields_equal(x, y);
    }
    default: return false;  // numbers handled above
  }
}

nlohmann::json Value::to_value() const {
  switch (kind()) {
    case ValueKind::Null: return nullptr;
    case ValueKind::Bool: return bool_value();
    case ValueKind::I64: return i64_value();
    case ValueKind::U64: return u64_value();
    case ValueKind::F64: {
      double x = f64_value();
      // JSON has no NaN or infinity, so they become null.
      if (!std::isfinite(x)) return nullptr;
      return x;
    }
    case ValueKind::Str: return std::string(str_value());
    case ValueKind::List: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : list_items()) out.push_back(item.to_value());
      return out;
    }
    case ValueKind::Struct: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning by key overwrites a duplicate name, and nlohmann's default object keeps keys
      // sorted.
      for (const auto& [name, value] : struct_fields()) out[name] = value.to_value();  // later wins
      return out;
    }
  }
  return nullptr;
}

void Value::append_debug(std::string& out) const {
  switch (kind()) {
    case ValueKind::Null: out += "Null"; return;
    case ValueKind::Bool: out += bool_value() ? "Bool(true)" : "Bool(false)"; return;
    case ValueKind::I64: out += "I64(" + std::to_string(i64_value()) + ")"; return;
    case ValueKind::U64: out += "U64(" + std::to_string(u64_value()) + ")"; return;
    case ValueKind::F64:
      out += "F64(";
      append_f64_debug(out, f64_value());
      out += ")";
      return;
    case ValueKind::Str:
      out += "Str(";
      append_debug_str(out, str_value());
      out += ")";
      return;
    case ValueKind::List: {
      out += "List([";
      bool first = true;
      for (const auto& item : list_items()) {
        if (!first) out += ", ";
        first = false;
        item.append_debug(out);
      }
      out += "])";
      return;
    }
    case ValueKind::Struct: {
      out += "Struct([";
      bool first = true;
      for (const auto& [name, value] : struct_fields()) {
        if (!first) out += ", ";
        first = false;
        out += "(";
        append_debug_str(out, name);
        out += ", ";
        value.append_debug(out);
        out += ")";
      }
      out += "])";
      return;
    }
  }
}

std::string Value::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

// Runs from the copy constructor after kind_ is set, while the union member is still
// unconstructed, so non-scalars are built in place with placement new.
void Value::copy_heavy(const Value& other) {
  switch (kind_) {
    case ValueKind::Str: new (&s_) SharedStr(other.s_); break;
    case ValueKind::List: new (&l_) ValueList(other.l_); break;
    case ValueKind::Struct: new (&st_) StructFields(other.st_); break;
    default: u_ = other.u_; break;
  }
}

// Like copy_heavy but moves the string pointer, list or fields out of other.
void Value::move_heavy(Value&& other) noexcept {
  switch (kind_) {
    case ValueKind::Str: new (&s_) SharedStr(std::move(other.s_)); break;
    case ValueKind::List: new (&l_) ValueList(std::move(other.l_)); break;
    case ValueKind::Struct: new (&st_) StructFields(std::move(other.st_)); break;
    default: u_ = other.u_; break;
  }
}

// Only the non-scalar kinds have a destructor to run. reset calls this before it sets kind_ back
// to Null.
void Value::destroy_heavy() noexcept {
  switch (kind_) {
    case ValueKind::Str: s_.~SharedStr(); break;
    case ValueKind::List: l_.~ValueList(); break;
    case ValueKind::Struct: st_.~StructFields(); break;
    default: break;
  }
}

void PrintTo(const Value& value, std::ostream* os) { *os << value.debug(); }

// List and Struct go into a shared immutable cell, so later copies of the slot only bump a count.
// Other kinds stay in direct_, which keeps Null while shared_ is set.
StateValue::StateValue(Value value) {
  if (value.kind() == ValueKind::List || value.kind() == ValueKind::Struct) {
    shared_ = std::make_shared<const Value>(std::move(value));
  } else {
    direct_ = std::move(value);
  }
}

Value StateValue::to_value() const { return get(); }

// With levels 1, a list of scalars recurses into each item with levels 0, and scalars return
// false, so the result is false. A list of lists reaches an inner list at levels 0 and returns
// true. Recursion stops once levels reaches 0, which bounds the depth.
bool nested_deeper_than(const Value& value, int levels) {
  switch (value.kind()) {
    case ValueKind::List:
      if (levels <= 0) return true;
      for (const Value& item : value.list_items()) {
        if (nested_deeper_than(item, levels - 1)) return true;
      }
      return false;
    case ValueKind::Struct:
      if (levels <= 0) return true;
      for (const auto& field : value.struct_fields()) {
        if (nested_deeper_than(field.second, levels - 1)) return true;
      }
      return false;
    default: return false;
  }
}

namespace {

bool append_non_finite(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_f64_debug(std::string& out, double x) {
  if (append_non_finite(out, x)) return;
  char buf[64];
  double mag = std::fabs(x);
  // Zero and 1e-4 <= |x| < 1e16 take fixed notation: 0.5 prints as 0.5, while 3.0 prints as 3 and
  // gets ".0" added.
  if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed);
    std::string_view text(buf, r.ptr - buf);
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Shortest digits in scientific form ("1.5e-07"), rewritten without the exponent's sign for
  // positive exponents and without its leading zeros ("1.5e-7", "1e16").
  auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);
  auto e = text.find('e');
  out += text.substr(0, e);
  out += 'e';
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    if (exp[0] == '-') out += '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += exp;
}

std::string f64_plain(double x) {
  std::string out;
  if (append_non_finite(out, x)) return out;
  // Fixed notation gives no exponent, so tiny values write every leading zero.
  char buf[400];  // the longest fixed form of a double (denormals) has some 330 characters
  auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed);
  out.assign(buf, r.ptr - buf);
  return out;
}

std::string compact_json(const nlohmann::json& json) {
  // An indent of -1 gives the compact form, and the replace handler writes invalid UTF-8 as U+FFFD
  // instead of throwing.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv
