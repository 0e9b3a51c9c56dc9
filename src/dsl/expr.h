// Expression trees of the expression language.
//
// `Expr<C>` is generic over its column reference: the Polars JSON reader produces
// `Expr<ColumnRef>` (names split into scope and field), binding turns it into
// `Expr<BoundColumn>` (ids, typed column readers, state slots), which the evaluator walks.
// Node kinds and operator enums are listed in a fixed order; ExprKind is the index of the node
// variant. Trees own their children, are immutable once built and copy deeply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "dsl/arrow_value.h"
#include "dsl/value.h"

namespace qv {

enum class ExprKind : std::uint8_t { Column, Element, Literal, Alias, Ternary, Scalar, String, List, Struct };

// The comparison operators form the contiguous range Eq..GtEq; the casts close the list in the
// order of their targets (Bool, I64, U64, F64, Str). Abs and Negate are the unary arithmetic.
enum class ScalarOp : std::uint8_t {
  And, Or,
  Eq, NotEq, Lt, LtEq, Gt, GtEq,
  Plus, Minus, Multiply, Divide, Modulus,
  BitAnd, BitOr, BitXor,
  MaskIfAny,
  Not, IsNull, IsNotNull,
  Abs, Negate,
  CastBool, CastI64, CastU64, CastF64, CastStr,
};

constexpr bool is_comparison(ScalarOp op) { return op >= ScalarOp::Eq && op <= ScalarOp::GtEq; }
constexpr bool is_cast(ScalarOp op) { return op >= ScalarOp::CastBool; }
// The Value kind a cast produces.
constexpr ValueKind cast_target(ScalarOp op) {
  switch (op) {
    case ScalarOp::CastBool: return ValueKind::Bool;
    case ScalarOp::CastI64: return ValueKind::I64;
    case ScalarOp::CastU64: return ValueKind::U64;
    case ScalarOp::CastF64: return ValueKind::F64;
    default: return ValueKind::Str;
  }
}

enum class StringOp : std::uint8_t { Contains, StartsWith, EndsWith };

enum class ListOpKind : std::uint8_t {
  Concat, Length, Contains, Get, Slice, Reverse, Sort, Unique, DropNulls,
  Sum, Min, Max, ArgMin, ArgMax, Mean, Median, Any, All, CountMatches, NUnique,
  Join, Shift, GatherEvery, SetOperation, Eval, Filter, Explode, ToStruct,
};

enum class SetOperation : std::uint8_t { Union, Intersection, Difference, SymmetricDifference };

// A list operator with the data its kind carries; members that the kind does not use keep their
// defaults (so == compares only what matters).
struct ListOp {
  ListOpKind kind = ListOpKind::Concat;
  bool nulls_equal = false;            // Contains
  bool null_if_out_of_bounds = false;  // Get
  bool descending = false;             // Sort
  bool nulls_last = false;             // Sort
  bool ignore_nulls = false;           // Any, All, Join
  bool empty_as_null = false;          // Explode
  bool keep_nulls = false;             // Explode
  SetOperation set_operation = SetOperation::Union;  // SetOperation
  std::vector<std::string> names;                    // ToStruct

