// Turning a native kernel's state record into the (name, Value) pairs every result carries.
//
// A state type describes itself, field by field, to an `Encoder`: it has a member
//
//   Status describe(Encoder& encoder) const {
//     return encoder.record([&](Object& object) -> Status { return object.field("spent", spent); });
//   }
//
// The encoder turns each field value into a `Value` and collects the fields in an `Object`, whose
// fields are ordered by the names' bytes (a second write of one name replaces the first), so the
// encoded form does not depend on the order the state happened to write its fields in.
//
// Field values map onto the Value kinds: bool -> Bool, unsigned integers -> U64, signed integers
// -> I64, floating point -> F64, text -> Str, std::optional (empty) and std::nullopt -> Null,
// sequences -> List, nested describable records -> Struct, and a Value stays itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "dsl/named_state.h"
#include "dsl/value.h"

namespace qv {

class Encoder;

template <class T>
concept Describable = requires(const T& value, Encoder& encoder) {
  { value.describe(encoder) } -> std::same_as<Status>;
};

// The Value of one field value (see the kinds above).
template <class T>
Result<Value> encode_value(const T& value);

// A record under construction.
class Object {
 public:
  Object() = default;
  // One variant of a tagged choice: it finishes as a struct with the single field `name`
  // holding the record's fields.
  static Object variant(std::string name) {
    Object object;
    object.variant_ = std::move(name);
    return object;
  }

  // Writes a field; writing a name again replaces the earlier value.
  template <class T>
  Status field(std::string_view name, const T& value) {
    QV_ASSIGN_OR_RETURN(Value encoded, encode_value(value));
    fields_.insert_or_assign(std::string(name), std::move(encoded));
    return ok_status();
  }

  // Map form: an entry handed over as a key, then its value.
  Status key(std::string key);
  template <class T>
  Status value(const T& value) {
    if (!pending_key_) return Error("map value written without a key");
    QV_ASSIGN_OR_RETURN(Value encoded, encode_value(value));
    fields_.insert_or_assign(std::move(*pending_key_), std::move(encoded));
    pending_key_.reset();
    return ok_status();
  }

  // Struct of the fields in ascending byte order of their names, or, for a variant,
  // Struct [(variant name, Struct of the fields)]. A pending key without value is dropped.
  Value finish() &&;

 private:
  std::optional<std::string> pending_key_;
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::map<std::string, Value> fields_;
  std::optional<std::string> variant_;
};

// The serialisation target: receives exactly one value (a scalar, a record or a variant record).
class Encoder {
 public:
  Status null() { return put(Value::null()); }
  Status boolean(bool v) { return put(Value::boolean(v)); }
  Status u64(std::uint64_t v) { return put(Value::u64(v)); }
  Status i64(std::int64_t v) { return put(Value::i64(v)); }
  Status f64(double v) { return put(Value::f64(v)); }
  Status str(std::string_view v) { return put(Value::str(v)); }
  // Any encodable value.
  template <class T>
  Status value(const T& value) {
    QV_ASSIGN_OR_RETURN(Value encoded, encode_value(value));
    return put(std::move(encoded));
  }

  // A record: `fill(Object&) -> Status` writes its fields.
  template <class F>
  Status record(F&& fill) {
    Object object;
    QV_TRY(fill(object));
    return put(std::move(object).finish());
  }
  // One variant `name` of a tagged choice, with the fields `fill` writes.
  template <class F>
  Status variant(std::string_view name, F&& fill) {
    Object object = Object::variant(std::string(name));
    QV_TRY(fill(object));
    return put(std::move(object).finish());
  }

  // The value described; "state described no value" when nothing was written.
  Result<Value> finish() &&;

 private:
  // "state described more than one value" for a second value.
  Status put(Value value);

  std::optional<Value> value_;
};

// The fields of an encoded state: its Struct pairs, or "kernel state must serialize as an object".
Result<NamedState> named_fields(Value encoded);

// A state as (name, Value) pairs, ascending by name.
template <Describable S>
Result<NamedState> encode(const S& state) {
  Encoder encoder;
  QV_TRY(state.describe(encoder));
  QV_ASSIGN_OR_RETURN(Value encoded, std::move(encoder).finish());
  return named_fields(std::move(encoded));
}

namespace detail {
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
}  // namespace detail

template <class T>
Result<Value> encode_value(const T& value) {
  if constexpr (std::same_as<T, Value>) {
    return value;
  } else if constexpr (std::same_as<T, bool>) {
    return Value::boolean(value);
  } else if constexpr (std::same_as<T, std::nullopt_t> || std::same_as<T, std::monostate>) {
    return Value::null();
  } else if constexpr (std::unsigned_integral<T>) {
    return Value::u64(value);
  } else if constexpr (std::signed_integral<T>) {
    return Value::i64(value);
  } else if constexpr (std::floating_point<T>) {
    return Value::f64(static_cast<double>(value));
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return Value::str(std::string_view(value));
  } else if constexpr (detail::is_optional_v<T>) {
    if (!value) return Value::null();
    return encode_value(*value);
  } else if constexpr (Describable<T>) {
    Encoder encoder;
    QV_TRY(value.describe(encoder));
    return std::move(encoder).finish();
  } else if constexpr (std::ranges::input_range<const T>) {
    ValueList items;
    if constexpr (std::ranges::sized_range<const T>) items.reserve(std::ranges::size(value));
    for (const auto& item : value) {
      QV_ASSIGN_OR_RETURN(Value encoded, encode_value(item));
      items.push_back(std::move(encoded));
    }
    return Value::list(std::move(items));
  } else {
    static_assert(!sizeof(T), "no Value encoding for this field type");
  }
}

}  // namespace qv
