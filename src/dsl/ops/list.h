// List operators: the Polars list namespace as far as the expression language supports it, plus
// list.eval / list.filter over the element expression and explode.
//
// A Null where a list is expected is a null list: every operator but Concat then gives Null.
// Integer arguments (indices, offsets, lengths, steps, shifts) are I64 or U64, handled as exact
// 128-bit integers. Results are new lists; inputs are never changed.
#pragma once

#include <absl/hash/hash.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dsl/eval.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace qv {

// Evaluates a List node: `args` are its unevaluated argument expressions. Eval and Filter take
// exactly the list and the inner expression, which is evaluated once per element with that
// element as the context's current element; every other operator evaluates all arguments in
// order and applies eval_list_op.
Result<Value> eval_list_with_exprs(const ListOp& op, std::span<const BoundExpr> args, const EvalContext& ctx);

// Applies `op` to evaluated arguments (argument 0 is the list). A missing argument fails with
// "missing list op argument <index>"; Eval and Filter fail with
// "list op requires expression context".
Result<Value> eval_list_op(const ListOp& op, Args args);

// The key under which a value takes part in hashed uniqueness and set operations. Numbers key by
// their double value (I64 1, U64 1 and F64 1.0 share a key, and so do -0.0 and 0.0), strings by
// their bytes, so keys are equal exactly when the values are eq_value-equal. Lists, structs and
// NaN have no key.
struct ScalarKey {
  enum class Kind : std::uint8_t { Null, Bool, Number, Str };
  Kind kind = Kind::Null;
  std::uint64_t bits = 0;  // Bool: 0 or 1; Number: the bits of the double, -0.0 folded into 0.0
  std::string_view text;   // Str: the value's shared bytes

  friend bool operator==(const ScalarKey& a, const ScalarKey& b) {
    return a.kind == b.kind && a.bits == b.bits && a.text == b.text;
  }
  template <class H>
  friend H AbslHashValue(H h, const ScalarKey& k) {
    return H::combine(std::move(h), k.kind, k.bits, k.text);
  }
};

std::optional<ScalarKey> scalar_key(const Value& v);

// The distinct values of `values` in first-occurrence order, as pointers into `values`.
// `unique` hashes keys when every value has one and falls back to `unique_slow` (a quadratic
// eq_value scan) otherwise; both give the same answer.
std::vector<const Value*> unique(std::span<const Value> values);
std::optional<std::vector<const Value*>> keyed_unique(std::span<const Value> values);
std::vector<const Value*> unique_slow(std::span<const Value> values);

// The ordering of Value::compare ("cannot compare values" for incomparable kinds, Null and NaN).
Result<std::strong_ordering> compare_values(const Value& a, const Value& b);

}  // namespace qv
