// Values crossing the Python boundary: initial states in, kernel parameters in, Polars
// expressions in, result states out. All of these run with the interpreter lock held and raise
// Python exceptions (pybind11 error types) on failure.
#pragma once

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "dsl/value.h"

namespace qv::py {

// A named state as searches hand it out: (name, value) pairs in slot order.
using NamedState = std::vector<std::pair<std::string, Value>>;

// None, bool, int (U64 when it fits, else I64), anything with __float__/__index__ as F64, str,
// list, dict with str keys; TypeError "cannot convert <type> to DSL value" otherwise. Lists and
// dicts nested deeper than kMaxNesting (dsl/value.h) raise ValueError, as for params.
Value py_to_value(const pybind11::handle& obj);
pybind11::object value_to_py(const Value& value);
// A new dict name -> value, in state order (a later duplicate name replaces an earlier one).
pybind11::dict state_to_py(const NamedState& state);
// Kernel parameters: a JSON value with sorted object keys.
nlohmann::json py_dict_to_json(const pybind11::handle& obj);
// A str passes unchanged (already expression JSON); anything else goes through
// obj.meta.serialize(format="json").
std::string serialize_polars_expr(const pybind11::handle& obj);

}  // namespace qv::py
