// Result paths as Arrow record batches, built straight from the paths a search keeps (no
// intermediate objects per path), for results read as tables (pyarrow, Polars, DuckDB).
//
// Columns, in this order:
//   start                the start node's id
//   nodes                large_list of the path's node ids, start node first
//   edges                large_list of the path's edge ids
//   <one per variable>   the final state's value of each state variable, in the kernel's order
//   intermediate_states  large_list of struct<one field per variable>, one element per node;
//                        only when the search was asked for them
// Ids are uint64 on u64 graphs and large_string on string graphs. A state column's type is the
// one that holds every value of the variable without loss (see `ValueSketch`); a variable named
// like one of the fixed columns gets its column as "state.<name>".
//
// A conversion runs in two passes: `observe` every path (the types of the state values, and on
// owned paths the names of variables not known yet), then `build` record batches of chunks of
// them. Observations add up, so a stream keeps one builder for all its batches: a batch's column
// types are then those of every value seen so far, and only widen from batch to batch.
#pragma once

#include <arrow/type_fwd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dsl/value.h"
#include "graph/graph_id.h"
#include "traversal/compact_batch.h"
#include "traversal/native/owned_result.h"

namespace qv {

// The kinds of all the values one column has to hold, accumulated value by value (the items of
// a list and the fields of a struct have sketches of their own). The column type that follows:
//   no value but Null                   null
//   Bool                                bool
//   integers only                       int64; uint64 when one exceeds int64 and none is negative
//   integers and floats, floats only    float64
//   Str                                 large_string
//   List                                large_list of its items' type (null when all are empty)
//   Struct                              struct of every field name seen, in first-seen order; a
//                                       value without a field has null there
//   anything else (kinds that do not go together at any depth: a string and a number, a list
//   and a struct, a negative integer and one above int64's range)
//                                       large_string holding each value's JSON text (Null stays
//                                       null; NaN and infinities are JSON null, as everywhere
//                                       values are written as JSON)
class ValueSketch {
 public:
  ValueSketch() = default;
  ValueSketch(ValueSketch&&) noexcept = default;
  ValueSketch& operator=(ValueSketch&&) noexcept = default;
  ValueSketch(const ValueSketch& other) { merge(other); }
  ValueSketch& operator=(const ValueSketch& other) {
    if (this != &other) {
      *this = ValueSketch();
      merge(other);
    }
    return *this;
  }

  void add(const Value& value);
  void merge(const ValueSketch& other);

 private:
  friend struct ColumnPlan;

  bool bool_ = false;
  bool int_ = false;
  bool negative_ = false;   // an I64 below zero
  bool above_i64_ = false;  // a U64 above int64's range
  bool float_ = false;
  bool str_ = false;
  bool list_ = false;
  bool struct_ = false;
  std::unique_ptr<ValueSketch> items_;                     // with list_
  std::vector<std::pair<std::string, ValueSketch>> fields_;  // with struct_, first-seen order
};

// The column type a sketch leads to, with what is needed to write values into it.
struct ColumnPlan {
  enum class Kind : std::uint8_t { Null, Bool, Int64, UInt64, Float64, Str, List, Struct, Json };

  static ColumnPlan of(const ValueSketch& sketch);

  Kind kind = Kind::Null;
  std::shared_ptr<arrow::DataType> type;
  std::vector<ColumnPlan> children;      // List: the items; Struct: one per field
  std::vector<std::string> field_names;  // Struct
};

// What a batch's id columns hold, so that they are built in buffers of their exact size.
struct PathBatchSizes {
  std::int64_t rows = 0;
  std::int64_t nodes = 0;
  std::int64_t edges = 0;
  std::int64_t steps = 0;        // intermediate states
  std::int64_t start_bytes = 0;  // string ids only
  std::int64_t node_bytes = 0;
  std::int64_t edge_bytes = 0;
};

class PathArrowBuilder {
 public:
  // `state_names`: the variables known in advance, in column order (an expression kernel's);
  // owned paths may bring more, which join in the order they are first seen.
  PathArrowBuilder(IdKind ids, std::vector<std::string> state_names, bool intermediate_states);

  void observe(const CompactPathRef& path);
  void observe(const OwnedGraphPath& path);

  // The schema of what has been observed so far.
  std::shared_ptr<arrow::Schema> schema();

  // Adds a path to the sizes of the batch it will be built in.
  void count(const CompactPathRef& path, PathBatchSizes& sizes) const;
  void count(const OwnedGraphPath& path, PathBatchSizes& sizes) const;

  // One record batch of the paths of `parts`, in order, under `schema()`. Every path must have
  // been observed. `sizes`: their counts when the caller has them (else they are counted here).
  Result<std::shared_ptr<arrow::RecordBatch>> build(std::span<const CompactSlice> parts,
                                                    const PathBatchSizes* sizes = nullptr);
  Result<std::shared_ptr<arrow::RecordBatch>> build(std::span<const std::span<const OwnedGraphPath>> parts,
                                                    const PathBatchSizes* sizes = nullptr);

  const std::vector<std::string>& state_names() const { return names_; }

 private:
  // Whether an owned path's state holds exactly the known variables, in their order.
  bool aligned(const NamedState& state) const;
  // The value of variable `i` in an owned path's state (`aligned`: what aligned() said of it);
  // null when it has none.
  const Value* named_value(const NamedState& state, std::size_t i, bool aligned) const;
  void observe_named(const NamedState& state);
  void replan();
  template <class P>
  void count_path(const P& path, PathBatchSizes& sizes) const;
  template <class P, class Part>
  Result<std::shared_ptr<arrow::RecordBatch>> build_parts(std::span<const Part> parts,
                                                          const PathBatchSizes* sizes);
  IdKind ids_;
  bool intermediate_states_;
  std::vector<std::string> names_;
  std::vector<ValueSketch> sketches_;  // one per name
  std::vector<ColumnPlan> plans_;      // one per name, as of the last schema()
  std::shared_ptr<arrow::Schema> schema_;
};

// The paths of a whole result as record batches of at most `max_rows` rows each. `parts` holds
// the result's paths in order, in any number of lists: spans of paths, or slices of compact
// batches.
template <class Part>
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> paths_to_batches(
    PathArrowBuilder& builder, std::span<const Part> parts,
    std::size_t max_rows = std::size_t{1} << 20) {
  // One pass over the paths for their types and the sizes of the batches they go to (each pass
  // over a large result reads it from memory again).
  std::vector<PathBatchSizes> sizes;
  std::size_t row = 0;
  for (const auto& part : parts) {
    for (const auto& path : part) {
      if (row++ % max_rows == 0) sizes.emplace_back();
      builder.observe(path);
      builder.count(path, sizes.back());
    }
  }
  builder.schema();
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  std::vector<Part> chunk;
  std::size_t rows = 0;
  auto flush = [&]() -> Status {
    if (rows == 0) return ok_status();
    QV_ASSIGN_OR_RETURN(auto batch, builder.build(std::span<const Part>(chunk), &sizes[out.size()]));
    out.push_back(std::move(batch));
    chunk.clear();
    rows = 0;
    return ok_status();
  };
  for (Part part : parts) {
    while (!part.empty()) {
      const std::size_t take = std::min(part.size(), max_rows - rows);
      chunk.push_back(part.first(take));
      part = part.subspan(take);
      rows += take;
      if (rows == max_rows) QV_TRY(flush());
    }
  }
  QV_TRY(flush());
  return out;
}

}  // namespace qv
