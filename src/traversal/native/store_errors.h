// The messages of graph stores about rows they cannot serve.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace qv {

enum class RecordKind : std::uint8_t { Node, Edge };

// "node row <row> is out of range" / "edge row <row> is out of range".
Error row_out_of_range(RecordKind kind, std::uint64_t row);
// "node row <row> was not materialized" / "edge row <row> was not materialized".
Error row_not_materialized(RecordKind kind, std::uint64_t row);

}  // namespace qv
