// Scalar operators over evaluated arguments: boolean logic, comparisons, arithmetic, bitwise
// operators, MaskIfAny, negation, null tests and the casts.
//
// Integer arithmetic is exact: both operands widen to 128 bits, the operation wraps in 128-bit
// two's complement, and the result is U64 when it is zero or positive and I64 when negative,
// holding the low 64 bits either way. Any F64 operand turns the operation into double arithmetic.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "dsl/eval.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace qv {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// Applies `op` to `args` (argument order). A missing argument fails with
// "missing scalar op argument <index>", tested as each argument is first needed; extra arguments
// are ignored.
Result<Value> eval_scalar_op(ScalarOp op, Args args);

// I64 and U64 to the nearest double, F64 as is; nullopt for anything else.
inline std::optional<double> as_double(const Value& v) {
  switch (v.kind()) {
    case ValueKind::I64: return static_cast<double>(v.i64_value());
    case ValueKind::U64: return static_cast<double>(v.u64_value());
    case ValueKind::F64: return v.f64_value();
    default: return std::nullopt;
  }
}
// I64 or U64 widened exactly; nullopt for anything else.
inline std::optional<Int128> as_int128(const Value& v) {
  switch (v.kind()) {
    case ValueKind::I64: return Int128{v.i64_value()};
    case ValueKind::U64: return Int128{v.u64_value()};
    default: return std::nullopt;
  }
}
// The same, failing with "expected number" and "expected integer".
Result<double> number(const Value& v);
Result<Int128> integer(const Value& v);
// U64, or an I64 that is not negative.
std::optional<std::uint64_t> unsigned_integer(const Value& v);

// The outcome of a comparison decided on a fast path: false, true, Null, or Unhandled, which
// leaves the decision, errors included, to the general evaluator.
enum class Truth : std::uint8_t { False, True, Null, Unhandled };

// A comparison (Eq to GtEq) decided without building a Value: numbers, booleans, strings and
// Null, exactly as the general rules decide them; Unhandled for the rest (see eval_scalar_op).
Truth compare_scalars(ScalarOp op, const Value& a, const Value& b);

inline Truth to_truth(bool b) { return b ? Truth::True : Truth::False; }
// A comparison operator (Eq to GtEq) applied to an ordering.
inline Truth ordering_truth(ScalarOp op, std::strong_ordering ord) {
  switch (op) {
    case ScalarOp::Eq: return to_truth(ord == 0);
    case ScalarOp::NotEq: return to_truth(ord != 0);
    case ScalarOp::Lt: return to_truth(ord < 0);
    case ScalarOp::LtEq: return to_truth(ord <= 0);
    case ScalarOp::Gt: return to_truth(ord > 0);
    default: return to_truth(ord >= 0);
  }
}

// Plus, Minus or Multiply of two values (see above); Null on either side gives Null.
Result<Value> numeric_binary(ScalarOp op, const Value& a, const Value& b);
// Abs or Negate of one value: Null gives Null; an F64 gives the F64 magnitude or negation (NaN
// stays NaN, negating 0.0 gives -0.0); an integer is worked out exactly and returned as the
// binary operators return theirs (U64 when zero or positive, I64 when negative, low 64 bits);
// anything else fails with "expected number".
Result<Value> numeric_unary(ScalarOp op, const Value& a);
// The U64 or I64 holding the low 64 bits of a 128-bit integer, by its sign.
inline Value wrap_integer(Int128 x) {
  const auto low = static_cast<std::uint64_t>(static_cast<UInt128>(x));
  return x < 0 ? Value::i64(static_cast<std::int64_t>(low)) : Value::u64(low);
}
// Plus, Minus or Multiply (any other operator) of two integers in wrapping 128-bit arithmetic:
// the unsigned type wraps by definition, while signed overflow (the product of two maximal U64s
// does not fit) would be undefined. Always inlined, so that a constant `op` leaves one instruction.
[[gnu::always_inline]] inline Int128 wrapping_arith(ScalarOp op, Int128 x, Int128 y) {
  const auto ux = static_cast<UInt128>(x);
  const auto uy = static_cast<UInt128>(y);
  const UInt128 r = op == ScalarOp::Plus ? ux + uy : op == ScalarOp::Minus ? ux - uy : ux * uy;
  return static_cast<Int128>(r);
}
inline Value integer_binary(ScalarOp op, Int128 x, Int128 y) {
  return wrap_integer(wrapping_arith(op, x, y));
}

// Decimal text of a 128-bit integer.
std::string int128_to_string(Int128 x);

std::string missing_scalar_arg(std::size_t index);

}  // namespace qv
