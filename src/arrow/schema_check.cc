/*
 * Checks record-batch columns by name and renders Arrow data types as readable strings for error
 * messages. validate_field_exists and refuse_repeated_columns look only at schema field names.
 * display_type maps each type id to a name and recurses through child types for lists, structs,
 * maps and dictionaries, using time_unit and field_list as helpers.
 */
#include "arrow/schema_check.h"

#include <arrow/type.h>
#include <arrow/extension_type.h>

namespace qv {

// Returns the type of the first field with that name. A repeated name is not reported here;
// refuse_repeated_columns does that.
Result<std::shared_ptr<arrow::DataType>> validate_field_exists(const arrow::RecordBatch& batch,
                                                               std::string_view name) {
  const auto& fields = batch.schema()->fields();
  for (const auto& field : fields) {
    if (field->name() == name) return field->type();
  }
  return Error("Missing the '" + std::string(name) + "' column");
}

// Checks the names in order and stops at the first one found more than once, for example "column
// 'src' appears 2 times". A name that does not appear at all counts 0 and passes.
Status refuse_repeated_columns(const arrow::Schema& schema,
                               std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::size_t count = 0;
    for (const auto& field : schema.fields()) count += field->name() == name ? 1 : 0;
    if (count > 1) {
      return Error("column '" + std::string(name) + "' appears " + std::to_string(count) + " times");
    }
  }
  return ok_status();
}

namespace {

std::string time_unit(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  // Reached only for a unit value outside the four listed cases.
  return "Unknown";
}

// Joins child fields as "name: type" separated by commas, for example "a: Int64, b: Utf8",
// recursing through display_type for nested children.
std::string field_list(const arrow::DataType& type) {
  std::string out;
  for (const auto& field : type.fields()) {
    if (!out.empty()) out += ", ";
    out += field->name() + ": " + display_type(*field->type());
  }
  return out;
}

}  // namespace

std::string display_type(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::NA: return "Null";
    case Type::BOOL: return "Boolean";
    case Type::INT8: return "Int8";
    case Type::INT16: return "Int16";
    case Type::INT32: return "Int32";
    case Type::INT64: return "Int64";
    case Type::UINT8: return "UInt8";
    case Type::UINT16: return "UInt16";
    case Type::UINT32: return "UInt32";
    case Type::UINT64: return "UInt64";
    case Type::HALF_FLOAT: return "Float16";
    case Type::FLOAT: return "Float32";
    case Type::DOUBLE: return "Float64";
    case Type::STRING: return "Utf8";
    case Type::LARGE_STRING: return "LargeUtf8";
    case Type::STRING_VIEW: return "Utf8View";
    case Type::BINARY: return "Binary";
    case Type::LARGE_BINARY: return "LargeBinary";
    case Type::BINARY_VIEW: return "BinaryView";
    case Type::FIXED_SIZE_BINARY:
      return "FixedSizeBinary(" +
             std::to_string(static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width()) + ")";
    case Type::DATE32: return "Date32";
    case Type::DATE64: return "Date64";
    case Type::TIME32:
      return "Time32(" + time_unit(static_cast<const arrow::Time32Type&>(type).unit()) + ")";
    case Type::TIME64:
      return "Time64(" + time_unit(static_cast<const arrow::Time64Type&>(type).unit()) + ")";
    case Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // An empty timezone prints as None, so a millisecond type without a zone gives
      // "Timestamp(Millisecond, None)". A zone of UTC gives Some("UTC").
      std::string tz = ts.timezone().empty() ? "None" : "Some(\"" + ts.timezone() + "\")";
      return "Timestamp(" + time_unit(ts.unit()) + ", " + tz + ")";
    }
    case Type::DURATION:
      return "Duration(" + time_unit(static_cast<const arrow::DurationType&>(type).unit()) + ")";
    case Type::DECIMAL128: {
      const auto& d = static_cast<const arrow::Decimal128Type&>(type);
      return "Decimal128(" + std::to_string(d.precision()) + ", " + std::to_string(d.scale()) + ")";
    }
    case Type::DECIMAL256: {
      const auto& d = static_cast<const arrow::Decimal256Type&>(type);
      return "Decimal256(" + std::to_string(d.precision()) + ", " + std::to_string(d.scale()) + ")";
    }
    case Type::LIST: return "List(" + display_type(*type.field(0)->type()) + ")";
    case Type::LARGE_LIST: return "LargeList(" + display_type(*type.field(0)->type()) + ")";
    case Type::LIST_VIEW: return "ListView(" + display_type(*type.field(0)->type()) + ")";
    case Type::LARGE_LIST_VIEW:
      return "LargeListView(" + display_type(*type.field(0)->type()) + ")";
    case Type::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListType&>(type);
      return "FixedSizeList(" + display_type(*l.value_type()) + ", " +
             std::to_string(l.list_size()) + ")";
    }
    case Type::STRUCT: return "Struct(" + field_list(type) + ")";
    // field(0) of an Arrow map type is its entries struct, so the key and value types appear
    // inside a Struct(...) string.
    case Type::MAP: return "Map(" + display_type(*type.field(0)->type()) + ")";
    case Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      return "Dictionary(" + display_type(*d.index_type()) + ", " + display_type(*d.value_type()) +
             ")";
    }
    case Type::SPARSE_UNION: return "Union(Sparse)";
    case Type::DENSE_UNION: return "Union(Dense)";
    case Type::EXTENSION:
      return "Extension(" + static_cast<const arrow::ExtensionType&>(type).extension_name() + ")";
    // Any type id not listed above falls back to Arrow's own ToString text.
    default: return type.ToString();
  }
}

}  // namespace qv
