#include "dsl/compiled_expr.h"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <optional>
#include <string>

#include "dsl/ops/scalar.h"

namespace qv {

using compiled::Node;
using compiled::NodeKind;
using compiled::Num;
using compiled::NumKind;
using compiled::Scope;

namespace {

// ---------------------------------------------------------------------------------------------
// Numbers

Num num_null() { return Num{}; }
Num num_unknown() {
  Num n;
  n.kind = NumKind::Unknown;
  return n;
}
Num num_i64(std::int64_t x) {
  Num n;
  n.kind = NumKind::I64;
  n.i = x;
  return n;
}
Num num_u64(std::uint64_t x) {
  Num n;
  n.kind = NumKind::U64;
  n.u = x;
  return n;
}
Num num_f64(double x) {
  Num n;
  n.kind = NumKind::F64;
  n.f = x;
  return n;
}

// The Num of a value: numbers and Null; anything else is left to the general evaluator.
Num num_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return num_null();
    case ValueKind::I64: return num_i64(v.i64_value());
    case ValueKind::U64: return num_u64(v.u64_value());
    case ValueKind::F64: return num_f64(v.f64_value());
    default: return num_unknown();
  }
}

Value value_of(Num n) {
  switch (n.kind) {
    case NumKind::I64: return Value::i64(n.i);
    case NumKind::U64: return Value::u64(n.u);
    case NumKind::F64: return Value::f64(n.f);
    default: return Value();
  }
}

// I64 and U64 to the nearest double, as the general comparison converts them.
double double_of(Num n) {
  switch (n.kind) {
    case NumKind::I64: return static_cast<double>(n.i);
    case NumKind::U64: return static_cast<double>(n.u);
    default: return n.f;
  }
}

bool is_integer(Num n) { return n.kind == NumKind::I64 || n.kind == NumKind::U64; }
Int128 int128_of(Num n) { return n.kind == NumKind::I64 ? Int128{n.i} : Int128{n.u}; }
// The U64 or I64 holding the low 64 bits of a 128-bit integer, by its sign (as wrap_integer).
Num wrapped_num(Int128 r) {
  const auto low = static_cast<std::uint64_t>(static_cast<UInt128>(r));
  return r < 0 ? num_i64(static_cast<std::int64_t>(low)) : num_u64(low);
}

// The general rule: Null on either side gives Null, two integers wrap in 128 bits and keep the low
// 64 (U64 when the result is not negative, I64 when it is), an F64 on either side makes it double
// arithmetic. Two integers cannot reach the last case, so no "expected integer" is possible here.
Num arith(ScalarOp op, Num x, Num y) {
  if (x.kind == NumKind::Unknown || y.kind == NumKind::Unknown) return num_unknown();
  if (x.kind == NumKind::Null || y.kind == NumKind::Null) return num_null();
  if (is_integer(x) && is_integer(y)) {
    return wrapped_num(wrapping_arith(op, int128_of(x), int128_of(y)));
  }
  const double fx = double_of(x);
  const double fy = double_of(y);
  return num_f64(op == ScalarOp::Plus ? fx + fy : op == ScalarOp::Minus ? fx - fy : fx * fy);
}

// ---------------------------------------------------------------------------------------------
// Payload cells

using RowField = std::uint32_t EvalContext::*;

template <class T>
Num column_num(const RawColumn& c, std::int64_t row) {
  if (c.is_null(row)) return num_null();
  const T x = c.load<T>(row);
  if constexpr (std::is_floating_point_v<T>) {
    return num_f64(x);
  } else if constexpr (std::is_signed_v<T>) {
    return num_i64(x);
  } else {
    return num_u64(x);
  }
}

