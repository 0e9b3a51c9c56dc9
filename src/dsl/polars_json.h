// The reader of Polars expression JSON (the text of `Expr.meta.serialize(format="json")`).
//
// It accepts a fixed subset of Polars' expression forms plus the system's own namespace `Qv`, and
// builds an `Expr<ColumnRef>`; everything else is rejected with a message that names the
// offending piece. Column names are only split into scope and field here; binding them to a
// graph happens later (dsl/bind.h).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "base/error.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace qv {

// Text -> tree. A text that is not exactly one well-formed JSON value fails with the strict JSON
// reader's message ("trailing characters at line 1 column 5", ...).
Result<Expr<ColumnRef>> parse_polars_json(std::string_view text);
// One JSON value -> tree.
Result<Expr<ColumnRef>> parse_expr(const nlohmann::json& json);
// "And", "Or", "Eq", ... -> ScalarOp; anything else fails with "unsupported binary op \"x\"".
Result<ScalarOp> parse_binary_op(std::string_view name);
// The bytes of an Arrow IPC stream holding one column -> List of that column's rows.
Result<Value> ipc_list_literal_to_value(std::span<const std::uint8_t> bytes);

}  // namespace qv
