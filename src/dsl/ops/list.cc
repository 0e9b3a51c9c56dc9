/*
 * Evaluates the list operators of the expression language over Value lists. eval_list_with_exprs
 * is the entry point that takes expressions. For list.eval and list.filter it evaluates the inner
 * expression once per element, with that element bound in the context. Every other operator has
 * its arguments evaluated first and goes to eval_list_op, which checks arity, turns the first
 * argument into a list span (a null list gives null) and dispatches in apply. Uniqueness and set
 * operations hash ScalarKey values for lists longer than kSmallList whose elements all have a key,
 * and compare pairwise with eq_value otherwise. Many helpers work on pointers into the input span,
 * so elements are copied only into the returned list.
 */
#include "dsl/ops/list.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "dsl/ops/scalar.h"

namespace qv {

namespace {

using Items = std::span<const Value>;

// The index reported is args.size(), the first missing position, so Slice called with two
// arguments reports argument 2.
Error missing_list_arg(std::size_t index) {
  return Error("missing list op argument " + std::to_string(index));
}

// Fails unless `args` has at least `count` arguments. Arity is checked before any value, so a
// malformed tree reports itself even when the list happens to be Null.
Status require_args(Args args, std::size_t count) {
  if (args.size() < count) return missing_list_arg(args.size());
  return ok_status();
}

// Copies the pointed-to values in pointer order; the helpers that pick or reorder pointers copy
// elements only here.
ValueList copy_pointed(const std::vector<const Value*>& values) {
  ValueList out;
  out.reserve(values.size());
  for (const Value* v : values) out.push_back(*v);
  return out;
}

// ---- element access --------------------------------------------------------------------------

Value concat(Args args) {
  ValueList out;
  for (const ArgValue& arg : args) {
    const Value& v = arg.get();
    if (v.kind() == ValueKind::List) {
      out.insert(out.end(), v.list_items().begin(), v.list_items().end());
    } else {
      out.push_back(v);  // Null becomes a Null element, a scalar one element
    }
  }
  return Value::list(std::move(out));
}

// A null needle gives null unless nulls_equal is set, in which case it matches null elements. Any
// other needle matches by eq_value.
Value contains(Items items, const Value& item, bool nulls_equal) {
  if (item.is_null()) {
    if (!nulls_equal) return Value();
    return Value::boolean(std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_null(); }));
  }
  return Value::boolean(std::any_of(items.begin(), items.end(), [&](const Value& v) { return v.eq_value(item); }));
}

// Negative indices count from the end: on a list of length 3, -1 reads index 2, while -4 becomes
// -1 and is out of bounds. Index and length are compared as Int128.
Result<Value> get(Items items, const Value& index_arg, bool null_if_out_of_bounds) {
  QV_ASSIGN_OR_RETURN(Int128 index, integer(index_arg));
  const auto length = static_cast<Int128>(items.size());
  if (index < 0) index += length;
  if (index >= 0 && index < length) return items[static_cast<std::size_t>(index)];
  if (null_if_out_of_bounds) return Value();
  return Error("list index " + int128_to_string(index) + " is out of bounds for length " +
               std::to_string(items.size()));
}

// A negative offset counts from the end and is clamped to 0, and a negative length counts as 0.
// Example: for 5 items, offset -2 and length 10 give start 3 and end 5, the last two elements;
// offset 7 gives start 5 and an empty list.
Result<Value> slice(Items items, const Value& offset_arg, const Value& length_arg) {
  QV_ASSIGN_OR_RETURN(Int128 offset, integer(offset_arg));
  QV_ASSIGN_OR_RETURN(Int128 length, integer(length_arg));
  const auto n = static_cast<Int128>(items.size());
  length = std::max<Int128>(length, 0);
  const Int128 start = offset >= 0 ? std::min(offset, n) : std::max<Int128>(n + offset, 0);
  const Int128 end = std::min(start + length, n);
  return Value::list(ValueList(items.begin() + static_cast<std::ptrdiff_t>(start),
                               items.begin() + static_cast<std::ptrdiff_t>(end)));
}

