// Scalar operators over evaluated arguments: boolean logic, comparisons, arithmetic, bitwise
// operators, MaskIfAny, negation, null tests and the five casts.
//
// Integer arithmetic is exact: both operands widen to 128 bits, the operation wraps in 128-bit
// two's complement, and the result is U64 when it is zero or positive and I64 when negative,
// holding the low 64 bits either way. Any F64 operand turns the operation into double arithmetic.
#pragma once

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

// I64 and U64 to the nearest double, F64 as is; anything else fails with "expected number".
Result<double> number(const Value& v);
// I64 or U64 widened exactly; anything else fails with "expected integer".
Result<Int128> integer(const Value& v);
// U64, or an I64 that is not negative.
std::optional<std::uint64_t> unsigned_integer(const Value& v);

// Plus, Minus or Multiply of two values (see above); Null on either side gives Null.
Result<Value> numeric_binary(ScalarOp op, const Value& a, const Value& b);
// The U64 or I64 holding the low 64 bits of a 128-bit integer, by its sign.
Value wrap_integer(Int128 x);

// Decimal text of a 128-bit integer.
std::string int128_to_string(Int128 x);

std::string missing_scalar_arg(std::size_t index);

}  // namespace qv