  static ListOp plain(ListOpKind kind) {
    ListOp op;
    op.kind = kind;
    return op;
  }
  static ListOp contains(bool nulls_equal) {
    ListOp op = plain(ListOpKind::Contains);
    op.nulls_equal = nulls_equal;
    return op;
  }
  static ListOp get(bool null_if_out_of_bounds) {
    ListOp op = plain(ListOpKind::Get);
    op.null_if_out_of_bounds = null_if_out_of_bounds;
    return op;
  }
  static ListOp sort(bool descending, bool nulls_last) {
    ListOp op = plain(ListOpKind::Sort);
    op.descending = descending;
    op.nulls_last = nulls_last;
    return op;
  }
  static ListOp any(bool ignore_nulls) {
    ListOp op = plain(ListOpKind::Any);
    op.ignore_nulls = ignore_nulls;
    return op;
  }
  static ListOp all(bool ignore_nulls) {
    ListOp op = plain(ListOpKind::All);
    op.ignore_nulls = ignore_nulls;
    return op;
  }
  static ListOp join(bool ignore_nulls) {
    ListOp op = plain(ListOpKind::Join);
    op.ignore_nulls = ignore_nulls;
    return op;
  }
  static ListOp set_op(SetOperation set_operation) {
    ListOp op = plain(ListOpKind::SetOperation);
    op.set_operation = set_operation;
    return op;
  }
  static ListOp explode(bool empty_as_null, bool keep_nulls) {
    ListOp op = plain(ListOpKind::Explode);
    op.empty_as_null = empty_as_null;
    op.keep_nulls = keep_nulls;
    return op;
  }
  static ListOp to_struct(std::vector<std::string> names) {
    ListOp op = plain(ListOpKind::ToStruct);
    op.names = std::move(names);
    return op;
  }

  friend bool operator==(const ListOp&, const ListOp&) = default;
};

enum class StructOpKind : std::uint8_t { FieldByName, RenameFields, WithFields, JsonEncode };

struct StructOp {
  StructOpKind kind = StructOpKind::JsonEncode;
  std::string name;                // FieldByName
  std::vector<std::string> names;  // RenameFields, WithFields

  static StructOp field_by_name(std::string name) {
    StructOp op;
    op.kind = StructOpKind::FieldByName;
    op.name = std::move(name);
    return op;
  }
  static StructOp rename_fields(std::vector<std::string> names) {
    StructOp op;
    op.kind = StructOpKind::RenameFields;
    op.names = std::move(names);
    return op;
  }
  static StructOp with_fields(std::vector<std::string> names) {
    StructOp op;
    op.kind = StructOpKind::WithFields;
    op.names = std::move(names);
    return op;
  }
  static StructOp json_encode() { return StructOp(); }

  friend bool operator==(const StructOp&, const StructOp&) = default;
};

// Names of operators as written in debug text (the enum member names).
std::string_view op_name(ScalarOp op);
std::string_view op_name(StringOp op);
std::string_view op_name(ListOpKind op);
std::string_view op_name(StructOpKind op);
std::string_view op_name(SetOperation op);

// An unresolved column reference, as read from a column name "scope.field".
struct ColumnRef {
  enum class Kind : std::uint8_t { SrcId, DestId, EdgeId, Src, Dest, Edge, State };
  Kind kind = Kind::SrcId;
  std::string name;  // field name (Src, Dest, Edge) or state variable name (State)

  static ColumnRef src_id() { return {Kind::SrcId, {}}; }
  static ColumnRef dest_id() { return {Kind::DestId, {}}; }
  static ColumnRef edge_id() { return {Kind::EdgeId, {}}; }
  static ColumnRef src(std::string field) { return {Kind::Src, std::move(field)}; }
  static ColumnRef dest(std::string field) { return {Kind::Dest, std::move(field)}; }
  static ColumnRef edge(std::string field) { return {Kind::Edge, std::move(field)}; }
  static ColumnRef state(std::string name) { return {Kind::State, std::move(name)}; }

  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

// A resolved column reference: an id of the edge or its endpoints, a typed reader over a payload
// column (node payload table for Src and Dest, edge payload table for Edge), a state slot, or a
// state variable the kernel does not carry (reads as Null).
struct BoundColumn {
  enum class Kind : std::uint8_t { SrcId, DestId, EdgeId, Src, Dest, Edge, State, MissingState };
  Kind kind = Kind::SrcId;
  ColumnReader reader;     // Src, Dest, Edge
  std::uint32_t slot = 0;  // State