Result<Value> shift(Items items, const Value& n_arg) {
  QV_ASSIGN_OR_RETURN(Int128 n, integer(n_arg));
  const auto length = static_cast<Int128>(items.size());
  ValueList out(items.size());
  // Element i moves to i + n; only the sources whose target lies inside the list matter.
  const Int128 first = std::max<Int128>(0, -n);
  const Int128 last = std::min<Int128>(length, length - n);  // exclusive
  for (Int128 i = first; i < last; ++i) {
    out[static_cast<std::size_t>(i + n)] = items[static_cast<std::size_t>(i)];
  }
  return Value::list(std::move(out));
}

Result<Value> gather_every(Items items, const Value& n_arg, const Value& offset_arg) {
  QV_ASSIGN_OR_RETURN(Int128 n, integer(n_arg));
  QV_ASSIGN_OR_RETURN(Int128 offset, integer(offset_arg));
  // The loop advances by n, so a step of zero or less is refused before it starts.
  if (n <= 0) return Error("gather_every step must be positive");
  const auto length = static_cast<Int128>(items.size());
  ValueList out;
  // Starts at offset, or at 0 when offset is negative. Example: step 2 and offset 1 over 5 items
  // take indices 1 and 3.
  for (Int128 i = std::max<Int128>(offset, 0); i < length; i += n) out.push_back(items[static_cast<std::size_t>(i)]);
  return Value::list(std::move(out));
}

// Flattens one level of lists. Null elements stay only with keep_nulls, an empty list becomes one
// null only with empty_as_null, and scalars pass through. Example: [[], null, [1, 2], 3] with both
// flags gives [null, null, 1, 2, 3].
Value explode(Items items, bool empty_as_null, bool keep_nulls) {
  ValueList out;
  for (const Value& v : items) {
    if (v.is_null()) {
      if (keep_nulls) out.emplace_back();
    } else if (v.kind() == ValueKind::List) {
      if (v.list_items().empty()) {
        if (empty_as_null) out.emplace_back();
      } else {
        out.insert(out.end(), v.list_items().begin(), v.list_items().end());
      }
    } else {
      out.push_back(v);
    }
  }
  // An empty result, for example from an empty input, still yields a single null when
  // empty_as_null is set.
  if (out.empty() && empty_as_null) out.emplace_back();
  return Value::list(std::move(out));
}

// Pairs names with elements by position: a missing element becomes null and elements beyond the
// last name are dropped.
Value to_struct(Items items, const std::vector<std::string>& names) {
  StructFields fields;
  fields.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    fields.emplace_back(names[i], i < items.size() ? items[i] : Value());
  }
  return Value::struct_(std::move(fields));
}

Result<Value> join(Items items, const Value& separator, bool ignore_nulls) {
  // A null separator gives null before any element is looked at.
  if (separator.is_null()) return Value();
  if (separator.kind() != ValueKind::Str) {
    return Error("list join separator must be a string, got " + separator.debug());
  }
  std::string out;
  bool first = true;
  for (const Value& v : items) {
    if (v.is_null()) {
      if (ignore_nulls) continue;
      // With ignore_nulls off, the first null element makes the whole result null, even if a later
      // element is not a string.
      return Value();
    }
    if (v.kind() != ValueKind::Str) return Error("list join expected strings, got " + v.debug());
    if (!first) out += separator.str_value();
    out += v.str_value();
    first = false;
  }
  return Value::str(std::move(out));
}

// ---- aggregates ------------------------------------------------------------------------------

// Integers add exactly until the first float; from there on everything goes to a double
// accumulator, so [2^60, 1.5, 1] keeps the big integer exact and only the tail is rounded.
Result<Value> sum(Items items) {
  UInt128 exact = 0;  // wraps rather than overflows; no list is long enough to need it
  double floats = 0.0;
  bool seen_float = false;
  for (const Value& v : items) {
    switch (v.kind()) {
      case ValueKind::Null:
        continue;
      case ValueKind::F64:
        seen_float = true;
        floats += v.f64_value();
        break;
      case ValueKind::I64:
      case ValueKind::U64: {
        const Int128 x = *integer(v);
        if (seen_float) {
          floats += static_cast<double>(x);
        } else {
          // Negative integers are added in two's complement: for [3, -5], exact ends as 2^128 - 2,
          // and the Int128 cast reads that back as -2.
          exact += static_cast<UInt128>(x);
        }
        break;
      }
      default:
        return Error("list sum expected numbers");
    }
  }
  // The exact integer part is converted and added to the float total only once, at the end.
  if (seen_float) return Value::f64(floats + static_cast<double>(static_cast<Int128>(exact)));
  return wrap_integer(static_cast<Int128>(exact));
}

