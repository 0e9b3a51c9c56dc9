/*
 * Builds the out-of-range and not-materialized error messages that graph stores return for rows
 * they cannot serve.
 */
#include "traversal/native/store_errors.h"

#include <string>

namespace qv {

namespace {
// Any kind other than Node is named edge.
const char* kind_name(RecordKind kind) { return kind == RecordKind::Node ? "node" : "edge"; }
}  // namespace

Error row_out_of_range(RecordKind kind, std::uint64_t row) {
  return Error(std::string(kind_name(kind)) + " row " + std::to_string(row) + " is out of range");
}

Error row_not_materialized(RecordKind kind, std::uint64_t row) {
  return Error(std::string(kind_name(kind)) + " row " + std::to_string(row) +
               " was not materialized");
}

}  // namespace qv
