// A strict JSON text reader with positioned messages.
//
// Exactly one JSON value, optionally surrounded by blanks (space, tab, CR, LF). Faults are reported
// as "<fault> at line L column C" ("EOF while parsing a value", "trailing characters",
// "expected value", "expected `,` or `]`", ...); the line is 1-based and the column counts the
// bytes of the line read up to the fault. Numbers: a non-negative integer that fits u64 becomes an
// unsigned number, a negative one that fits i64 a signed number, everything else a double.
// Duplicate object keys keep the last occurrence. Nesting deeper than 128 arrays and objects
// fails with "recursion limit exceeded" rather than exhausting the stack.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/error.h"

namespace qv {

Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace qv