// Each number is summed as a double. Nulls are skipped and not counted, so an empty or all-null
// list gives null.
Result<Value> mean(Items items) {
  double total = 0.0;
  std::size_t count = 0;
  for (const Value& v : items) {
    if (v.is_null()) continue;
    if (!v.is_number()) return Error("list mean expected numbers");
    total += *number(v);
    ++count;
  }
  if (count == 0) return Value();
  return Value::f64(total / static_cast<double>(count));
}

// The position of the smallest (Min) or largest (Max) non-null element. Elements that do not
// compare with the current best are skipped; ties keep the first occurrence.
std::optional<std::size_t> best_position(Items items, bool min) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_null()) continue;
    if (!best) {
      best = i;
      continue;
    }
    // A failed compare, such as one with NaN, leaves best unchanged, and only a strictly better
    // element replaces it. Example: Min over [null, 3, 1, 1] picks index 2.
    auto ord = items[i].compare(items[*best]);
    if (ord.ok() && (min ? *ord < 0 : *ord > 0)) best = i;
  }
  return best;
}

Value aggregate_order(Items items, bool min) {
  auto best = best_position(items, min);
  return best ? items[*best] : Value();
}

Value aggregate_arg_order(Items items, bool min) {
  auto best = best_position(items, min);
  // The position counts nulls, so ArgMin of [null, 5, 2] is 2.
  return best ? Value::u64(*best) : Value();
}

// Fails with compare's "cannot compare values" unless consecutive non-null elements compare.
// Comparability is transitive (Bool with Bool, Str with Str, numbers other than NaN), so after
// this check every pair of non-null elements compares.
Status check_comparable(Items items) {
  const Value* previous = nullptr;
  for (const Value& v : items) {
    if (v.is_null()) continue;
    if (previous != nullptr) QV_TRY(compare_values(*previous, v));
    previous = &v;
  }
  return ok_status();
}

// Strict order of two comparable values, ties broken by position (the pointers point into one
// list), so that selection picks exactly the element a stable sort would put there.
bool stable_less(const Value* a, const Value* b) {
  auto ord = a->compare(*b);
  // Equal or incomparable values fall back to address order, which is list order because all
  // pointers point into one span.
  if (!ord.ok() || *ord == 0) return a < b;
  return *ord < 0;
}

Result<Value> aggregate_median(Items items) {
  std::vector<const Value*> values;
  values.reserve(items.size());
  for (const Value& v : items) {
    if (!v.is_null()) values.push_back(&v);
  }
  if (values.empty()) return Value();
  // An empty or all-null list returns null before the comparability check runs.
  QV_TRY(check_comparable(items));
  const std::size_t mid = values.size() / 2;
  // nth_element puts the element of rank mid at mid, with nothing after it under stable_less among
  // the earlier positions. For an even count, the lower middle is then the largest of that first
  // half. Example: [4, 1, 3, 2] gives mid 2, upper 3 and lower 2, so the result is 2.5.
  std::nth_element(values.begin(), values.begin() + mid, values.end(), stable_less);
  if (values.size() % 2 == 1) return *values[mid];
  const Value* upper = values[mid];
  const Value* lower = *std::max_element(values.begin(), values.begin() + mid, stable_less);
  // An odd count returns the middle element of any comparable kind, such as a string, while an
  // even count needs two numbers to average.
  if (!lower->is_number() || !upper->is_number()) return Error("list median expected numbers");
  return Value::f64((*number(*lower) + *number(*upper)) * 0.5);
}

// Any (stop_at = true) and All (stop_at = false).
Result<Value> aggregate_bool(Items items, bool stop_at, bool ignore_nulls, const char* what) {
  bool seen_null = false;
  for (const Value& v : items) {
    if (v.kind() == ValueKind::Bool) {
      // Returns on the first deciding value, so a non-boolean after it is never checked.
      if (v.bool_value() == stop_at) return Value::boolean(stop_at);
    } else if (v.is_null()) {
      // A null counts only when ignore_nulls is off, and it matters only if no deciding value
      // turns up: Any over [null, true] is true, and over [null, false] it is null.
      seen_null = seen_null || !ignore_nulls;
    } else {
      return Error(std::string("list ") + what + " expected booleans, got " + v.debug());
    }
  }
  if (seen_null) return Value();
  return Value::boolean(!stop_at);
}

