// The string predicates of the Polars string namespace: contains, starts_with and ends_with,
// comparing UTF-8 bytes exactly (case-sensitive, no normalisation, the pattern taken literally).
#pragma once

#include "base/error.h"
#include "dsl/eval.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace qv {

// Arguments: the text, then the pattern. Null on either side gives Null; anything but Str and
// Null fails with "string operation expected strings, got <debug form>".
Result<Value> eval_string_op(StringOp op, Args args);

}  // namespace qv
