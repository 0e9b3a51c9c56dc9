// Schema lookups and the one spelling of Arrow data types used inside every message.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// The data type of the column `name`, or "Missing the '<name>' column".
Result<std::shared_ptr<arrow::DataType>> validate_field_exists(const arrow::RecordBatch& batch,
                                                               std::string_view name);

// Fails with "column '<name>' appears <n> times" for the first of `names` that names more than
// one field of `schema`: a lookup by name would silently take one of them and skip the others'
// checks.
Status refuse_repeated_columns(const arrow::Schema& schema,
                               std::initializer_list<std::string_view> names);

// Data type display used in messages: Int64, UInt64, Float16, Utf8, LargeUtf8, Utf8View, Date32,
// Binary, List(Int64), Struct(a: Int64, b: Utf8), Timestamp(Millisecond, None), ...
std::string display_type(const arrow::DataType& type);

}  // namespace qv