// Unlike contains, this gives null no special case: each element is tested against item with
// eq_value.
Value count_matches(Items items, const Value& item) {
  return Value::u64(static_cast<std::uint64_t>(
      std::count_if(items.begin(), items.end(), [&](const Value& v) { return v.eq_value(item); })));
}

// ---- sorting ---------------------------------------------------------------------------------

Result<Value> sort_values(Items items, bool descending, bool nulls_last) {
  // Checking first lets the comparator treat a failed compare as a tie, and stable_sort keeps tied
  // elements in input order.
  QV_TRY(check_comparable(items));
  std::vector<const Value*> order;
  order.reserve(items.size());
  for (const Value& v : items) order.push_back(&v);
  // Nulls go first or last regardless of direction; the rest by compare, reversed when
  // descending. Equal elements keep their order.
  std::stable_sort(order.begin(), order.end(), [&](const Value* a, const Value* b) {
    // Example: [2, null, 1] ascending with nulls_last gives [1, 2, null], and descending without
    // it gives [null, 2, 1].
    if (a->is_null() || b->is_null()) {
      if (a->is_null() == b->is_null()) return false;
      return nulls_last ? b->is_null() : a->is_null();
    }
    auto ord = a->compare(*b);
    if (!ord.ok()) return false;  // ruled out by check_comparable
    return descending ? *ord > 0 : *ord < 0;
  });
  return Value::list(copy_pointed(order));
}

// ---- uniqueness and set operations -----------------------------------------------------------

// Lists this short are scanned quadratically: cheaper than hashing, and the same answer.
constexpr std::size_t kSmallList = 8;

// True only when every element has a ScalarKey, that is, no element is a list, a struct or a NaN.
bool all_keyed(Items items) {
  return std::all_of(items.begin(), items.end(), [](const Value& v) { return scalar_key(v).has_value(); });
}

// Membership in a set of distinct values, by key or by eq_value.
class Membership {
 public:
  // Holds a reference to values, so that vector must outlive the Membership; in set_operation both
  // live in the same scope. In keyed mode every value passed in, and every value asked about, must
  // have a key, because scalar_key results are dereferenced.
  Membership(const std::vector<const Value*>& values, bool keyed) : values_(values), keyed_(keyed) {
    if (keyed_) {
      keys_.reserve(values.size());
      for (const Value* v : values) keys_.insert(*scalar_key(*v));
    }
  }
  bool contains(const Value& v) const {
    if (keyed_) return keys_.contains(*scalar_key(v));
    return std::any_of(values_.begin(), values_.end(), [&](const Value* w) { return w->eq_value(v); });
  }

 private:
  const std::vector<const Value*>& values_;
  bool keyed_;
  absl::flat_hash_set<ScalarKey> keys_;
};

// The keyed form, used when every element of both lists has a key.
std::vector<const Value*> distinct(Items items, bool keyed) {
  if (keyed) return *keyed_unique(items);
  return unique_slow(items);
}

Value set_operation(SetOperation kind, Items left, Items right) {
  // Hashing is used only when the two lists together exceed kSmallList and every element on both
  // sides has a key, which also guarantees that keyed_unique in distinct returns a value.
  const bool keyed = left.size() + right.size() > kSmallList && all_keyed(left) && all_keyed(right);
  const std::vector<const Value*> a = distinct(left, keyed);
  const std::vector<const Value*> b = distinct(right, keyed);
  const Membership in_a(a, keyed);
  const Membership in_b(b, keyed);
  ValueList out;
  // Appends the elements of from whose membership in other equals in_other, keeping the order of
  // from.
  auto take = [&](const std::vector<const Value*>& from, const Membership& other, bool in_other) {
    for (const Value* v : from) {
      if (other.contains(*v) == in_other) out.push_back(*v);
    }
  };
  // Each input is deduplicated first, so results have no repeats. Example: for [1, 2, 2, 3] and
  // [3, 4], union gives [1, 2, 3, 4], intersection [3], difference [1, 2] and symmetric difference
  // [1, 2, 4].
  switch (kind) {
    case SetOperation::Union:
      out = copy_pointed(a);
      take(b, in_a, false);
      break;
    case SetOperation::Intersection:
      take(a, in_b, true);
      break;
    case SetOperation::Difference:
      take(a, in_b, false);
      break;
    case SetOperation::SymmetricDifference:
      take(a, in_b, false);
      take(b, in_a, false);
      break;
  }
  return Value::list(std::move(out));
}

