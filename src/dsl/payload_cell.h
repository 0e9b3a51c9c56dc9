// Payload cells read straight from a column's typed Arrow array, for the evaluator's hot path.
//
// Most per-edge expressions read a number, a boolean or a short string from a payload column and
// compare it with a literal or add it to a state variable. ColumnReader::value and
// ColumnReader::eval_scalar_literal answer through Result<Value> wrappers whose construction and
// destruction cost more than the read itself; reading the typed array in place builds nothing.
// Everything here follows those two functions rule for rule (the evaluator's tests check that the
// answers agree); what would end in an error, and list and struct columns, is left to them.
#pragma once

#include <arrow/array.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dsl/arrow_value.h"
#include "dsl/expr.h"
#include "dsl/ops/scalar.h"
#include "dsl/value.h"

namespace qv {

template <class Array>
const Array& typed_array(const ColumnReader& reader) {
  return static_cast<const Array&>(*reader.array());
}

// Boolean and the numeric readers: cells that become Null, Bool, I64, U64 or F64.
inline bool is_scalar_reader(const ColumnReader& reader) {
  return reader.kind() == ReaderKind::Boolean || reader.is_numeric();
}

// A non-null cell of a numeric reader as a double (integers to the nearest double).
inline double cell_number(const ColumnReader& reader, std::int64_t row) {
  switch (reader.kind()) {
    case ReaderKind::Int8: return typed_array<arrow::Int8Array>(reader).Value(row);
    case ReaderKind::Int16: return typed_array<arrow::Int16Array>(reader).Value(row);
    case ReaderKind::Int32: return typed_array<arrow::Int32Array>(reader).Value(row);
    case ReaderKind::Int64: return static_cast<double>(typed_array<arrow::Int64Array>(reader).Value(row));
    case ReaderKind::UInt8: return typed_array<arrow::UInt8Array>(reader).Value(row);
    case ReaderKind::UInt16: return typed_array<arrow::UInt16Array>(reader).Value(row);
    case ReaderKind::UInt32: return typed_array<arrow::UInt32Array>(reader).Value(row);
    case ReaderKind::UInt64: return static_cast<double>(typed_array<arrow::UInt64Array>(reader).Value(row));
    case ReaderKind::Float32: return typed_array<arrow::FloatArray>(reader).Value(row);
    default: return typed_array<arrow::DoubleArray>(reader).Value(row);
  }
}

// A non-null cell of a scalar reader as its Value: Bool, I64 (sign-extended), U64
// (zero-extended) or F64 (Float32 widened exactly).
inline Value scalar_cell(const ColumnReader& reader, std::int64_t row) {
  switch (reader.kind()) {
    case ReaderKind::Boolean: return Value::boolean(typed_array<arrow::BooleanArray>(reader).Value(row));
    case ReaderKind::Int8: return Value::i64(typed_array<arrow::Int8Array>(reader).Value(row));
    case ReaderKind::Int16: return Value::i64(typed_array<arrow::Int16Array>(reader).Value(row));
    case ReaderKind::Int32: return Value::i64(typed_array<arrow::Int32Array>(reader).Value(row));
    case ReaderKind::Int64: return Value::i64(typed_array<arrow::Int64Array>(reader).Value(row));
    case ReaderKind::UInt8: return Value::u64(typed_array<arrow::UInt8Array>(reader).Value(row));
    case ReaderKind::UInt16: return Value::u64(typed_array<arrow::UInt16Array>(reader).Value(row));
    case ReaderKind::UInt32: return Value::u64(typed_array<arrow::UInt32Array>(reader).Value(row));
    case ReaderKind::UInt64: return Value::u64(typed_array<arrow::UInt64Array>(reader).Value(row));
    case ReaderKind::Float32: return Value::f64(typed_array<arrow::FloatArray>(reader).Value(row));
    default: return Value::f64(typed_array<arrow::DoubleArray>(reader).Value(row));
  }
}

// A non-null cell of an integer reader (Int8 to UInt64) widened exactly; nullopt for the other
// readers.
inline std::optional<Int128> cell_integer(const ColumnReader& reader, std::int64_t row) {
  switch (reader.kind()) {
    case ReaderKind::Int8: return Int128{typed_array<arrow::Int8Array>(reader).Value(row)};
    case ReaderKind::Int16: return Int128{typed_array<arrow::Int16Array>(reader).Value(row)};
    case ReaderKind::Int32: return Int128{typed_array<arrow::Int32Array>(reader).Value(row)};
    case ReaderKind::Int64: return Int128{typed_array<arrow::Int64Array>(reader).Value(row)};
    case ReaderKind::UInt8: return Int128{typed_array<arrow::UInt8Array>(reader).Value(row)};
    case ReaderKind::UInt16: return Int128{typed_array<arrow::UInt16Array>(reader).Value(row)};
    case ReaderKind::UInt32: return Int128{typed_array<arrow::UInt32Array>(reader).Value(row)};
    case ReaderKind::UInt64: return Int128{typed_array<arrow::UInt64Array>(reader).Value(row)};
    default: return std::nullopt;
  }
}

// A non-null cell of a string reader, borrowed from the array.
inline std::string_view cell_string(const ColumnReader& reader, std::int64_t row) {
  switch (reader.kind()) {
    case ReaderKind::Utf8: return typed_array<arrow::StringArray>(reader).GetView(row);
    case ReaderKind::LargeUtf8: return typed_array<arrow::LargeStringArray>(reader).GetView(row);
    default: return typed_array<arrow::StringViewArray>(reader).GetView(row);
  }
}

// The cell at `row` compared with `literal` under `op` (the literal on the left when `swapped`).
// Unhandled for list and struct columns and for the orderings that fail ("cannot compare values":
// NaN, or kinds that do not compare).
inline Truth compare_cell(const ColumnReader& reader, std::int64_t row, ScalarOp op, const Value& literal,
                          bool swapped) {
  const ReaderKind kind = reader.kind();
  if (kind == ReaderKind::List || kind == ReaderKind::LargeList || kind == ReaderKind::Struct) {
    return Truth::Unhandled;
  }
  const bool equality = op == ScalarOp::Eq || op == ScalarOp::NotEq;
  const bool cell_null = reader.is_null(row);
  if (cell_null || literal.is_null()) {
    if (!equality) return Truth::Null;
    return to_truth((cell_null && literal.is_null()) == (op == ScalarOp::Eq));
  }
  std::strong_ordering ord = std::strong_ordering::equal;  // cell against literal
  if (reader.is_numeric() && literal.is_number()) {
    const double x = cell_number(reader, row);
    const double y = *as_double(literal);
    if (equality) return to_truth((x == y) == (op == ScalarOp::Eq));  // IEEE: NaN equals nothing
    if (std::isnan(x) || std::isnan(y)) return Truth::Unhandled;
    ord = x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
  } else if (kind == ReaderKind::Boolean && literal.kind() == ValueKind::Bool) {
    ord = typed_array<arrow::BooleanArray>(reader).Value(row) <=> literal.bool_value();
  } else if ((kind == ReaderKind::Utf8 || kind == ReaderKind::LargeUtf8 || kind == ReaderKind::Utf8View) &&
             literal.kind() == ValueKind::Str) {
    ord = cell_string(reader, row) <=> literal.str_value();  // byte-wise, a proper prefix first
  } else {
    // Kinds that never compare: unequal, and no ordering.
    return equality ? to_truth(op == ScalarOp::NotEq) : Truth::Unhandled;
  }
  if (swapped) ord = 0 <=> ord;
  return ordering_truth(op, ord);
}

}  // namespace qv
