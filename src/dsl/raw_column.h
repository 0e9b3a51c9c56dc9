// The raw buffers of a payload column, for code that reads cells without going through
// `ColumnReader`'s per-call dispatch: compiled expressions and prefetching.
#pragma once

#include <cstdint>
#include <cstring>

namespace qv {

// In the order of the supported Arrow types; the Value kind each cell becomes is in the comment.
enum class ReaderKind : std::uint8_t {
  Boolean,                        // Bool
  Int8, Int16, Int32, Int64,      // I64, sign-extended
  UInt8, UInt16, UInt32, UInt64,  // U64, zero-extended
  Float32, Float64,               // F64, Float32 widened exactly
  Utf8, LargeUtf8, Utf8View,      // Str, a new shared copy of the bytes
  List, LargeList,                // List, elements by array_row_to_value
  Struct,                         // Struct, fields in the type's order
};

// Borrowed views of one column's buffers; valid while the column's array lives.
struct RawColumn {
  ReaderKind kind = ReaderKind::Boolean;
  // Null when the column has no nulls. Addressed with `offset` (the array's own offset).
  const std::uint8_t* validity = nullptr;
  // Numbers: the first value of the array (offset applied). Utf8 / LargeUtf8: the first offset
  // (offset applied). Boolean: the value bits, addressed with `offset`. Null for other kinds.
  const std::uint8_t* values = nullptr;
  const std::uint8_t* data = nullptr;  // string bytes of Utf8 and LargeUtf8
  std::int64_t offset = 0;

  bool is_null(std::int64_t row) const {
    return validity != nullptr && !((validity[(offset + row) >> 3] >> ((offset + row) & 7)) & 1);
  }
  bool bit(std::int64_t row) const { return (values[(offset + row) >> 3] >> ((offset + row) & 7)) & 1; }
  template <class T>
  T load(std::int64_t row) const {
    T x;
    std::memcpy(&x, values + row * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    return x;
  }
};

}  // namespace qv