// ---- dispatch --------------------------------------------------------------------------------

// Argument count of each operator, the list included (Concat takes any number).
std::size_t arity(ListOpKind kind) {
  // Concat returns 0, so require_args always passes for it; Length and the aggregates need only
  // the list.
  switch (kind) {
    case ListOpKind::Concat: return 0;
    case ListOpKind::Contains: case ListOpKind::Get: case ListOpKind::CountMatches:
    case ListOpKind::Join: case ListOpKind::Shift: case ListOpKind::SetOperation:
      return 2;
    case ListOpKind::Slice: case ListOpKind::GatherEvery:
      return 3;
    default:
      return 1;
  }
}

Result<Value> apply(const ListOp& op, Items items, Args args) {
  // Indexing args stays within bounds because eval_list_op has already checked the arity.
  const auto arg = [&](std::size_t i) -> const Value& { return args[i].get(); };
  switch (op.kind) {
    case ListOpKind::Concat:
    case ListOpKind::Eval:
    case ListOpKind::Filter:
      // These never get here: eval_list_op returns for all three first, and eval_list_with_exprs
      // sends Eval and Filter to eval_list.
      break;  // handled before
    case ListOpKind::Length: return Value::u64(items.size());
    case ListOpKind::Contains: return contains(items, arg(1), op.nulls_equal);
    case ListOpKind::Get: return get(items, arg(1), op.null_if_out_of_bounds);
    case ListOpKind::Slice: return slice(items, arg(1), arg(2));
    case ListOpKind::Reverse: return Value::list(ValueList(items.rbegin(), items.rend()));
    case ListOpKind::Sort: return sort_values(items, op.descending, op.nulls_last);
    case ListOpKind::Unique: return Value::list(copy_pointed(unique(items)));
    case ListOpKind::DropNulls: {
      ValueList out;
      for (const Value& v : items) {
        if (!v.is_null()) out.push_back(v);
      }
      return Value::list(std::move(out));
    }
    case ListOpKind::Sum: return sum(items);
    case ListOpKind::Min: return aggregate_order(items, true);
    case ListOpKind::Max: return aggregate_order(items, false);
    case ListOpKind::ArgMin: return aggregate_arg_order(items, true);
    case ListOpKind::ArgMax: return aggregate_arg_order(items, false);
    case ListOpKind::Mean: return mean(items);
    case ListOpKind::Median: return aggregate_median(items);
    case ListOpKind::Any: return aggregate_bool(items, true, op.ignore_nulls, "any");
    case ListOpKind::All: return aggregate_bool(items, false, op.ignore_nulls, "all");
    case ListOpKind::CountMatches: return count_matches(items, arg(1));
    case ListOpKind::NUnique: return Value::u64(unique(items).size());
    case ListOpKind::Join: return join(items, arg(1), op.ignore_nulls);
    case ListOpKind::Shift: return shift(items, arg(1));
    case ListOpKind::GatherEvery: return gather_every(items, arg(1), arg(2));
    case ListOpKind::SetOperation: {
      // A null second list gives null, and an error from as_list is passed on.
      QV_ASSIGN_OR_RETURN(auto other, arg(1).as_list());
      if (!other) return Value();
      return set_operation(op.set_operation, items, *other);
    }
    case ListOpKind::Explode: return explode(items, op.empty_as_null, op.keep_nulls);
    case ListOpKind::ToStruct: return to_struct(items, op.names);
  }
  return Error("unknown list operator");
}

