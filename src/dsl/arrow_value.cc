/*
 * Binds Arrow columns to ColumnReaders and turns Arrow cells into Values. Binding maps the
 * column's type id to a ReaderKind, confirms that the array object is of the matching class, and
 * rejects nesting beyond kMaxNesting. It then keeps raw buffer pointers, so that value, string_at
 * and eval_scalar_literal read a cell with one switch on the kind. Nested cells and arrays without
 * a reader go through array_row_to_value, which recurses through list_cell and
 * struct_row_to_value. PayloadCache::reader binds each name once per ReaderMap and hands out
 * copies, guarding the map with a single-threaded borrow count that aborts on overlapping use.
 */
#include "dsl/arrow_value.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "arrow/schema_check.h"
#include "base/debug_str.h"
#include "dsl/expr.h"
#include "graph/repo.h"

namespace qv {

namespace {

// Reads element `row` of a packed buffer of T. The memcpy makes no alignment assumption about the
// buffer: row 3 of an int32 buffer reads bytes 12 to 15.
template <class T>
T load(const std::uint8_t* values, std::int64_t row) {
  T x;
  std::memcpy(&x, values + row * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  return x;
}

// Bit `i` of a least-significant-bit-first bitmap, the layout Arrow uses for validity and
// booleans: i = 10 reads bit 2 of byte 1.
bool bit(const std::uint8_t* bits, std::int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// The reader kind of a data type, if it has one.
std::optional<ReaderKind> reader_kind(arrow::Type::type id) {
  using arrow::Type;
  // Any type id without a case, such as a dictionary or a timestamp, gives nullopt, and from_array
  // then refuses the column.
  switch (id) {
    case Type::BOOL: return ReaderKind::Boolean;
    case Type::INT8: return ReaderKind::Int8;
    case Type::INT16: return ReaderKind::Int16;
    case Type::INT32: return ReaderKind::Int32;
    case Type::INT64: return ReaderKind::Int64;
    case Type::UINT8: return ReaderKind::UInt8;
    case Type::UINT16: return ReaderKind::UInt16;
    case Type::UINT32: return ReaderKind::UInt32;
    case Type::UINT64: return ReaderKind::UInt64;
    case Type::FLOAT: return ReaderKind::Float32;
    case Type::DOUBLE: return ReaderKind::Float64;
    case Type::STRING: return ReaderKind::Utf8;
    case Type::LARGE_STRING: return ReaderKind::LargeUtf8;
    case Type::STRING_VIEW: return ReaderKind::Utf8View;
    case Type::LIST: return ReaderKind::List;
    case Type::LARGE_LIST: return ReaderKind::LargeList;
    case Type::STRUCT: return ReaderKind::Struct;
    default: return std::nullopt;
  }
}

// Whether `array` is an object of the array class that `kind` reads.
bool has_class(const arrow::Array& array, ReaderKind kind) {
  // Guards the static_casts in from_array, value and array_row_to_value: a type id that names one
  // kind on an object of another class would otherwise be read with the wrong layout.
  switch (kind) {
    case ReaderKind::Boolean: return dynamic_cast<const arrow::BooleanArray*>(&array) != nullptr;
    case ReaderKind::Int8: return dynamic_cast<const arrow::Int8Array*>(&array) != nullptr;
    case ReaderKind::Int16: return dynamic_cast<const arrow::Int16Array*>(&array) != nullptr;
    case ReaderKind::Int32: return dynamic_cast<const arrow::Int32Array*>(&array) != nullptr;
    case ReaderKind::Int64: return dynamic_cast<const arrow::Int64Array*>(&array) != nullptr;
    case ReaderKind::UInt8: return dynamic_cast<const arrow::UInt8Array*>(&array) != nullptr;
    case ReaderKind::UInt16: return dynamic_cast<const arrow::UInt16Array*>(&array) != nullptr;
    case ReaderKind::UInt32: return dynamic_cast<const arrow::UInt32Array*>(&array) != nullptr;
    case ReaderKind::UInt64: return dynamic_cast<const arrow::UInt64Array*>(&array) != nullptr;
    case ReaderKind::Float32: return dynamic_cast<const arrow::FloatArray*>(&array) != nullptr;
    case ReaderKind::Float64: return dynamic_cast<const arrow::DoubleArray*>(&array) != nullptr;
    case ReaderKind::Utf8: return dynamic_cast<const arrow::StringArray*>(&array) != nullptr;
    case ReaderKind::LargeUtf8: return dynamic_cast<const arrow::LargeStringArray*>(&array) != nullptr;
    case ReaderKind::Utf8View: return dynamic_cast<const arrow::StringViewArray*>(&array) != nullptr;
    case ReaderKind::List: return dynamic_cast<const arrow::ListArray*>(&array) != nullptr;
    case ReaderKind::LargeList: return dynamic_cast<const arrow::LargeListArray*>(&array) != nullptr;
    case ReaderKind::Struct: return dynamic_cast<const arrow::StructArray*>(&array) != nullptr;
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return false;
}

// Whether `type` nests fields more than `levels` deep; looks no further down than that.
bool type_deeper_than(const arrow::DataType& type, int levels) {
  // A type without child fields is never too deep, whatever `levels` is.
  if (type.num_fields() == 0) return false;
  // Children left with no levels to spare mean too deep. With levels = 1, list<int> recurses to
  // int at 0 and is not deeper, but list<list<int>> reaches list<int> at 0, which has a child, and
  // is deeper.
  if (levels <= 0) return true;
  for (const auto& field : type.fields()) {
    if (type_deeper_than(*field->type(), levels - 1)) return true;
  }
  return false;
}

// Elements of the cell are the child rows [start, start + length), each converted by the general
// path, so lists of lists recurse. The first failing element ends the cell with its error. Callers
// test the list cell for null first.
template <class ListArrayT>
Result<Value> list_cell(const ListArrayT& list, std::int64_t row) {
  const auto start = list.value_offset(row);
  const auto length = list.value_length(row);
  const arrow::Array& child = *list.values();
  ValueList items;
  items.reserve(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    QV_ASSIGN_OR_RETURN(Value item, array_row_to_value(child, start + i));
    items.push_back(std::move(item));
  }
  return Value::list(std::move(items));
}

// `a op b` for a comparison operator. The operator is the same for every row of a scan and its
// branch predicts well; the comparison itself compiles to a flag read, not a branch on the data.
template <class T>
bool holds(ScalarOp op, const T& a, const T& b) {
  // Any op past Gt is taken as GtEq, so only the six comparison operators may be passed.
  switch (op) {
    case ScalarOp::Eq: return a == b;
    case ScalarOp::NotEq: return a != b;
    case ScalarOp::Lt: return a < b;
    case ScalarOp::LtEq: return a <= b;
    case ScalarOp::Gt: return a > b;
    default: return a >= b;
  }
}

// Built in place in the caller's return slot: no Result or Value is moved on the way out.
using FastAnswer = std::optional<Result<Value>>;

// A numeric literal as a double. Every kind but I64 and U64 is read as F64, so callers check
// is_number first. Integers beyond 2^53 may round.
double literal_number(const Value& v) {
  switch (v.kind()) {
    case ValueKind::I64: return static_cast<double>(v.i64_value());
    case ValueKind::U64: return static_cast<double>(v.u64_value());
    default: return v.f64_value();
  }
}

}  // namespace

// Takes the first field of that exact name; column i of the batch is field i of its schema.
Result<ColumnReader> ColumnReader::bind(const arrow::RecordBatch& table, std::string_view name) {
  const auto& fields = table.schema()->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return from_array(table.column(static_cast<int>(i)), name);
  }
  return Error("column " + debug_str(name) + " is missing");
}

Result<ColumnReader> ColumnReader::from_array(std::shared_ptr<arrow::Array> array, std::string_view name) {
  auto kind = reader_kind(array->type_id());
  if (!kind) return Error("unsupported DSL column type for " + debug_str(name) + ": " + display_type(*array->type()));
  // The kind comes from the type id alone; this check makes sure the object behind it is of the
  // class that kind casts to.
  if (!has_class(*array, *kind)) return Error("column " + debug_str(name) + " does not match its Arrow type");
  // Its cells become values, which may not nest deeper than that (dsl/value.h).
  if (type_deeper_than(*array->type(), kMaxNesting)) {
    return Error("column " + debug_str(name) + " nests lists and structs deeper than " +
                 std::to_string(kMaxNesting) + " levels");
  }

  ColumnReader r;
  r.kind_ = *kind;
  r.offset_ = array->offset();
  // Validity is kept only when some cell is null, so is_null costs a single pointer test on
  // columns without nulls.
  if (array->null_count() > 0) r.validity_ = array->null_bitmap_data();
  switch (*kind) {
    case ReaderKind::Boolean: {
      // Booleans are bit-packed and buffers[1] is their value bitmap. Their offset cannot be
      // folded into a byte pointer, so value and eval_scalar_literal add offset_ to the row.
      const auto& buffer = array->data()->buffers[1];
      r.values_ = buffer ? buffer->data() : nullptr;
      break;
    }
    case ReaderKind::Int8: case ReaderKind::Int16: case ReaderKind::Int32: case ReaderKind::Int64:
    case ReaderKind::UInt8: case ReaderKind::UInt16: case ReaderKind::UInt32: case ReaderKind::UInt64:
    case ReaderKind::Float32: case ReaderKind::Float64:
      r.values_ = static_cast<const arrow::PrimitiveArray&>(*array).values()
                      ? static_cast<const arrow::PrimitiveArray&>(*array).values()->data()
                      : nullptr;
      if (r.values_ != nullptr) {
        const int width = array->type()->byte_width();
        // The offset is applied here in bytes: offset 5 on an Int32 column moves values_ by 20, so
        // number_at and value index by the row alone.
        r.values_ += r.offset_ * width;
      }
      break;
    case ReaderKind::Utf8: {
      const auto& s = static_cast<const arrow::StringArray&>(*array);
      // raw_value_offsets already starts at the array's own first offset, so string_at indexes it
      // by row, while the offsets themselves index data_ from the buffer's start.
      r.values_ = reinterpret_cast<const std::uint8_t*>(s.raw_value_offsets());
      r.data_ = s.value_data() ? s.value_data()->data() : nullptr;
      break;
    }
    case ReaderKind::LargeUtf8: {
      const auto& s = static_cast<const arrow::LargeStringArray&>(*array);
      r.values_ = reinterpret_cast<const std::uint8_t*>(s.raw_value_offsets());
      r.data_ = s.value_data() ? s.value_data()->data() : nullptr;
      break;
    }
    // Utf8View, List, LargeList and Struct keep no raw pointers and read through array_.
    default:
      break;  // read through the typed array object
  }
  // Moved only after every use above, since the local `array` is empty afterwards.
  r.array_ = std::move(array);
  return r;
}

// Widens a numeric cell to double; the default case reads Float64, so only numeric kinds may be
// passed. Int64 and UInt64 values beyond 2^53 may round.
double ColumnReader::number_at(std::int64_t row) const {
  switch (kind_) {
    case ReaderKind::Int8: return load<std::int8_t>(values_, row);
    case ReaderKind::Int16: return load<std::int16_t>(values_, row);
    case ReaderKind::Int32: return load<std::int32_t>(values_, row);
    case ReaderKind::Int64: return static_cast<double>(load<std::int64_t>(values_, row));
    case ReaderKind::UInt8: return load<std::uint8_t>(values_, row);
    case ReaderKind::UInt16: return load<std::uint16_t>(values_, row);
    case ReaderKind::UInt32: return load<std::uint32_t>(values_, row);
    case ReaderKind::UInt64: return static_cast<double>(load<std::uint64_t>(values_, row));
    case ReaderKind::Float32: return load<float>(values_, row);
    default: return load<double>(values_, row);
  }
}

// A Utf8 cell lies between offsets `row` and `row + 1`: offsets 4 and 9 give the five bytes
// data_[4, 9). The default case reads the array as Utf8View. No null test is made here.
std::string_view ColumnReader::string_at(std::int64_t row) const {
  switch (kind_) {
    case ReaderKind::Utf8: {
      auto begin = load<std::int32_t>(values_, row);
      auto end = load<std::int32_t>(values_, row + 1);
      return {reinterpret_cast<const char*>(data_) + begin, static_cast<std::size_t>(end - begin)};
    }
    case ReaderKind::LargeUtf8: {
      auto begin = load<std::int64_t>(values_, row);
      auto end = load<std::int64_t>(values_, row + 1);
      return {reinterpret_cast<const char*>(data_) + begin, static_cast<std::size_t>(end - begin)};
    }
    default:
      return static_cast<const arrow::StringViewArray&>(*array_).GetView(row);
  }
}

Result<Value> ColumnReader::value(std::int64_t row) const {
  // Nullness is tested first, so the typed reads below never look at the slot of a null cell.
  if (is_null(row)) return Value();
  switch (kind_) {
    // Boolean bits were left unshifted at binding, hence offset_ + row.
    case ReaderKind::Boolean: return Value::boolean(bit(values_, offset_ + row));
    case ReaderKind::Int8: return Value::i64(load<std::int8_t>(values_, row));
    case ReaderKind::Int16: return Value::i64(load<std::int16_t>(values_, row));
    case ReaderKind::Int32: return Value::i64(load<std::int32_t>(values_, row));
    case ReaderKind::Int64: return Value::i64(load<std::int64_t>(values_, row));
    case ReaderKind::UInt8: return Value::u64(load<std::uint8_t>(values_, row));
    case ReaderKind::UInt16: return Value::u64(load<std::uint16_t>(values_, row));
    case ReaderKind::UInt32: return Value::u64(load<std::uint32_t>(values_, row));
    case ReaderKind::UInt64: return Value::u64(load<std::uint64_t>(values_, row));
    case ReaderKind::Float32: return Value::f64(load<float>(values_, row));
    case ReaderKind::Float64: return Value::f64(load<double>(values_, row));
    case ReaderKind::Utf8:
    case ReaderKind::LargeUtf8:
    case ReaderKind::Utf8View: return Value::str(string_at(row));
    case ReaderKind::List: return list_cell(static_cast<const arrow::ListArray&>(*array_), row);
    case ReaderKind::LargeList: return list_cell(static_cast<const arrow::LargeListArray&>(*array_), row);
    case ReaderKind::Struct: return struct_row_to_value(static_cast<const arrow::StructArray&>(*array_), row);
  }
  return Value();
}

std::optional<Result<Value>> ColumnReader::eval_scalar_literal(std::int64_t row, ScalarOp op,
                                                               const Value& literal, bool swapped) const {
  // A nested cell would have to be built as a Value; nullopt sends the caller to the general
  // comparison.
  if (kind_ == ReaderKind::List || kind_ == ReaderKind::LargeList || kind_ == ReaderKind::Struct) {
    return std::nullopt;
  }
  const bool ordering = op != ScalarOp::Eq && op != ScalarOp::NotEq;
  // Null on either side: equality is decided by nullness alone, orderings are Null.
  const bool cell_null = is_null(row);
  if (cell_null || literal.is_null()) {
    if (ordering) return FastAnswer(std::in_place, Value());
    // Both Null gives Eq true; one Null gives Eq false and NotEq true.
    const bool equal = cell_null && literal.is_null();
    return FastAnswer(std::in_place, Value::boolean(op == ScalarOp::Eq ? equal : !equal));
  }
  // Both sides compare as doubles, so an Int64 cell of 2 equals a Float64 literal of 2.0. NaN
  // makes an ordering an error, while Eq and NotEq follow IEEE rules, where NaN equals nothing.
  if (is_numeric() && literal.is_number()) {
    const double v = number_at(row);
    const double l = literal_number(literal);
    if (ordering && (std::isnan(v) || std::isnan(l))) return FastAnswer(std::in_place, Error("cannot compare values"));
    // With `swapped`, the question 5 < cell is asked as holds(Lt, 5, cell), keeping the literal on
    // the left.
    return FastAnswer(std::in_place, Value::boolean(swapped ? holds(op, l, v) : holds(op, v, l)));
  }
  if (kind_ == ReaderKind::Boolean && literal.kind() == ValueKind::Bool) {
    const bool v = bit(values_, offset_ + row);
    const bool l = literal.bool_value();
    // Booleans compare as integers, so false orders before true.
    return FastAnswer(std::in_place, Value::boolean(swapped ? holds(op, l, v) : holds(op, v, l)));
  }
  if ((kind_ == ReaderKind::Utf8 || kind_ == ReaderKind::LargeUtf8 || kind_ == ReaderKind::Utf8View) &&
      literal.kind() == ValueKind::Str) {
    // Byte-wise order (string_view compares bytes as unsigned); a proper prefix orders first.
    const int c = string_at(row).compare(literal.str_value());
    // `c` is the sign of the cell against the literal. Cell "b" against literal "a" gives c > 0:
    // Lt unswapped is holds(Lt, c, 0), false, and Lt swapped, meaning "a" < "b", is holds(Lt, 0,
    // c), true.
    return FastAnswer(std::in_place, Value::boolean(swapped ? holds(op, 0, c) : holds(op, c, 0)));
  }
  // Kinds that never compare: unequal, and no ordering.
  if (ordering) return FastAnswer(std::in_place, Error("cannot compare values"));
  // Mismatched kinds, such as a string cell against a number literal: Eq gives false and NotEq
  // true.
  return FastAnswer(std::in_place, Value::boolean(op == ScalarOp::NotEq));
}

Result<Value> array_row_to_value(const arrow::Array& array, std::int64_t row) {
  auto kind = reader_kind(array.type_id());
  if (!kind || !has_class(array, *kind)) {
    // An array of the Null type holds nothing but nulls (Polars writes the all-null list
    // literal [None] this way); its cells are Null like any other null cell.
    if (array.type_id() == arrow::Type::NA) return Value();
    return Error("unsupported list/struct value type: " + display_type(*array.type()));
  }
  // IsNull goes through Arrow's accessor, which applies the array's offset itself, unlike the raw
  // reads of ColumnReader.
  if (array.IsNull(row)) return Value();
  switch (*kind) {
    case ReaderKind::Boolean: return Value::boolean(static_cast<const arrow::BooleanArray&>(array).Value(row));
    case ReaderKind::Int8: return Value::i64(static_cast<const arrow::Int8Array&>(array).Value(row));
    case ReaderKind::Int16: return Value::i64(static_cast<const arrow::Int16Array&>(array).Value(row));
    case ReaderKind::Int32: return Value::i64(static_cast<const arrow::Int32Array&>(array).Value(row));
    case ReaderKind::Int64: return Value::i64(static_cast<const arrow::Int64Array&>(array).Value(row));
    case ReaderKind::UInt8: return Value::u64(static_cast<const arrow::UInt8Array&>(array).Value(row));
    case ReaderKind::UInt16: return Value::u64(static_cast<const arrow::UInt16Array&>(array).Value(row));
    case ReaderKind::UInt32: return Value::u64(static_cast<const arrow::UInt32Array&>(array).Value(row));
    case ReaderKind::UInt64: return Value::u64(static_cast<const arrow::UInt64Array&>(array).Value(row));
    case ReaderKind::Float32: return Value::f64(static_cast<const arrow::FloatArray&>(array).Value(row));
    case ReaderKind::Float64: return Value::f64(static_cast<const arrow::DoubleArray&>(array).Value(row));
    case ReaderKind::Utf8: return Value::str(static_cast<const arrow::StringArray&>(array).GetView(row));
    case ReaderKind::LargeUtf8: return Value::str(static_cast<const arrow::LargeStringArray&>(array).GetView(row));
    case ReaderKind::Utf8View: return Value::str(static_cast<const arrow::StringViewArray&>(array).GetView(row));
    case ReaderKind::List: return list_cell(static_cast<const arrow::ListArray&>(array), row);
    case ReaderKind::LargeList: return list_cell(static_cast<const arrow::LargeListArray&>(array), row);
    case ReaderKind::Struct: return struct_row_to_value(static_cast<const arrow::StructArray&>(array), row);
  }
  return Value();
}

// The first failing row ends the conversion with its error, and the rows built before it are
// dropped.
Result<ValueList> array_to_values(const arrow::Array& array) {
  ValueList out;
  out.reserve(static_cast<std::size_t>(array.length()));
  for (std::int64_t row = 0; row < array.length(); ++row) {
    QV_ASSIGN_OR_RETURN(Value v, array_row_to_value(array, row));
    out.push_back(std::move(v));
  }
  return out;
}

Result<Value> struct_row_to_value(const arrow::StructArray& array, std::int64_t row) {
  // A null struct row is Null as a whole, and its fields are not read.
  if (array.IsNull(row)) return Value();
  const auto& type = *array.struct_type();
  StructFields fields;
  fields.reserve(static_cast<std::size_t>(type.num_fields()));
  for (int i = 0; i < type.num_fields(); ++i) {
    // field(i) is the child column aligned with the struct's own offset.
    QV_ASSIGN_OR_RETURN(Value v, array_row_to_value(*array.field(i), row));
    fields.emplace_back(type.field(i)->name(), std::move(v));
  }
  return Value::struct_(std::move(fields));
}

namespace {

// Single-threaded borrow of a ReaderMap, in the manner of a borrow-checked cell: many shared
// borrows or one exclusive one. Overlaps cannot come from user input, only from a bug here.
class Borrow {
 public:
  // A shared borrow aborts only against an exclusive one (-1); an exclusive one needs the count at
  // 0. A count of 2 followed by an exclusive borrow aborts.
  Borrow(int& borrows, bool exclusive) : borrows_(borrows), exclusive_(exclusive) {
    if (exclusive ? borrows_ != 0 : borrows_ < 0) std::abort();
    borrows_ = exclusive ? -1 : borrows_ + 1;
  }
  // Ending an exclusive borrow resets the count to 0; ending a shared one counts down.
  ~Borrow() { borrows_ = exclusive_ ? 0 : borrows_ - 1; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  int& borrows_;
  bool exclusive_;
};

}  // namespace

Result<ColumnReader> PayloadCache::reader(ReaderMap& map, const arrow::RecordBatch& table, std::string_view name,
                                          const Repo* repo) {
  {
    // The shared borrow ends with this block, before binding, because the insert below takes the
    // exclusive borrow, which would abort while the shared one is held.
    Borrow shared(map.borrows_, false);
    // absl may spell its string_view type apart from std::string_view.
    if (auto it = map.map_.find(absl::string_view(name.data(), name.size())); it != map.map_.end()) {
      // Returns a copy of the cached reader, sharing its column through array_.
      return it->second;
    }
  }
  // Validation runs only on a miss, so at most once per map and name; its error returns before
  // anything is cached.
  if (repo != nullptr) QV_TRY(repo->validate_payload(table, name));
  QV_ASSIGN_OR_RETURN(ColumnReader reader, ColumnReader::bind(table, name));
  {
    Borrow exclusive(map.borrows_, true);
    // The lookup above just missed, so this entry is new; the map keeps its own copy and the
    // caller gets another.
    map.map_.emplace(std::string(name), reader);
  }
  return reader;
}

}  // namespace qv
