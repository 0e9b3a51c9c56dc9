#include "dsl/ops/scalar.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <compare>
#include <string>

namespace qv {

namespace {

// The argument at `index`, or the missing-argument error. Checked where each argument is first
// needed, so an operator that stops early never asks for the rest.
#define QV_SCALAR_ARG(name, args, index)                                          \
  if ((args).size() <= (index)) return Error(missing_scalar_arg(index));        \
  const Value& name = (args)[index].get()

// The truth of a boolean operand: Null is false.
Result<bool> boolean_arg(const Value& v) {
  auto b = bool_of(v);
  if (!b) return not_boolean(v);
  return *b;
}

Result<Value> compare_op(ScalarOp op, Args args) {
  QV_SCALAR_ARG(a, args, 0);
  QV_SCALAR_ARG(b, args, 1);
  switch (compare_scalars(op, a, b)) {
    case Truth::False: return Value::boolean(false);
    case Truth::True: return Value::boolean(true);
    case Truth::Null: return Value();
    case Truth::Unhandled: break;
  }
  QV_ASSIGN_OR_RETURN(std::strong_ordering ord, a.compare(b));
  return Value::boolean(ordering_truth(op, ord) == Truth::True);
}

// The value-level twins of eval_and / eval_or (the evaluator short-circuits before reaching here).
Result<Value> logic_op(ScalarOp op, Args args) {
  QV_SCALAR_ARG(a, args, 0);
  QV_ASSIGN_OR_RETURN(bool left, boolean_arg(a));
  if (op == ScalarOp::And ? !left : left) return Value::boolean(left);
  QV_SCALAR_ARG(b, args, 1);
  QV_ASSIGN_OR_RETURN(bool right, boolean_arg(b));
  return Value::boolean(right);
}

Result<Value> divide(Args args) {
  QV_SCALAR_ARG(a, args, 0);
  QV_SCALAR_ARG(b, args, 1);
  QV_ASSIGN_OR_RETURN(double x, number(a));
  QV_ASSIGN_OR_RETURN(double y, number(b));
  return Value::f64(x / y);  // IEEE: a zero divisor gives an infinity or NaN
}

// Truncating remainder with the sign of the dividend. A zero divisor has no integer result and
// would trap the machine, so it is an error in the style of the others.
Result<Value> modulus(Args args) {
  QV_SCALAR_ARG(a, args, 0);
  QV_SCALAR_ARG(b, args, 1);
  QV_ASSIGN_OR_RETURN(Int128 x, integer(a));
  QV_ASSIGN_OR_RETURN(Int128 y, integer(b));
  if (y == 0) return Error("modulus by zero");
  // |x| < 2^64, so the one overflowing case (the minimum 128-bit value by -1) cannot occur.
  return Value::i64(static_cast<std::int64_t>(x % y));
}

Result<Value> bitwise(ScalarOp op, Args args) {
  QV_SCALAR_ARG(a, args, 0);
  QV_SCALAR_ARG(b, args, 1);
  if (a.is_null() || b.is_null()) return Value();
  auto x = unsigned_integer(a);
  auto y = unsigned_integer(b);
  if (!x || !y) return Error("expected unsigned integer");
  switch (op) {
    case ScalarOp::BitAnd: return Value::u64(*x & *y);
    case ScalarOp::BitOr: return Value::u64(*x | *y);
    default: return Value::u64(*x ^ *y);
  }
}

Result<Value> mask_if_any(Args args) {
  QV_SCALAR_ARG(value, args, 0);
  auto v = unsigned_integer(value);
  if (!v) return Error("mask_if_any value must be an unsigned integer");
  QV_SCALAR_ARG(mask, args, 1);
  auto m = unsigned_integer(mask);
  if (!m) return Error("mask_if_any mask must be an unsigned integer");
  if ((*v & *m) == 0) return Value::u64(0);
  QV_SCALAR_ARG(then, args, 2);
  return then;
}

Result<Value> cast_str(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return Value::str(v.bool_value() ? "true" : "false");
    case ValueKind::I64: return Value::str(std::to_string(v.i64_value()));
    case ValueKind::U64: return Value::str(std::to_string(v.u64_value()));
    case ValueKind::F64: return Value::str(f64_plain(v.f64_value()));
    case ValueKind::Str: return v;
    case ValueKind::List:
    case ValueKind::Struct: return Value::str(compact_json(v.to_value()));
    case ValueKind::Null: break;
  }
  return Value();
}

Result<Value> cast(ScalarOp op, Args args) {
  QV_SCALAR_ARG(v, args, 0);
  if (v.is_null()) return Value();
  switch (op) {
    case ScalarOp::CastBool: {
      QV_ASSIGN_OR_RETURN(bool b, boolean_arg(v));
      return Value::boolean(b);
    }
    case ScalarOp::CastI64:
      if (v.kind() == ValueKind::I64) return v;
      // Values above the signed range wrap to negatives.
      if (v.kind() == ValueKind::U64) return Value::i64(static_cast<std::int64_t>(v.u64_value()));
      return Error("expected integer");
    case ScalarOp::CastU64: {
      auto u = unsigned_integer(v);
      if (!u) return Error("expected unsigned integer");
      return Value::u64(*u);
    }
    case ScalarOp::CastF64: {
      QV_ASSIGN_OR_RETURN(double x, number(v));
      return Value::f64(x);
    }
    default:
      return cast_str(v);
  }
}

}  // namespace