// list.eval / list.filter: the inner expression sees each element as pl.element(), and the
// path's state and the edge's columns as usual.
Result<Value> eval_list(const ListOp& op, std::span<const BoundExpr> args, const EvalContext& ctx) {
  // The two inputs are the list expression and the expression applied to each element.
  if (args.size() != 2) return Error("expected 2 list expression inputs, got " + std::to_string(args.size()));
  QV_ASSIGN_OR_RETURN(ArgValue list, eval_arg(args[0], ctx));
  QV_ASSIGN_OR_RETURN(auto items, list->as_list());
  if (!items) return Value();
  ValueList out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    // Each element gets its own context derived from ctx, so nothing carries over between
    // elements.
    const EvalContext inner = ctx.with_element(item);
    if (op.kind == ListOpKind::Eval) {
      QV_ASSIGN_OR_RETURN(Value v, eval(args[1], inner));
      out.push_back(std::move(v));
    } else {
      // A filter keeps the element on true, drops it on false or null, and fails on any other
      // result.
      QV_ASSIGN_OR_RETURN(ArgValue keep, eval_arg(args[1], inner));
      if (keep->kind() == ValueKind::Bool) {
        if (keep->bool_value()) out.push_back(item);
      } else if (!keep->is_null()) {
        return Error("expected boolean expression, got " + keep->debug());
      }
    }
  }
  return Value::list(std::move(out));
}

}  // namespace

// Numbers of all three kinds are keyed by the bits of their double value, so I64 1, U64 1 and F64
// 1.0 share a key. NaN, lists and structs have no key, and every null gets the same
// default-constructed key.
std::optional<ScalarKey> scalar_key(const Value& v) {
  ScalarKey key;
  switch (v.kind()) {
    case ValueKind::Null:
      return key;
    case ValueKind::Bool:
      key.kind = ScalarKey::Kind::Bool;
      key.bits = v.bool_value() ? 1 : 0;
      return key;
    case ValueKind::I64:
    case ValueKind::U64:
    case ValueKind::F64: {
      double x = *number(v);
      if (std::isnan(x)) return std::nullopt;
      if (x == 0.0) x = 0.0;  // -0.0 equals 0.0, so it must share its key
      key.kind = ScalarKey::Kind::Number;
      key.bits = std::bit_cast<std::uint64_t>(x);
      return key;
    }
    case ValueKind::Str:
      key.kind = ScalarKey::Kind::Str;
      key.text = v.str_value();
      return key;
    case ValueKind::List:
    case ValueKind::Struct:
      break;
  }
  return std::nullopt;
}

// Returns nullopt as soon as an element lacks a key; otherwise returns the first occurrence of
// each key, in input order.
std::optional<std::vector<const Value*>> keyed_unique(std::span<const Value> values) {
  absl::flat_hash_set<ScalarKey> seen;
  seen.reserve(values.size());
  std::vector<const Value*> out;
  for (const Value& v : values) {
    auto key = scalar_key(v);
    if (!key) return std::nullopt;
    if (seen.insert(*key).second) out.push_back(&v);
  }
  return out;
}

// Quadratic: each value is compared with every kept one, so the first occurrences are kept in
// order.
std::vector<const Value*> unique_slow(std::span<const Value> values) {
  std::vector<const Value*> out;
  for (const Value& v : values) {
    if (std::none_of(out.begin(), out.end(), [&](const Value* kept) { return kept->eq_value(v); })) {
      out.push_back(&v);
    }
  }
  return out;
}

std::vector<const Value*> unique(std::span<const Value> values) {
  // Long lists try the hashed path and fall back to the pairwise scan if any element has no key.
  if (values.size() > kSmallList) {
    if (auto keyed = keyed_unique(values)) return std::move(*keyed);
  }
  return unique_slow(values);
}

Result<std::strong_ordering> compare_values(const Value& a, const Value& b) { return a.compare(b); }

// Order matters here. Eval and Filter are refused without a context, and Concat skips both the
// arity check and the list conversion since each of its arguments is an operand. Every other
// operator needs args[0] as a list.
Result<Value> eval_list_op(const ListOp& op, Args args) {
  if (op.kind == ListOpKind::Eval || op.kind == ListOpKind::Filter) {
    return Error("list op requires expression context");
  }
  if (op.kind == ListOpKind::Concat) return concat(args);
  QV_TRY(require_args(args, arity(op.kind)));
  QV_ASSIGN_OR_RETURN(auto items, args[0]->as_list());
  if (!items) return Value();  // a null list
  return apply(op, *items, args);
}

Result<Value> eval_list_with_exprs(const ListOp& op, std::span<const BoundExpr> args, const EvalContext& ctx) {
  // Other operators get all their arguments evaluated first, so an argument error is reported
  // before any list work.
  if (op.kind == ListOpKind::Eval || op.kind == ListOpKind::Filter) return eval_list(op, args, ctx);
  ArgList values;
  QV_TRY(eval_args(args, ctx, values));
  return eval_list_op(op, values);
}

}  // namespace qv
