#include "traversal/typed/lazy_records.h"

#include <bit>

namespace qv {

std::string lazy_records_key(RecordKind kind, const ParquetPayloadFile& file,
                             std::span<const PayloadField> fields) {
  // The path and every name with its length in front, so that no two keys give the same text.
  std::string key = kind == RecordKind::Node ? "lazy node records " : "lazy edge records ";
  const std::string& path = file.path().native();
  key += std::to_string(path.size()) + ':' + path;
  append_field_names(key, fields);
  return key;
}

Error file_row_out_of_range(const ParquetPayloadFile& file, std::uint64_t row) {
  return Error("row " + std::to_string(row) + " is out of range for " + display_path(file.path()));
}

RowGroupIndex::RowGroupIndex(std::span<const std::uint64_t> offsets)
    : offsets_(offsets.begin(), offsets.end()) {
  // Writers give every group the same row count but the last: the group is then a division away.
  const int count = groups();
  if (count <= 0) return;
  const std::uint64_t first = rows(0);
  if (first == 0) return;
  for (int g = 1; g < count; ++g) {
    const std::uint64_t n = rows(g);
    if (g + 1 < count ? n != first : (n == 0 || n > first)) return;
  }
  uniform_rows_ = first;
  if ((first & (first - 1)) == 0) uniform_shift_ = std::countr_zero(first);
}

}  // namespace qv