bool bytes_equal(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Comparisons

template <ScalarOp Op, class T>
bool holds(const T& a, const T& b) {
  if constexpr (Op == ScalarOp::Eq) return a == b;
  if constexpr (Op == ScalarOp::NotEq) return a != b;
  if constexpr (Op == ScalarOp::Lt) return a < b;
  if constexpr (Op == ScalarOp::LtEq) return a <= b;
  if constexpr (Op == ScalarOp::Gt) return a > b;
  if constexpr (Op == ScalarOp::GtEq) return a >= b;
}

constexpr bool is_ordering(ScalarOp op) { return op != ScalarOp::Eq && op != ScalarOp::NotEq; }

// x `op` y is y `flipped(op)` x.
ScalarOp flipped(ScalarOp op) {
  switch (op) {
    case ScalarOp::Lt: return ScalarOp::Gt;
    case ScalarOp::LtEq: return ScalarOp::GtEq;
    case ScalarOp::Gt: return ScalarOp::Lt;
    case ScalarOp::GtEq: return ScalarOp::LtEq;
    default: return op;
  }
}

// make(std::integral_constant<ScalarOp, op>) for a comparison operator known only at run time.
template <class Make>
auto by_comparison(ScalarOp op, Make make) {
  using C = std::integral_constant<ScalarOp, ScalarOp::Eq>;
  switch (op) {
    case ScalarOp::NotEq: return make(std::integral_constant<ScalarOp, ScalarOp::NotEq>{});
    case ScalarOp::Lt: return make(std::integral_constant<ScalarOp, ScalarOp::Lt>{});
    case ScalarOp::LtEq: return make(std::integral_constant<ScalarOp, ScalarOp::LtEq>{});
    case ScalarOp::Gt: return make(std::integral_constant<ScalarOp, ScalarOp::Gt>{});
    case ScalarOp::GtEq: return make(std::integral_constant<ScalarOp, ScalarOp::GtEq>{});
    default: return make(C{});
  }
}

using compiled::Answer;

Answer answer(bool b) { return b ? Answer::True : Answer::False; }

// A number (not Null) against the node's literal number, as the general comparison decides:
// doubles, and an ordering with a NaN is its error.
template <ScalarOp Op>
Answer compare_number(double x, double literal) {
  if constexpr (is_ordering(Op)) {
    if (std::isnan(x)) return Answer::Failed;
  }
  return answer(holds<Op>(x, literal));
}

// A Null against a literal that is not Null: unequal, and orderings are Null (false).
template <ScalarOp Op>
Answer null_against_literal() {
  return answer(Op == ScalarOp::NotEq);
}

// Equality never fails and is never Null: Null equals only Null, numbers compare as doubles (NaN
// equals nothing). Orderings with a Null are Null; a NaN in an ordering, and operands the
// compiled nodes do not treat, are left to the general evaluator (Unhandled).
template <ScalarOp Op>
Truth compare_nums(Num x, Num y) {
  if (x.kind == NumKind::Unknown || y.kind == NumKind::Unknown) return Truth::Unhandled;
  const bool x_null = x.kind == NumKind::Null;
  const bool y_null = y.kind == NumKind::Null;
  if constexpr (!is_ordering(Op)) {
    const bool equal = x_null || y_null ? x_null && y_null : double_of(x) == double_of(y);
    return to_truth(equal == (Op == ScalarOp::Eq));
  } else {
    if (x_null || y_null) return Truth::Null;
    const double dx = double_of(x);
    const double dy = double_of(y);
    if (std::isnan(dx) || std::isnan(dy)) return Truth::Unhandled;
    return to_truth(holds<Op>(dx, dy));
  }
}

// ---------------------------------------------------------------------------------------------
// Node functions: each node calls the function chosen for its shape at compilation, so the
// operator, the column type and the row's source are fixed in the code rather than tested per
// edge.

Num num_literal(const Node*, const Node& n, const EvalContext&) { return n.literal; }
Num num_state(const Node*, const Node& n, const EvalContext& ctx) { return num_of(ctx.state[n.slot].get()); }
template <class T>
Num num_column(const Node*, const Node& n, const EvalContext& ctx) {
  return column_num<T>(n.column, ctx.*n.row);
}
template <ScalarOp Op>
Num num_arith(const Node* nodes, const Node& n, const EvalContext& ctx) {
  const Node& a = nodes[n.a];
  const Num x = a.num(nodes, a, ctx);
  if (x.kind == NumKind::Unknown) return x;
  const Node& b = nodes[n.b];
  const Num y = b.num(nodes, b, ctx);
  if (is_integer(x) && is_integer(y)) {
    // The common case inline, without the Null and float cases' tests.
    return wrapped_num(wrapping_arith(Op, int128_of(x), int128_of(y)));
  }
  return arith(Op, x, y);
}

// The general evaluator's answer for node `n`; its error, if any, is reproduced by the caller.
Answer general_test(const Node*, const Node& n, const EvalContext& ctx) {
  bool b = false;
  if (!eval_predicate(*n.source, ctx, b).ok()) return Answer::Failed;
  return answer(b);
}

Answer const_test(const Node*, const Node& n, const EvalContext&) { return answer(n.constant); }

template <bool IsAnd>
Answer logic_test(const Node* nodes, const Node& n, const EvalContext& ctx) {
  const Node& a = nodes[n.a];
  const Answer left = a.test(nodes, a, ctx);
  if (left == Answer::Failed) return left;
  if (left == (IsAnd ? Answer::False : Answer::True)) return left;
  const Node& b = nodes[n.b];
  return b.test(nodes, b, ctx);
}

// AND / OR of two tests that never fail: both are evaluated and their answers combined without a
// branch. Short-circuiting would gain little over two cheap leaves, while its branch follows the
// first answer and mispredicts about as often as that answer changes from edge to edge. Skipping
// the second operand is unobservable only because it can neither fail nor have an effect.
template <bool IsAnd>
Answer total_logic_test(const Node* nodes, const Node& n, const EvalContext& ctx) {
  const Node& a = nodes[n.a];
  const Node& b = nodes[n.b];
  const bool x = a.test(nodes, a, ctx) == Answer::True;
  const bool y = b.test(nodes, b, ctx) == Answer::True;
  return answer(IsAnd ? (x & y) : (x | y));
}

Answer not_test(const Node* nodes, const Node& n, const EvalContext& ctx) {
  const Node& a = nodes[n.a];
  const Answer inner = a.test(nodes, a, ctx);
  if (inner == Answer::Failed) return inner;
  return answer(inner == Answer::False);
}

template <bool WantNull>
Answer column_null_test(const Node*, const Node& n, const EvalContext& ctx) {
  return answer(n.column.is_null(ctx.*n.row) == WantNull);
}
template <bool WantNull>
Answer state_null_test(const Node*, const Node& n, const EvalContext& ctx) {
  return answer(ctx.state[n.slot].get().is_null() == WantNull);
}

template <class T, ScalarOp Op>
Answer column_compare_test(const Node*, const Node& n, const EvalContext& ctx) {
  const std::int64_t row = ctx.*n.row;
  if (n.column.is_null(row)) return null_against_literal<Op>();
  return compare_number<Op>(static_cast<double>(n.column.load<T>(row)), n.number);
}

template <ScalarOp Op>
Answer state_compare_test(const Node* nodes, const Node& n, const EvalContext& ctx) {
  const Value& v = ctx.state[n.slot].get();
  switch (v.kind()) {
    case ValueKind::Null: return null_against_literal<Op>();
    case ValueKind::I64: return compare_number<Op>(static_cast<double>(v.i64_value()), n.number);
    case ValueKind::U64: return compare_number<Op>(static_cast<double>(v.u64_value()), n.number);
    case ValueKind::F64: return compare_number<Op>(v.f64_value(), n.number);
    default: return general_test(nodes, n, ctx);
  }
}

// A string cell against a Str literal: byte-wise, a proper prefix first. Equality looks at the
// lengths before the bytes.
template <class Offset, ScalarOp Op>
Answer str_compare_test(const Node*, const Node& n, const EvalContext& ctx) {
  const std::int64_t row = ctx.*n.row;
  if (n.column.is_null(row)) return null_against_literal<Op>();
  const auto begin = n.column.load<Offset>(row);
  const auto length = static_cast<std::size_t>(n.column.load<Offset>(row + 1) - begin);
  const char* bytes = reinterpret_cast<const char*>(n.column.data) + begin;
  if constexpr (!is_ordering(Op)) {
    const bool equal = length == n.text.size() && bytes_equal(bytes, n.text.data(), length);
    return answer(equal == (Op == ScalarOp::Eq));
  } else {
    return answer(holds<Op>(std::string_view(bytes, length).compare(n.text), 0));
  }
}

// The answers of rows first .. first + count - 1 of a string column `Op` the literal `text`, for
// a RowMemo: the same answers as str_compare_test, for every string layout.
template <ScalarOp Op>
std::uint64_t str_compare_word(const ColumnReader& column, std::string_view text, std::int64_t first, int count) {
  std::uint64_t bits = 0;
  for (int k = 0; k < count; ++k) {
    const std::int64_t row = first + k;
    const bool yes = column.is_null(row) ? null_against_literal<Op>() == Answer::True
                                         : holds<Op>(column.string_at(row).compare(text), 0);
    bits |= std::uint64_t{yes} << k;
  }
  return bits;
}

Answer memo_test(const Node*, const Node& n, const EvalContext& ctx) { return answer(n.memo.test(ctx.*n.row)); }

template <ScalarOp Op>
Answer num_compare_test(const Node* nodes, const Node& n, const EvalContext& ctx) {
  const Node& a = nodes[n.a];
  const Node& b = nodes[n.b];
  const Truth t = compare_nums<Op>(a.num(nodes, a, ctx), b.num(nodes, b, ctx));
  if (t == Truth::Unhandled) return general_test(nodes, n, ctx);
  return answer(t == Truth::True);
}

Answer bool_column_test(const Node*, const Node& n, const EvalContext& ctx) {
  const std::int64_t row = ctx.*n.row;
  return answer(!n.column.is_null(row) && n.column.bit(row));
}

Answer state_truth_test(const Node* nodes, const Node& n, const EvalContext& ctx) {
  const Value& v = ctx.state[n.slot].get();
  if (v.kind() == ValueKind::Bool) return answer(v.bool_value());
  if (v.is_null()) return Answer::False;
  return general_test(nodes, n, ctx);  // its error
}

// make(T{}) for the C type of a numeric reader kind.
template <class Make>
auto by_number_type(ReaderKind kind, Make make) {
  switch (kind) {
    case ReaderKind::Int8: return make(std::int8_t{});
    case ReaderKind::Int16: return make(std::int16_t{});
    case ReaderKind::Int32: return make(std::int32_t{});
    case ReaderKind::Int64: return make(std::int64_t{});
    case ReaderKind::UInt8: return make(std::uint8_t{});
    case ReaderKind::UInt16: return make(std::uint16_t{});
    case ReaderKind::UInt32: return make(std::uint32_t{});
    case ReaderKind::UInt64: return make(std::uint64_t{});
    case ReaderKind::Float32: return make(float{});
    default: return make(double{});
  }
}

RowField row_field(Scope scope) {
  switch (scope) {
    case Scope::Src: return &EvalContext::src;
    case Scope::Dest: return &EvalContext::dst;
    default: return &EvalContext::edge;
  }
}

bool is_integer_column(ReaderKind k) { return k >= ReaderKind::Int8 && k <= ReaderKind::UInt64; }

// Leaves whose test never fails (never hands back to the general evaluator) and is cheap enough
// to run where a short circuit would skip it: no read at a destination row, which is a cache miss
// in a random place (except through a memo, whose bits stay in the cache), and no string bytes.
bool is_cheap_total_leaf(const Node& n) {
  switch (n.kind) {
    case NodeKind::Const: case NodeKind::MemoTest: return true;
    case NodeKind::IsNull: case NodeKind::IsNotNull:
      return n.scope != Scope::Dest;
    case NodeKind::BoolColumn: return n.scope != Scope::Dest;
    case NodeKind::ColumnCompare:  // only a NaN in an ordering fails
      return n.scope != Scope::Dest && (!is_ordering(n.op) || is_integer_column(n.column.kind));
    default: return false;
  }
}

// Chooses the function of a compiled node from its shape; `nodes` holds its children.
void link(Node& n, const std::vector<Node>& nodes) {
  using compiled::NumFn;
  using compiled::TestFn;
  n.row = row_field(n.scope);
  const ReaderKind reader = n.column.kind;
  switch (n.kind) {
    case NodeKind::NumLiteral: n.num = &num_literal; return;
    case NodeKind::NumState: n.num = &num_state; return;
    case NodeKind::NumColumn:
      n.num = by_number_type(reader, [](auto t) -> NumFn { return &num_column<decltype(t)>; });
      return;
    case NodeKind::NumArith:
      n.num = n.op == ScalarOp::Plus    ? &num_arith<ScalarOp::Plus>
              : n.op == ScalarOp::Minus ? &num_arith<ScalarOp::Minus>
                                        : &num_arith<ScalarOp::Multiply>;
      return;
    case NodeKind::Const: n.test = &const_test; return;
    case NodeKind::And:
    case NodeKind::Or: {
      const bool total = is_cheap_total_leaf(nodes[n.a]) && is_cheap_total_leaf(nodes[n.b]);
      if (n.kind == NodeKind::And) {
        n.test = total ? &total_logic_test<true> : &logic_test<true>;
      } else {
        n.test = total ? &total_logic_test<false> : &logic_test<false>;
      }
      return;
    }
    case NodeKind::Not: n.test = &not_test; return;
    case NodeKind::IsNull:
      n.test = n.scope == Scope::State ? &state_null_test<true> : &column_null_test<true>;
      return;
    case NodeKind::IsNotNull:
      n.test = n.scope == Scope::State ? &state_null_test<false> : &column_null_test<false>;
      return;
    case NodeKind::ColumnCompare:
      n.test = by_number_type(reader, [&](auto t) {
        return by_comparison(n.op, [](auto op) -> TestFn { return &column_compare_test<decltype(t), op()>; });
      });
      return;
    case NodeKind::StateCompare:
      n.test = by_comparison(n.op, [](auto op) -> TestFn { return &state_compare_test<op()>; });
      return;
    case NodeKind::StrCompare:
      if (reader == ReaderKind::Utf8) {
        n.test = by_comparison(n.op, [](auto op) -> TestFn { return &str_compare_test<std::int32_t, op()>; });
      } else {
        n.test = by_comparison(n.op, [](auto op) -> TestFn { return &str_compare_test<std::int64_t, op()>; });
      }
      return;
    case NodeKind::MemoTest: n.test = &memo_test; return;
    case NodeKind::NumCompare:
      n.test = by_comparison(n.op, [](auto op) -> TestFn { return &num_compare_test<op()>; });
      return;
    case NodeKind::BoolColumn: n.test = &bool_column_test; return;
    case NodeKind::StateTruth: n.test = &state_truth_test; return;
    case NodeKind::General: n.test = &general_test; return;
  }
}

bool is_numeric_node(NodeKind k) { return k <= NodeKind::NumArith; }


// ---------------------------------------------------------------------------------------------
// Compilation

// Columns whose cells str_compare_test reads from their offsets.
bool is_offset_string_column(ReaderKind k) { return k == ReaderKind::Utf8 || k == ReaderKind::LargeUtf8; }
bool is_string_column(ReaderKind k) { return is_offset_string_column(k) || k == ReaderKind::Utf8View; }
bool is_numeric_column(ReaderKind k) { return k >= ReaderKind::Int8 && k <= ReaderKind::Float64; }
// Kinds whose cells are read without a possible conversion error (nested cells can fail).
bool reads_without_error(ReaderKind k) { return k <= ReaderKind::Utf8View; }

Scope scope_of(BoundColumn::Kind k) {
  switch (k) {
    case BoundColumn::Kind::Src: return Scope::Src;
    case BoundColumn::Kind::Dest: return Scope::Dest;
    default: return Scope::Edge;
  }
}

// The memo of `column` `op` the Str literal `text`, from (or into) `shared`; nullptr when its
// memory cannot be had. The memo holds its own share of the column and its own copy of the
// literal: it may outlive the expression in the cache. Its key names the column by its Arrow data,
// which the memo keeps alive, so src.x and dest.x share one memo and a key is never reused for
// other data.
std::shared_ptr<const RowMemo> string_memo(DerivedCache& shared, const ColumnReader& column, ScalarOp op,
                                           std::string_view text) {
  if (column.array() == nullptr) return nullptr;
  const arrow::ArrayData* data = column.array()->data().get();
  std::string key = "string comparison ";
  key += std::to_string(reinterpret_cast<std::uintptr_t>(data));
  key += ' ';
  key += std::to_string(static_cast<int>(op));
  key += ' ';
  key.append(text);
  return shared.get<RowMemo>(key, [&] {
    return RowMemo::make(column.array()->length(), by_comparison(op, [&](auto o) -> RowMemo::FillWord {
      constexpr ScalarOp kOp = decltype(o)::value;
      return [column, text = std::string(text)](std::int64_t first, int count) {
        return str_compare_word<kOp>(column, text, first, count);
      };
    }));
  });
}

class Compiler {
 public:
  Compiler(std::vector<Node>& nodes, DerivedCache* shared, std::vector<compiled::MemoRead>& memo_reads)
      : nodes_(nodes), shared_(shared), memo_reads_(memo_reads) {}

  std::uint32_t general(const BoundExpr& e) {
    Node n;
    n.kind = NodeKind::General;
    return add(n, e);
  }

  // A numeric node for `expr`, or nullopt when it is not one of the numeric shapes.
  std::optional<std::uint32_t> number(const BoundExpr& expr) {
    const BoundExpr& e = expr.unaliased();
    Node n;
    switch (e.kind()) {
      case ExprKind::Literal: {
        n.literal = num_of(e.as_literal());
        if (n.literal.kind == NumKind::Unknown) return std::nullopt;
        n.kind = NodeKind::NumLiteral;
        return add(n, e);
      }
      case ExprKind::Column: {
        const BoundColumn& c = e.as_column();
        if (c.kind == BoundColumn::Kind::State) {
          n.kind = NodeKind::NumState;
          n.slot = c.slot;
          return add(n, e);
        }
        if (c.kind == BoundColumn::Kind::MissingState) {
          n.kind = NodeKind::NumLiteral;  // reads as Null
          return add(n, e);
        }
        if (!c.is_payload() || !is_numeric_column(c.reader.kind())) return std::nullopt;
        n.kind = NodeKind::NumColumn;
        n.scope = scope_of(c.kind);
        n.column = c.reader.raw();
        return add(n, e);
      }
      case ExprKind::Scalar: {
        const auto& s = e.as_scalar();
        const bool arithmetic = s.op == ScalarOp::Plus || s.op == ScalarOp::Minus || s.op == ScalarOp::Multiply;
        if (!arithmetic || s.args.size() != 2) return std::nullopt;
        auto a = number(s.args[0]);
        if (!a) return std::nullopt;
        auto b = number(s.args[1]);
        if (!b) return std::nullopt;
        n.kind = NodeKind::NumArith;
        n.op = s.op;
        n.a = *a;
        n.b = *b;
        return add(n, e);
      }
      default: return std::nullopt;
    }
  }

  // A predicate node for `expr`; a General node when no compiled shape fits.
  std::uint32_t predicate(const BoundExpr& expr) {
    const BoundExpr& e = expr.unaliased();
    Node n;
    switch (e.kind()) {
      case ExprKind::Literal: {
        const Value& v = e.as_literal();
        if (v.kind() != ValueKind::Bool && !v.is_null()) return general(e);  // its error
        n.kind = NodeKind::Const;
        n.constant = v.kind() == ValueKind::Bool && v.bool_value();
        return add(n, e);
      }
      case ExprKind::Column: {
        const BoundColumn& c = e.as_column();
        if (c.kind == BoundColumn::Kind::State) {
          n.kind = NodeKind::StateTruth;
          n.slot = c.slot;
          return add(n, e);
        }
        if (c.kind == BoundColumn::Kind::MissingState) {
          n.kind = NodeKind::Const;  // Null: false
          return add(n, e);
        }
        if (!c.is_payload() || c.reader.kind() != ReaderKind::Boolean) return general(e);
        n.kind = NodeKind::BoolColumn;
        n.scope = scope_of(c.kind);
        n.column = c.reader.raw();
        return add(n, e);
      }
      case ExprKind::Scalar: return scalar_predicate(e);
      default: return general(e);
    }
  }

  // The root of a value expression: numeric shapes, the boolean operators that always give Bool,
  // or a General node.
  std::uint32_t value(const BoundExpr& expr) {
    const BoundExpr& e = expr.unaliased();
    if (auto n = number(e)) return *n;
    if (e.kind() == ExprKind::Scalar) {
      switch (e.as_scalar().op) {
        case ScalarOp::And: case ScalarOp::Or: case ScalarOp::Not:
        case ScalarOp::IsNull: case ScalarOp::IsNotNull:
          // Always Bool (or an error). A General root points at this very node and is evaluated
          // as a value.
          return scalar_predicate(e);
        default: break;
      }
    }
    return general(e);
  }

 private:
  std::uint32_t add(Node n, const BoundExpr& source) {
    n.source = &source;
    nodes_.push_back(n);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  std::uint32_t scalar_predicate(const BoundExpr& e) {
    const auto& s = e.as_scalar();
    Node n;
    n.op = s.op;
    switch (s.op) {
      case ScalarOp::And:
      case ScalarOp::Or:
        if (s.args.size() != 2) return general(e);
        n.kind = s.op == ScalarOp::And ? NodeKind::And : NodeKind::Or;
        n.a = predicate(s.args[0]);
        n.b = predicate(s.args[1]);
        return add(n, e);
      case ScalarOp::Not:
        // The operand's truth and errors as a predicate are those of its value tested as a boolean.
        if (s.args.size() != 1) return general(e);
        n.kind = NodeKind::Not;
        n.a = predicate(s.args[0]);
        return add(n, e);
      case ScalarOp::IsNull:
      case ScalarOp::IsNotNull: {
        if (s.args.size() != 1) return general(e);
        const BoundExpr& arg = s.args[0].unaliased();
        if (arg.kind() != ExprKind::Column) return general(e);
        const BoundColumn& c = arg.as_column();
        n.kind = s.op == ScalarOp::IsNull ? NodeKind::IsNull : NodeKind::IsNotNull;
        if (c.kind == BoundColumn::Kind::State) {
          n.scope = Scope::State;
          n.slot = c.slot;
        } else if (c.kind == BoundColumn::Kind::MissingState) {
          n.kind = NodeKind::Const;
          n.constant = s.op == ScalarOp::IsNull;
        } else if (c.is_payload() && reads_without_error(c.reader.kind())) {
          n.scope = scope_of(c.kind);
          n.column = c.reader.raw();
        } else {
          return general(e);
        }
        return add(n, e);
      }
      default: break;
    }
    if (!is_comparison(s.op) || s.args.size() != 2) return general(e);
    if (compare_with_literal(s.op, s.args[0], s.args[1], n)) return add(n, e);
    const std::size_t mark = nodes_.size();
    auto a = number(s.args[0]);
    auto b = a ? number(s.args[1]) : std::nullopt;
    if (!a || !b) {
      nodes_.resize(mark);  // drop the operand nodes nobody points at
      return general(e);
    }
    n.kind = NodeKind::NumCompare;
    n.a = *a;
    n.b = *b;
    return add(n, e);
  }

  // A payload column or state slot against a literal, the commonest comparison: fills `n` with a
  // ColumnCompare*, StateCompare, StrCompare or MemoTest node, the literal turned to the right.
  bool compare_with_literal(ScalarOp op, const BoundExpr& left, const BoundExpr& right, Node& n) {
    const BoundExpr& x = left.unaliased();
    const BoundExpr& y = right.unaliased();
    const bool literal_left = x.kind() == ExprKind::Literal;
    const BoundExpr& subject = literal_left ? y : x;
    const BoundExpr& literal = literal_left ? x : y;
    if (subject.kind() != ExprKind::Column || literal.kind() != ExprKind::Literal) return false;
    n.op = literal_left ? flipped(op) : op;
    const BoundColumn& c = subject.as_column();
    const Value& v = literal.as_literal();
    if (v.kind() == ValueKind::Str) {
      if (!c.is_payload() || !is_string_column(c.reader.kind())) return false;
      n.scope = scope_of(c.kind);
      if (shared_ != nullptr) {
        if (auto memo = string_memo(*shared_, c.reader, n.op, v.str_value())) {
          n.kind = NodeKind::MemoTest;
          n.memo = memo->view();
          memo_reads_.push_back({&c, n.scope, std::move(memo)});
          return true;
        }
      }
      if (!is_offset_string_column(c.reader.kind())) return false;
      n.kind = NodeKind::StrCompare;
      n.column = c.reader.raw();
      n.text = v.str_value();
      return true;
    }
    // A NaN literal makes every ordering fail (or be Null): the general evaluator's business.
    if (!v.is_number()) return false;
    n.number = double_of(num_of(v));
    if (is_ordering(n.op) && std::isnan(n.number)) return false;
    if (c.kind == BoundColumn::Kind::State) {
      n.kind = NodeKind::StateCompare;
      n.slot = c.slot;
      return true;
    }
    if (!c.is_payload() || !is_numeric_column(c.reader.kind())) return false;
    n.kind = NodeKind::ColumnCompare;
    n.scope = scope_of(c.kind);
    n.column = c.reader.raw();
    return true;
  }

  std::vector<Node>& nodes_;
  DerivedCache* shared_;
  std::vector<compiled::MemoRead>& memo_reads_;
};

BoundExpr constant(Value v) { return BoundExpr::literal(std::move(v)); }

}  // namespace

CompiledPredicate::CompiledPredicate() : CompiledPredicate(constant(Value::boolean(false))) {}

CompiledPredicate::CompiledPredicate(BoundExpr expr, DerivedCache* shared)
    : expr_(std::make_shared<const BoundExpr>(std::move(expr))) {
  Compiler compiler(nodes_, shared, memo_reads_);
  root_ = compiler.predicate(*expr_);
  for (Node& n : nodes_) link(n, nodes_);
}


CompiledValue::CompiledValue() : CompiledValue(constant(Value())) {}

CompiledValue::CompiledValue(BoundExpr expr, DerivedCache* shared)
    : expr_(std::make_shared<const BoundExpr>(std::move(expr))) {
  Compiler compiler(nodes_, shared, memo_reads_);
  root_ = compiler.value(*expr_);
  for (Node& n : nodes_) link(n, nodes_);
}

Status CompiledValue::value(const EvalContext& ctx, Value& out) const {
  const Node& root = nodes_[root_];
  if (is_numeric_node(root.kind)) {
    const Num n = root.num(nodes_.data(), root, ctx);
    if (n.kind != NumKind::Unknown) {
      out = value_of(n);
      return ok_status();
    }
  } else if (root.kind != NodeKind::General) {
    const Answer a = root.test(nodes_.data(), root, ctx);
    if (a != Answer::Failed) {
      out = Value::boolean(a == Answer::True);
      return ok_status();
    }
  }
  Result<Value> r = eval(*root.source, ctx);
  if (!r.ok()) return std::move(r).error();
  out = std::move(r).value();
  return ok_status();
}

}  // namespace qv