Truth compare_scalars(ScalarOp op, const Value& a, const Value& b) {
  if (op == ScalarOp::Eq) return to_truth(a.eq_value(b));
  if (op == ScalarOp::NotEq) return to_truth(!a.eq_value(b));
  if (a.is_null() || b.is_null()) return Truth::Null;
  std::strong_ordering ord = std::strong_ordering::equal;
  if (a.is_number() && b.is_number()) {
    const double x = *as_double(a);
    const double y = *as_double(b);
    if (std::isnan(x) || std::isnan(y)) return Truth::Unhandled;  // "cannot compare values"
    ord = x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
  } else if (a.kind() == ValueKind::Bool && b.kind() == ValueKind::Bool) {
    ord = a.bool_value() <=> b.bool_value();
  } else if (a.kind() == ValueKind::Str && b.kind() == ValueKind::Str) {
    ord = a.str_value() <=> b.str_value();  // byte-wise, a proper prefix first
  } else {
    return Truth::Unhandled;
  }
  return ordering_truth(op, ord);
}

std::string missing_scalar_arg(std::size_t index) {
  return "missing scalar op argument " + std::to_string(index);
}

Result<double> number(const Value& v) {
  if (auto x = as_double(v)) return *x;
  return Error("expected number");
}

Result<Int128> integer(const Value& v) {
  if (auto x = as_int128(v)) return *x;
  return Error("expected integer");
}

std::optional<std::uint64_t> unsigned_integer(const Value& v) {
  if (v.kind() == ValueKind::U64) return v.u64_value();
  if (v.kind() == ValueKind::I64 && v.i64_value() >= 0) return static_cast<std::uint64_t>(v.i64_value());
  return std::nullopt;
}

Result<Value> numeric_binary(ScalarOp op, const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return Value();
  const auto x = as_int128(a);
  const auto y = as_int128(b);
  if (x && y) return integer_binary(op, *x, *y);
  if (a.kind() != ValueKind::F64 && b.kind() != ValueKind::F64) return Error("expected integer");
  const auto fx = as_double(a);
  const auto fy = as_double(b);
  if (!fx || !fy) return Error("expected number");
  switch (op) {
    case ScalarOp::Plus: return Value::f64(*fx + *fy);
    case ScalarOp::Minus: return Value::f64(*fx - *fy);
    default: return Value::f64(*fx * *fy);
  }
}

Result<Value> numeric_unary(ScalarOp op, const Value& a) {
  if (a.is_null()) return Value::null();
  if (a.kind() == ValueKind::F64) {
    const double x = a.f64_value();
    return Value::f64(op == ScalarOp::Abs ? std::fabs(x) : -x);
  }
  const auto x = as_int128(a);
  if (!x) return Error("expected number");
  // Exact in 128 bits, then the rule of the binary operators: the magnitude of the smallest I64
  // is a U64, and negating a U64 above the I64 range wraps like 0 - x does.
  if (op == ScalarOp::Abs) return wrap_integer(*x < 0 ? -*x : *x);
  return integer_binary(ScalarOp::Minus, 0, *x);
}

std::string int128_to_string(Int128 x) {
  const bool negative = x < 0;
  // Negate in unsigned arithmetic so that the minimum value does not overflow.
  UInt128 u = negative ? UInt128{0} - static_cast<UInt128>(x) : static_cast<UInt128>(x);
  char buf[48];
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  return std::string(p, buf + sizeof(buf));
}

Result<Value> eval_scalar_op(ScalarOp op, Args args) {
  switch (op) {
    case ScalarOp::And:
    case ScalarOp::Or:
      return logic_op(op, args);
    case ScalarOp::Eq: case ScalarOp::NotEq:
    case ScalarOp::Lt: case ScalarOp::LtEq: case ScalarOp::Gt: case ScalarOp::GtEq:
      return compare_op(op, args);
    case ScalarOp::Plus:
    case ScalarOp::Minus:
    case ScalarOp::Multiply: {
      QV_SCALAR_ARG(a, args, 0);
      QV_SCALAR_ARG(b, args, 1);
      return numeric_binary(op, a, b);
    }
    case ScalarOp::Divide: return divide(args);
    case ScalarOp::Modulus: return modulus(args);
    case ScalarOp::BitAnd:
    case ScalarOp::BitOr:
    case ScalarOp::BitXor:
      return bitwise(op, args);
    case ScalarOp::MaskIfAny: return mask_if_any(args);
    case ScalarOp::Not: {
      QV_SCALAR_ARG(a, args, 0);
      QV_ASSIGN_OR_RETURN(bool b, boolean_arg(a));  // Null counts as false, so Not(Null) is true
      return Value::boolean(!b);
    }
    case ScalarOp::IsNull: {
      QV_SCALAR_ARG(a, args, 0);
      return Value::boolean(a.is_null());
    }
    case ScalarOp::IsNotNull: {
      QV_SCALAR_ARG(a, args, 0);
      return Value::boolean(!a.is_null());
    }
    case ScalarOp::Abs:
    case ScalarOp::Negate: {
      QV_SCALAR_ARG(a, args, 0);
      return numeric_unary(op, a);
    }
    case ScalarOp::CastBool: case ScalarOp::CastI64: case ScalarOp::CastU64:
    case ScalarOp::CastF64: case ScalarOp::CastStr:
      return cast(op, args);
  }
  return Error("unknown scalar operator");
}

#undef QV_SCALAR_ARG

}  // namespace qv
