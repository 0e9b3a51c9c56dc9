/*
 * Defines the constant Null, true and false Values held by ArgValue.
 */
#include "dsl/arg_value.h"

namespace qv {

const Value ArgValue::kNull;
const Value ArgValue::kTrue = Value::boolean(true);
const Value ArgValue::kFalse = Value::boolean(false);

}  // namespace qv