  static BoundColumn src_id() { return {Kind::SrcId, {}, 0}; }
  static BoundColumn dest_id() { return {Kind::DestId, {}, 0}; }
  static BoundColumn edge_id() { return {Kind::EdgeId, {}, 0}; }
  static BoundColumn src(ColumnReader reader) { return {Kind::Src, std::move(reader), 0}; }
  static BoundColumn dest(ColumnReader reader) { return {Kind::Dest, std::move(reader), 0}; }
  static BoundColumn edge(ColumnReader reader) { return {Kind::Edge, std::move(reader), 0}; }
  static BoundColumn state(std::uint32_t slot) { return {Kind::State, {}, slot}; }
  static BoundColumn missing_state() { return {Kind::MissingState, {}, 0}; }

  // Src, Dest or Edge: a payload column read through `reader`.
  bool is_payload() const { return kind == Kind::Src || kind == Kind::Dest || kind == Kind::Edge; }
};

// An owned heap value that copies deeply (unique_ptr semantics plus a deep copy).
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

template <class C>
struct Expr;

// Node payloads, one per ExprKind, in that order.
namespace expr_node {
template <class C>
struct Column {
  C column;
};
struct Element {};
struct Literal {
  Value value;
};
template <class C>
struct Alias {
  std::string name;  // no effect on evaluation
  Box<Expr<C>> expr;
};
template <class C>
struct Ternary {
  Box<Expr<C>> predicate;
  Box<Expr<C>> truthy;
  Box<Expr<C>> falsy;
};
template <class C>
struct Scalar {
  ScalarOp op;
  std::vector<Expr<C>> args;
};
template <class C>
struct String {
  StringOp op;
  std::vector<Expr<C>> args;
};
template <class C>
struct List {
  ListOp op;
  std::vector<Expr<C>> args;
};
template <class C>
struct Struct {
  StructOp op;
  std::vector<Expr<C>> args;
};
}  // namespace expr_node

// The value type T of a Result<T>.
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

template <class C>
struct Expr {
  using Node = std::variant<expr_node::Column<C>, expr_node::Element, expr_node::Literal,
                            expr_node::Alias<C>, expr_node::Ternary<C>, expr_node::Scalar<C>,
                            expr_node::String<C>, expr_node::List<C>, expr_node::Struct<C>>;
  Node node;

  static Expr column(C column) { return Expr{expr_node::Column<C>{std::move(column)}}; }
  static Expr element() { return Expr{expr_node::Element{}}; }
  static Expr literal(Value value) { return Expr{expr_node::Literal{std::move(value)}}; }
  static Expr alias(std::string name, Expr expr) {
    return Expr{expr_node::Alias<C>{std::move(name), std::move(expr)}};
  }
  static Expr ternary(Expr predicate, Expr truthy, Expr falsy) {
    return Expr{expr_node::Ternary<C>{std::move(predicate), std::move(truthy), std::move(falsy)}};
  }
  static Expr scalar(ScalarOp op, std::vector<Expr> args) {
    return Expr{expr_node::Scalar<C>{op, std::move(args)}};
  }
  static Expr string(StringOp op, std::vector<Expr> args) {
    return Expr{expr_node::String<C>{op, std::move(args)}};
  }
  static Expr list(ListOp op, std::vector<Expr> args) {
    return Expr{expr_node::List<C>{std::move(op), std::move(args)}};
  }
  static Expr struct_(StructOp op, std::vector<Expr> args) {
    return Expr{expr_node::Struct<C>{std::move(op), std::move(args)}};
  }

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }

  // Typed views of the node; the kind must match (checked by std::get).
  const C& as_column() const { return std::get<expr_node::Column<C>>(node).column; }
  const Value& as_literal() const { return std::get<expr_node::Literal>(node).value; }
  const expr_node::Alias<C>& as_alias() const { return std::get<expr_node::Alias<C>>(node); }
  const expr_node::Ternary<C>& as_ternary() const { return std::get<expr_node::Ternary<C>>(node); }
  const expr_node::Scalar<C>& as_scalar() const { return std::get<expr_node::Scalar<C>>(node); }
  const expr_node::String<C>& as_string() const { return std::get<expr_node::String<C>>(node); }
  const expr_node::List<C>& as_list() const { return std::get<expr_node::List<C>>(node); }
  const expr_node::Struct<C>& as_struct() const { return std::get<expr_node::Struct<C>>(node); }

