/*
 * Turns search result paths into Arrow record batches. For each state variable, a ValueSketch
 * records which kinds of value have appeared, and does the same recursively for list items and
 * struct fields. ColumnPlan::of turns a sketch into one Arrow type, and falls back to JSON text
 * when kinds mix. PathArrowBuilder gathers sketches through observe() across batches. replan()
 * then derives the plans and the schema, and build() counts the paths to reserve exact room before
 * it writes the id columns, one column per variable and, optionally, the intermediate states. A
 * path must be observed before it is built, or its values may not fit their column.
 */
#include "traversal/arrow_paths.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "arrow/arrow_status.h"

namespace qv {

namespace {

// Column names a state variable may not take; replan prefixes a clashing variable name with
// "state." until the name is unique.
constexpr std::string_view kFixedColumns[] = {"start", "nodes", "edges", "intermediate_states"};

}  // namespace

// ---- ValueSketch -------------------------------------------------------------------------------

void ValueSketch::add(const Value& value) {
  // Flags are only ever set, never cleared, so a sketch is the union of every value added; Null
  // records nothing because every state column is nullable.
  switch (value.kind()) {
    case ValueKind::Null: return;
    case ValueKind::Bool: bool_ = true; return;
    case ValueKind::I64:
      int_ = true;
      // negative_ and above_i64_ together decide between int64, uint64 and JSON in ColumnPlan::of.
      if (value.i64_value() < 0) negative_ = true;
      return;
    case ValueKind::U64:
      int_ = true;
      // Only a U64 above INT64_MAX forces uint64; for example, 5 stored as U64 still fits an int64
      // column.
      if (value.u64_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        above_i64_ = true;
      }
      return;
    case ValueKind::F64: float_ = true; return;
    case ValueKind::Str: str_ = true; return;
    case ValueKind::List:
      list_ = true;
      // The items of all lists share one sketch, so [1] in one value and ["a"] in another make the
      // items mixed, and the list column becomes JSON.
      if (!items_) items_ = std::make_unique<ValueSketch>();
      for (const Value& item : value.list_items()) items_->add(item);
      return;
    case ValueKind::Struct: {
      struct_ = true;
      const StructFields& fields = value.struct_fields();
      for (std::size_t k = 0; k < fields.size(); ++k) {
        const std::string& name = fields[k].first;
        // Values of one variable usually list their fields in one order: try the same place.
        ValueSketch* field = nullptr;
        // When field k has the same name as in earlier values the slot is found at once; otherwise
        // a linear search runs, and an unseen name is appended, so struct fields keep their
        // first-seen order.
        if (k < fields_.size() && fields_[k].first == name) {
          field = &fields_[k].second;
        } else {
          for (auto& [known, sketch] : fields_) {
            if (known == name) {
              field = &sketch;
              break;
            }
          }
        }
        // The pointer is taken from the element emplace_back returns, so it is valid even when
        // fields_ reallocates.
        if (field == nullptr) field = &fields_.emplace_back(name, ValueSketch()).second;
        field->add(fields[k].second);
      }
      return;
    }
  }
}

// The same union as add, over a whole sketch: flags are ORed, item and field sketches merge
// recursively, and fields new to this sketch are appended in the other's order.
void ValueSketch::merge(const ValueSketch& other) {
  bool_ |= other.bool_;
  int_ |= other.int_;
  negative_ |= other.negative_;
  above_i64_ |= other.above_i64_;
  float_ |= other.float_;
  str_ |= other.str_;
  list_ |= other.list_;
  struct_ |= other.struct_;
  if (other.items_) {
    if (!items_) items_ = std::make_unique<ValueSketch>();
    items_->merge(*other.items_);
  }
  for (const auto& [name, sketch] : other.fields_) {
    ValueSketch* field = nullptr;
    for (auto& [known, mine] : fields_) {
      if (known == name) {
        field = &mine;
        break;
      }
    }
    if (field == nullptr) field = &fields_.emplace_back(name, ValueSketch()).second;
    field->merge(sketch);
  }
}

// ---- ColumnPlan --------------------------------------------------------------------------------

ColumnPlan ColumnPlan::of(const ValueSketch& s) {
  ColumnPlan plan;
  auto json = [] {
    ColumnPlan fallback;
    fallback.kind = Kind::Json;
    fallback.type = arrow::large_utf8();
    return fallback;
  };
  // Integers and floats count as one family, so 1 and 2.5 give a float64 column, while any two
  // other families, such as bool and str, give JSON.
  const int families = int{s.bool_} + int{s.int_ || s.float_} + int{s.str_} + int{s.list_} +
                       int{s.struct_};
  if (families > 1) return json();
  if (s.bool_) {
    plan.kind = Kind::Bool;
    plan.type = arrow::boolean();
  } else if (s.float_) {
    plan.kind = Kind::Float64;
    plan.type = arrow::float64();
  } else if (s.int_) {
    // For example, -1 and 2^64-1 in one variable.
    if (s.negative_ && s.above_i64_) return json();  // no 64-bit integer type holds both
    plan.kind = s.above_i64_ ? Kind::UInt64 : Kind::Int64;
    plan.type = s.above_i64_ ? arrow::uint64() : arrow::int64();
  } else if (s.str_) {
    plan.kind = Kind::Str;
    plan.type = arrow::large_utf8();
  } else if (s.list_) {
    // An item sketch that recorded no kind, as when only empty lists or null items were seen,
    // plans a null-typed item column.
    ColumnPlan items = s.items_ ? of(*s.items_) : ColumnPlan{Kind::Null, arrow::null(), {}, {}};
    // A JSON item or field makes the whole column JSON, so JSON text is never nested inside a list
    // or struct.
    if (items.kind == Kind::Json) return json();
    plan.kind = Kind::List;
    plan.type = arrow::large_list(arrow::field("item", items.type));
    plan.children.push_back(std::move(items));
  } else if (s.struct_) {
    arrow::FieldVector fields;
    for (const auto& [name, sketch] : s.fields_) {
      ColumnPlan field = of(sketch);
      if (field.kind == Kind::Json) return json();
      fields.push_back(arrow::field(name, field.type));
      plan.children.push_back(std::move(field));
      plan.field_names.push_back(name);
    }
    plan.kind = Kind::Struct;
    plan.type = arrow::struct_(std::move(fields));
  } else {
    // Only nulls, or nothing, were seen: a null column, into which write_value writes nothing but
    // nulls.
    plan.kind = Kind::Null;
    plan.type = arrow::null();
  }
  return plan;
}

namespace {

// ---- Writing values ----------------------------------------------------------------------------

arrow::Status misfit() {
  return arrow::Status::UnknownError("a state value does not fit the column planned for it");
}

// The value a struct gives to field `name`: the last field of that name (as in the dicts the
// same state becomes in Python), or none.
const Value* field_value(const StructFields& fields, const std::string& name) {
  // Searching from the end makes the last field of a repeated name win.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

arrow::Status write_value(const ColumnPlan& plan, arrow::ArrayBuilder* b, const Value* v) {
  using Kind = ColumnPlan::Kind;
  // A missing or null value becomes a null in every kind of column, the Null kind included.
  if (v == nullptr || v->is_null()) return b->AppendNull();
  switch (plan.kind) {
    // A non-null value in a null column was never observed when the plan was made.
    case Kind::Null: return misfit();
    case Kind::Bool:
      if (v->kind() != ValueKind::Bool) return misfit();
      return static_cast<arrow::BooleanBuilder*>(b)->Append(v->bool_value());
    case Kind::Int64: {
      auto* out = static_cast<arrow::Int64Builder*>(b);
      if (v->kind() == ValueKind::I64) return out->Append(v->i64_value());
      // A U64 up to INT64_MAX is converted; a larger one reaches an int64 column only if it was
      // never observed, and is refused.
      if (v->kind() == ValueKind::U64 &&
          v->u64_value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return out->Append(static_cast<std::int64_t>(v->u64_value()));
      }
      return misfit();
    }
    case Kind::UInt64: {
      auto* out = static_cast<arrow::UInt64Builder*>(b);
      if (v->kind() == ValueKind::U64) return out->Append(v->u64_value());
      // A non-negative I64 converts; -3, for example, does not fit a uint64 column.
      if (v->kind() == ValueKind::I64 && v->i64_value() >= 0) {
        return out->Append(static_cast<std::uint64_t>(v->i64_value()));
      }
      return misfit();
    }
    case Kind::Float64: {
      auto* out = static_cast<arrow::DoubleBuilder*>(b);
      switch (v->kind()) {
        case ValueKind::F64: return out->Append(v->f64_value());
        // Integers widen to double, which is exact only up to 2^53.
        case ValueKind::I64: return out->Append(static_cast<double>(v->i64_value()));
        case ValueKind::U64: return out->Append(static_cast<double>(v->u64_value()));
        default: return misfit();
      }
    }
    case Kind::Str:
      if (v->kind() != ValueKind::Str) return misfit();
      return static_cast<arrow::LargeStringBuilder*>(b)->Append(v->str_value());
    case Kind::List: {
      if (v->kind() != ValueKind::List) return misfit();
      auto* out = static_cast<arrow::LargeListBuilder*>(b);
      // The list entry is opened before its items are written; children[0] is the item plan that
      // ColumnPlan::of set.
      ARROW_RETURN_NOT_OK(out->Append());
      arrow::ArrayBuilder* items = out->value_builder();
      for (const Value& item : v->list_items()) {
        ARROW_RETURN_NOT_OK(write_value(plan.children[0], items, &item));
      }
      return arrow::Status::OK();
    }
    case Kind::Struct: {
      if (v->kind() != ValueKind::Struct) return misfit();
      auto* out = static_cast<arrow::StructBuilder*>(b);
      ARROW_RETURN_NOT_OK(out->Append());
      const StructFields& fields = v->struct_fields();
      // Fields are written in plan order and looked up by name, so a value that lacks a field gets
      // a null there and fields beyond the plan are ignored.
      for (std::size_t i = 0; i < plan.children.size(); ++i) {
        ARROW_RETURN_NOT_OK(write_value(plan.children[i], out->field_builder(static_cast<int>(i)),
                                        field_value(fields, plan.field_names[i])));
      }
      return arrow::Status::OK();
    }
    case Kind::Json:
      // A value of any kind, nested values included, is stored as its compact JSON text.
      return static_cast<arrow::LargeStringBuilder*>(b)->Append(compact_json(v->to_value()));
  }
  return misfit();
}

// ---- Ids ---------------------------------------------------------------------------------------

template <class Id>
std::string_view id_text(const Id& id) {
  return std::string_view(id.as_str());
}

// Appends ids of one kind to a uint64 or large_string builder whose room was reserved (u64 ids
// without a check: the caller makes sure the room is there).
class IdWriter {
 public:
  explicit IdWriter(IdKind kind) : kind_(kind) {}

  std::shared_ptr<arrow::ArrayBuilder> make() const {
    // The builder matches type(): UInt64 for u64 ids, large strings for everything else.
    if (kind_ == IdKind::U64) return std::make_shared<arrow::UInt64Builder>();
    return std::make_shared<arrow::LargeStringBuilder>();
  }
  std::shared_ptr<arrow::DataType> type() const {
    return kind_ == IdKind::U64 ? arrow::uint64() : arrow::large_utf8();
  }
  arrow::Status reserve(arrow::ArrayBuilder* b, std::int64_t count, std::int64_t bytes) const {
    ARROW_RETURN_NOT_OK(b->Reserve(count));
    // count reserves entries; only string ids also need room for their bytes.
    if (kind_ == IdKind::Str) {
      ARROW_RETURN_NOT_OK(static_cast<arrow::LargeStringBuilder*>(b)->ReserveData(bytes));
    }
    return arrow::Status::OK();
  }
  // An id of the other kind cannot come from the graph the ids were counted for.
  template <class Id>
  arrow::Status append(arrow::ArrayBuilder* b, const Id& id) const {
    if (kind_ == IdKind::U64) {
      if (!id.is_u64()) return arrow::Status::UnknownError("a path mixes id kinds");
      // UnsafeAppend never grows the buffer; build_parts checks its remaining room before each
      // path so that these appends stay inside what reserve made.
      static_cast<arrow::UInt64Builder*>(b)->UnsafeAppend(id.as_u64());
    } else {
      if (!id.is_str()) return arrow::Status::UnknownError("a path mixes id kinds");
      return static_cast<arrow::LargeStringBuilder*>(b)->Append(id_text(id));
    }
    return arrow::Status::OK();
  }
  template <class Id>
  std::int64_t bytes(const Id& id) const {
    // Used for sizing: u64 ids, and ids of the other kind, add no bytes.
    return kind_ == IdKind::Str && id.is_str() ? static_cast<std::int64_t>(id_text(id).size()) : 0;
  }

 private:
  IdKind kind_;
};

// ---- Reading paths of either form --------------------------------------------------------------

std::size_t node_count(const CompactPathRef& p) { return p.batch->node_count(p.index); }
// These overloads let count_path and build_parts read compact batch references and owned paths in
// the same way.
std::size_t edge_count(const CompactPathRef& p) { return p.batch->edge_count(p.index); }
GraphId node_at(const CompactPathRef& p, std::size_t k) { return p.batch->node(p.index, k); }
GraphId edge_at(const CompactPathRef& p, std::size_t k) { return p.batch->edge(p.index, k); }
std::size_t node_count(const OwnedGraphPath& p) { return p.nodes.size(); }
std::size_t edge_count(const OwnedGraphPath& p) { return p.edges.size(); }
const OwnedGraphId& node_at(const OwnedGraphPath& p, std::size_t k) { return p.nodes[k]; }
const OwnedGraphId& edge_at(const OwnedGraphPath& p, std::size_t k) { return p.edges[k]; }

bool has_steps(const CompactPathRef& p) { return p.batch->has_steps(); }
bool has_steps(const OwnedGraphPath& p) { return p.intermediate_states.has_value(); }
// A compact path has one state per node.
std::size_t step_count(const CompactPathRef& p) { return node_count(p); }
// Owned paths report the length of their own list; callers read it only after has_steps.
std::size_t step_count(const OwnedGraphPath& p) { return p.intermediate_states->size(); }

}  // namespace

// ---- PathArrowBuilder --------------------------------------------------------------------------

PathArrowBuilder::PathArrowBuilder(IdKind ids, std::vector<std::string> state_names,
                                   bool intermediate_states)
    : ids_(ids), intermediate_states_(intermediate_states), names_(std::move(state_names)) {
  // One sketch per known name; names given at construction fix the order of the first columns.
  sketches_.resize(names_.size());
}

void PathArrowBuilder::observe(const CompactPathRef& path) {
  const CompactPathBatch& batch = *path.batch;
  // Compact state is positional: only the first min(names, width) values are sketched, and any
  // further positions are ignored.
  const std::size_t width = std::min(names_.size(), batch.width());
  const std::span<const Value> state = batch.state(path.index);
  for (std::size_t i = 0; i < width; ++i) sketches_[i].add(state[i]);
  // Intermediate states are sketched into the same columns, because the step struct reuses each
  // variable's column type.
  if (batch.has_steps()) {
    const std::size_t nodes = batch.node_count(path.index);
    for (std::size_t k = 0; k < nodes; ++k) {
      const std::span<const Value> step = batch.step(path.index, k);
      for (std::size_t i = 0; i < width; ++i) sketches_[i].add(step[i]);
    }
  }
}

void PathArrowBuilder::observe_named(const NamedState& state) {
  for (std::size_t k = 0; k < state.size(); ++k) {
    const auto& [name, value] = state[k];
    std::size_t slot = names_.size();
    // The name at position k is tried first; otherwise a search runs, and an unseen name is
    // appended with a new sketch, so columns keep their first-seen order.
    if (k < names_.size() && names_[k] == name) {
      slot = k;
    } else {
      slot = std::find(names_.begin(), names_.end(), name) - names_.begin();
      if (slot == names_.size()) {
        names_.push_back(name);
        sketches_.emplace_back();
      }
    }
    sketches_[slot].add(value);
  }
}

void PathArrowBuilder::observe(const OwnedGraphPath& path) {
  observe_named(path.state);
  if (path.intermediate_states) {
    for (const NamedState& step : *path.intermediate_states) observe_named(step);
  }
}

bool PathArrowBuilder::aligned(const NamedState& state) const {
  // True only when the names match names_ position by position, which lets named_value index
  // directly instead of searching.
  if (state.size() != names_.size()) return false;
  for (std::size_t i = 0; i < state.size(); ++i) {
    if (state[i].first != names_[i]) return false;
  }
  return true;
}

const Value* PathArrowBuilder::named_value(const NamedState& state, std::size_t i,
                                           bool aligned) const {
  if (aligned) return &state[i].second;
  // As in the dicts of the same state, a later pair of one name wins.
  const std::string& name = names_[i];
  for (auto it = state.rbegin(); it != state.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

void PathArrowBuilder::replan() {
  // Plans and the schema are rebuilt from all sketches on every call, so a batch's types reflect
  // every path observed so far, not only its own.
  plans_.clear();
  plans_.reserve(sketches_.size());
  for (const ValueSketch& sketch : sketches_) plans_.push_back(ColumnPlan::of(sketch));

  const IdWriter ids(ids_);
  arrow::FieldVector fields{
      arrow::field("start", ids.type(), /*nullable=*/false),
      arrow::field("nodes", arrow::large_list(arrow::field("item", ids.type(), false)), false),
      arrow::field("edges", arrow::large_list(arrow::field("item", ids.type(), false)), false),
  };
  // A variable named like a fixed column (or like a renamed one) is prefixed until it is unique.
  std::vector<std::string> taken(std::begin(kFixedColumns), std::end(kFixedColumns));
  arrow::FieldVector step_fields;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    std::string column = names_[i];
    while (std::find(taken.begin(), taken.end(), column) != taken.end()) column = "state." + column;
    taken.push_back(column);
    // JSON text and plain strings share their type: the field's metadata tells them apart, for
    // readers that join tables of several searches (a distributed search joins its shards').
    std::shared_ptr<const arrow::KeyValueMetadata> meta;
    if (plans_[i].kind == ColumnPlan::Kind::Json) {
      meta = arrow::key_value_metadata({"quarvel.json"}, {"true"});
    }
    fields.push_back(arrow::field(column, plans_[i].type, true, meta));
    // Inside the step struct the plain names are kept, because no fixed column shares that level.
    step_fields.push_back(arrow::field(names_[i], plans_[i].type, true, meta));
  }
  // The intermediate column is added last; build_parts relies on this to find it at num_fields() -
  // 1.
  if (intermediate_states_) {
    fields.push_back(arrow::field(
        "intermediate_states",
        arrow::large_list(arrow::field("item", arrow::struct_(std::move(step_fields)), false))));
  }
  schema_ = arrow::schema(std::move(fields));
}

std::shared_ptr<arrow::Schema> PathArrowBuilder::schema() {
  // Each call replans, so asking again after further observe calls can give wider types.
  replan();
  return schema_;
}

template <class P>
void PathArrowBuilder::count_path(const P& path, PathBatchSizes& sizes) const {
  const IdWriter ids(ids_);
  const std::size_t nodes = node_count(path);
  const std::size_t edges = edge_count(path);
  // rows counts paths, while nodes and edges count ids, which size the item buffers of the list
  // columns.
  sizes.rows += 1;
  sizes.nodes += static_cast<std::int64_t>(nodes);
  sizes.edges += static_cast<std::int64_t>(edges);
  if (ids_ == IdKind::Str) {
    // The start column repeats the first node, so that node's bytes are counted once more for it.
    if (nodes > 0) sizes.start_bytes += ids.bytes(node_at(path, 0));
    for (std::size_t k = 0; k < nodes; ++k) sizes.node_bytes += ids.bytes(node_at(path, k));
    for (std::size_t k = 0; k < edges; ++k) sizes.edge_bytes += ids.bytes(edge_at(path, k));
  }
  // Steps are counted only when the column exists and the path carries steps, matching the room
  // build_parts reserves for the step structs.
  if (intermediate_states_ && has_steps(path)) {
    sizes.steps += static_cast<std::int64_t>(step_count(path));
  }
}

void PathArrowBuilder::count(const CompactPathRef& path, PathBatchSizes& sizes) const {
  count_path(path, sizes);
}

void PathArrowBuilder::count(const OwnedGraphPath& path, PathBatchSizes& sizes) const {
  count_path(path, sizes);
}

template <class P, class Part>
Result<std::shared_ptr<arrow::RecordBatch>> PathArrowBuilder::build_parts(
    std::span<const Part> parts, const PathBatchSizes* given) {
  // Replanning here makes every observed value fit; a value that was not observed may fail with
  // the misfit error.
  replan();
  constexpr bool kCompact = std::is_same_v<P, CompactPathRef>;
  const IdWriter ids(ids_);
  arrow::MemoryPool* pool = arrow::default_memory_pool();

  // Exact room for the id columns, so that building them never grows (and copies) a buffer.
  PathBatchSizes counted;
  // Callers may pass sizes they have already counted; otherwise a first pass counts every path.
  if (given == nullptr) {
    for (const auto& part : parts) {
      for (const P& path : part) count_path(path, counted);
    }
  }
  const PathBatchSizes& sizes = given != nullptr ? *given : counted;
  const std::int64_t rows = sizes.rows;
  const std::int64_t steps = sizes.steps;
  std::int64_t appended = 0;

  auto id_list = [&](std::int64_t count, std::int64_t bytes)
      -> arrow::Result<std::shared_ptr<arrow::LargeListBuilder>> {
    auto items = ids.make();
    ARROW_RETURN_NOT_OK(ids.reserve(items.get(), count, bytes));
    auto list = std::make_shared<arrow::LargeListBuilder>(
        pool, items, arrow::large_list(arrow::field("item", ids.type(), false)));
    ARROW_RETURN_NOT_OK(list->Reserve(rows));
    return list;
  };
  auto start = ids.make();
  QV_ARROW_TRY(ids.reserve(start.get(), rows, sizes.start_bytes));
  QV_ARROW_ASSIGN_OR_RETURN(auto nodes, id_list(sizes.nodes, sizes.node_bytes));
  QV_ARROW_ASSIGN_OR_RETURN(auto edges, id_list(sizes.edges, sizes.edge_bytes));
  arrow::ArrayBuilder* node_items = nodes->value_builder();
  arrow::ArrayBuilder* edge_items = edges->value_builder();

  std::vector<std::unique_ptr<arrow::ArrayBuilder>> states;
  for (const ColumnPlan& plan : plans_) {
    QV_ARROW_ASSIGN_OR_RETURN(auto builder, arrow::MakeBuilder(plan.type, pool));
    QV_ARROW_TRY(builder->Reserve(rows));
    states.push_back(std::move(builder));
  }
  // Used only when intermediate_states_ is set, in which case replan has put that column last.
  const int step_index = schema_->num_fields() - 1;
  std::unique_ptr<arrow::ArrayBuilder> step_lists;
  arrow::StructBuilder* step_structs = nullptr;
  if (intermediate_states_) {
    QV_ARROW_ASSIGN_OR_RETURN(step_lists,
                              arrow::MakeBuilder(schema_->field(step_index)->type(), pool));
    QV_ARROW_TRY(step_lists->Reserve(rows));
    // The struct builder lives inside the list builder and is given room for every counted step.
    step_structs = static_cast<arrow::StructBuilder*>(
        static_cast<arrow::LargeListBuilder*>(step_lists.get())->value_builder());
    QV_ARROW_TRY(step_structs->Reserve(steps));
  }

  // The room left for node and edge ids, checked before each path so that the unchecked u64
  // appends never pass what was reserved.
  std::int64_t node_room = sizes.nodes, edge_room = sizes.edges;
  auto append = [&](const P& path) -> arrow::Status {
    const std::size_t path_node_count = node_count(path);
    const std::size_t path_edge_count = edge_count(path);
    // Every path needs a first node, because the start column takes node 0.
    if (path_node_count == 0) return arrow::Status::UnknownError("a path without nodes");
    node_room -= static_cast<std::int64_t>(path_node_count);
    edge_room -= static_cast<std::int64_t>(path_edge_count);
    if (node_room < 0 || edge_room < 0) {
      return arrow::Status::UnknownError("a batch holds more ids than were counted");
    }
    ARROW_RETURN_NOT_OK(ids.append(start.get(), node_at(path, 0)));
    ARROW_RETURN_NOT_OK(nodes->Append());
    for (std::size_t k = 0; k < path_node_count; ++k) {
      ARROW_RETURN_NOT_OK(ids.append(node_items, node_at(path, k)));
    }
    ARROW_RETURN_NOT_OK(edges->Append());
    for (std::size_t k = 0; k < path_edge_count; ++k) {
      ARROW_RETURN_NOT_OK(ids.append(edge_items, edge_at(path, k)));
    }

    bool state_aligned = false;
    // Alignment is tested once per state, so each column's lookup can index directly when the
    // names line up.
    if constexpr (!kCompact) state_aligned = aligned(path.state);
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      const Value* value = nullptr;
      if constexpr (kCompact) {
        const std::span<const Value> state = path.batch->state(path.index);
        // Compact state is positional; a column beyond this batch's width receives a null.
        value = i < state.size() ? &state[i] : nullptr;
      } else {
        value = named_value(path.state, i, state_aligned);
      }
      ARROW_RETURN_NOT_OK(write_value(plans_[i], states[i].get(), value));
    }

    if (!intermediate_states_) return arrow::Status::OK();
    auto* lists = static_cast<arrow::LargeListBuilder*>(step_lists.get());
    // A path without intermediate states gets a null list, not an empty one.
    if (!has_steps(path)) return lists->AppendNull();
    ARROW_RETURN_NOT_OK(lists->Append());
    const std::size_t count = step_count(path);
    for (std::size_t k = 0; k < count; ++k) {
      ARROW_RETURN_NOT_OK(step_structs->Append());
      bool step_aligned = false;
      if constexpr (!kCompact) step_aligned = aligned((*path.intermediate_states)[k]);
      for (std::size_t i = 0; i < plans_.size(); ++i) {
        const Value* value = nullptr;
        if constexpr (kCompact) {
          const std::span<const Value> step = path.batch->step(path.index, k);
          value = i < step.size() ? &step[i] : nullptr;
        } else {
          value = named_value((*path.intermediate_states)[k], i, step_aligned);
        }
        ARROW_RETURN_NOT_OK(write_value(plans_[i], step_structs->field_builder(static_cast<int>(i)),
                                        value));
      }
    }
    return arrow::Status::OK();
  };
  for (const auto& part : parts) {
    for (const P& path : part) {
      // Ids are appended without checks into the room reserved for the counted paths.
      if (appended++ == rows) return Error("a batch holds more paths than were counted", ErrorKind::Internal);
      QV_ARROW_TRY(append(path));
    }
  }

  std::vector<std::shared_ptr<arrow::Array>> columns;
  auto finish = [&](arrow::ArrayBuilder& b) -> Status {
    QV_ARROW_ASSIGN_OR_RETURN(auto array, b.Finish());
    columns.push_back(std::move(array));
    return ok_status();
  };
  // Columns are finished in schema order: start, nodes, edges, the state columns, then the step
  // list.
  QV_TRY(finish(*start));
  QV_TRY(finish(*nodes));
  QV_TRY(finish(*edges));
  for (auto& b : states) QV_TRY(finish(*b));
  if (step_lists) QV_TRY(finish(*step_lists));
  // When the counts are right, every column holds exactly rows entries, matching the rows given to
  // the batch.
  return arrow::RecordBatch::Make(schema_, rows, std::move(columns));
}

Result<std::shared_ptr<arrow::RecordBatch>> PathArrowBuilder::build(
    std::span<const CompactSlice> parts, const PathBatchSizes* sizes) {
  // Compact slices are read through the CompactPathRef overloads; owned paths take the other
  // build.
  return build_parts<CompactPathRef>(parts, sizes);
}

Result<std::shared_ptr<arrow::RecordBatch>> PathArrowBuilder::build(
    std::span<const std::span<const OwnedGraphPath>> parts, const PathBatchSizes* sizes) {
  return build_parts<OwnedGraphPath>(parts, sizes);
}

}  // namespace qv
