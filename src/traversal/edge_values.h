// Reading payload values as unsigned integers, for native kernels that read a column by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "dsl/arrow_value.h"
#include "dsl/value.h"
#include "graph/graph.h"
#include "traversal/kernel.h"

namespace qv {

// Null is absent; U64 as is; I64 when not negative; F64 when finite, not negative and whole
// (saturating at the largest u64, so 2^64 itself fits). Anything else is an error.
Result<std::optional<std::uint64_t>> as_u64(const Value& value);

template <class S, class C>
Result<std::optional<std::uint64_t>> EdgeCtx<S, C>::edge_u64(std::string_view column) const {
  const auto& table = graph.repo().edge_payloads();
  QV_ASSIGN_OR_RETURN(ColumnReader reader, C::reader(cache.edges(), *table, column, &graph.repo()));
  QV_ASSIGN_OR_RETURN(Value value, reader.value(edge));
  return as_u64(value);
}

}  // namespace qv
