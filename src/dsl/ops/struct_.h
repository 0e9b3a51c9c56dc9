// Struct operators: field access, field renaming, JSON encoding, and adding or replacing fields
// (WithFields, which Polars struct evaluation produces).
#pragma once

#include <span>

#include "base/error.h"
#include "dsl/eval.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace qv {

// Evaluates a Struct node: `args` are its unevaluated argument expressions. FieldByName,
// RenameFields and JsonEncode evaluate every argument first, in order; WithFields evaluates the
// base struct and then one expression per field name, all in `ctx`, and nothing when the base
// is Null.
Result<Value> eval_struct_with_exprs(const StructOp& op, std::span<const BoundExpr> args,
                                     const EvalContext& ctx);

}  // namespace qv