  // This expression with aliases looked through (the aliased child, repeatedly).
  const Expr& unaliased() const {
    const Expr* e = this;
    while (e->kind() == ExprKind::Alias) e = &*e->as_alias().expr;
    return *e;
  }

  // A tree of the same shape over column type D, where f (const C& -> Result<D>) maps every
  // Column node. Children are visited in order; the first error ends the walk and no partial
  // tree survives.
  template <class F, class D = typename ResultValue<std::invoke_result_t<F&, const C&>>::type>
  Result<Expr<D>> try_map_column(F&& f) const;
};

// Maps an argument list in order with try_map_column; the first error wins.
template <class C, class F, class D = typename ResultValue<std::invoke_result_t<F&, const C&>>::type>
Result<std::vector<Expr<D>>> map_args(const std::vector<Expr<C>>& args, F& f) {
  std::vector<Expr<D>> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    QV_ASSIGN_OR_RETURN(auto mapped, arg.try_map_column(f));
    out.push_back(std::move(mapped));
  }
  return out;
}

template <class C>
template <class F, class D>
Result<Expr<D>> Expr<C>::try_map_column(F&& f) const {
  using Out = Expr<D>;
  switch (kind()) {
    case ExprKind::Column: {
      QV_ASSIGN_OR_RETURN(D column, f(as_column()));
      return Out::column(std::move(column));
    }
    case ExprKind::Element:
      return Out::element();
    case ExprKind::Literal:
      return Out::literal(as_literal());
    case ExprKind::Alias: {
      const auto& a = as_alias();
      QV_ASSIGN_OR_RETURN(Out child, a.expr->try_map_column(f));
      return Out::alias(a.name, std::move(child));
    }
    case ExprKind::Ternary: {
      const auto& t = as_ternary();
      QV_ASSIGN_OR_RETURN(Out predicate, t.predicate->try_map_column(f));
      QV_ASSIGN_OR_RETURN(Out truthy, t.truthy->try_map_column(f));
      QV_ASSIGN_OR_RETURN(Out falsy, t.falsy->try_map_column(f));
      return Out::ternary(std::move(predicate), std::move(truthy), std::move(falsy));
    }
    case ExprKind::Scalar: {
      QV_ASSIGN_OR_RETURN(auto args, map_args(as_scalar().args, f));
      return Out::scalar(as_scalar().op, std::move(args));
    }
    case ExprKind::String: {
      QV_ASSIGN_OR_RETURN(auto args, map_args(as_string().args, f));
      return Out::string(as_string().op, std::move(args));
    }
    case ExprKind::List: {
      QV_ASSIGN_OR_RETURN(auto args, map_args(as_list().args, f));
      return Out::list(as_list().op, std::move(args));
    }
    case ExprKind::Struct: {
      QV_ASSIGN_OR_RETURN(auto args, map_args(as_struct().args, f));
      return Out::struct_(as_struct().op, std::move(args));
    }
  }
  return Error("unreachable expression kind");
}

// Debug text of a tree, one line, used by tests and diagnostics, e.g.
//   Scalar(Gt, [Column(Edge("w")), Literal(I64(3))])
//   List(Sort(descending=true, nulls_last=false), [Column(State("xs"))])
std::string debug_string(const ColumnRef& column);
std::string debug_string(const BoundColumn& column);
std::string debug_string(const ListOp& op);
std::string debug_string(const StructOp& op);
std::string debug_string(const Expr<ColumnRef>& expr);
std::string debug_string(const Expr<BoundColumn>& expr);

}  // namespace qv
