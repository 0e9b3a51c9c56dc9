// Small Arrow tables for the C++ units.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::testing {

// nullopt entries become Arrow nulls. Append results are checked with EXPECT so a failure is
// recorded without stopping the test.
inline std::shared_ptr<arrow::Array> u64_array(const std::vector<std::optional<std::uint64_t>>& v) {
  arrow::UInt64Builder b;
  for (auto x : v) {
    if (x) {
      EXPECT_TRUE(b.Append(*x).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> str_array(const std::vector<std::optional<std::string>>& v) {
  arrow::StringBuilder b;
  for (const auto& x : v) {
    if (x) {
      EXPECT_TRUE(b.Append(*x).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return b.Finish().ValueOrDie();
}

// Has no null entries, unlike the u64 and string builders.
inline std::shared_ptr<arrow::Array> i64_array(const std::vector<std::int64_t>& v) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues(v).ok());
  return b.Finish().ValueOrDie();
}

// A record batch from (name, column) pairs; all columns must have `rows` rows.
inline std::shared_ptr<arrow::RecordBatch> batch(
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns,
    std::int64_t rows = -1) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    if (rows < 0) rows = array->length();
    arrays.push_back(array);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows < 0 ? 0 : rows, arrays);
}

// Node table with u64 ids and edge table with u64 id/src/dest.
inline std::shared_ptr<arrow::RecordBatch> u64_nodes(const std::vector<std::uint64_t>& ids) {
  // Widens the plain ids to optionals so u64_array can take them; the result has no nulls.
  std::vector<std::optional<std::uint64_t>> v(ids.begin(), ids.end());
  return batch({{"id", u64_array(v)}});
}

struct EdgeRow {
  std::uint64_t id, src, dest;
};
// Splits the rows into three parallel columns, one each for id, src and dest.
inline std::shared_ptr<arrow::RecordBatch> u64_edges(const std::vector<EdgeRow>& rows) {
  std::vector<std::optional<std::uint64_t>> id, src, dest;
  for (const auto& r : rows) {
    id.push_back(r.id);
    src.push_back(r.src);
    dest.push_back(r.dest);
  }
  return batch({{"id", u64_array(id)}, {"src", u64_array(src)}, {"dest", u64_array(dest)}});
}

template <class T>
T expect_ok(Result<T> result) {
  // Records a failure, with the error text, when the result is an error, then still unwraps it.
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
  return std::move(result).value();
}

template <class T>
std::string error_text(const Result<T>& result) {
  EXPECT_FALSE(result.ok());
  // Returns "<ok>" on success so that a comparison against an expected message fails visibly.
  return result.ok() ? std::string("<ok>") : result.error().display();
}

}  // namespace qv::testing
