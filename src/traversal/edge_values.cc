/*
 * Converts a payload value to an optional u64 for column reads, refusing negative, fractional,
 * non-finite or non-numeric values instead of truncating them.
 */
#include "traversal/edge_values.h"

#include <cmath>
#include <limits>
#include <string>

namespace qv {

Result<std::optional<std::uint64_t>> as_u64(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null:
      // Null gives an empty optional (success), not an error.
      return std::optional<std::uint64_t>();
    case ValueKind::U64:
      return std::optional<std::uint64_t>(value.u64_value());
    case ValueKind::I64:
      if (value.i64_value() < 0) {
        return Error("cannot read negative value " + std::to_string(value.i64_value()) + " as u64");
      }
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value.i64_value()));
    case ValueKind::F64: {
      const double x = value.f64_value();
      constexpr double two_to_64 = 18446744073709551616.0;
      if (!std::isfinite(x) || x < 0 || std::trunc(x) != x || x > two_to_64) {
        return Error("cannot read f64 " + f64_plain(x) + " as u64 without loss");
      }
      // Exactly 2^64 is the only accepted double that a cast cannot hold, so it maps to the
      // largest u64 (18446744073709551615).
      if (x >= two_to_64) return std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(x));
    }
    default:
      return Error("expected an integer value, got " + value.debug());
  }
}

}  // namespace qv
