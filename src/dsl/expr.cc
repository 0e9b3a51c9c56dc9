/*
 * Renders expression trees, column references and operators as one-line debug text. Each op_name
 * overload indexes a static name table by the enumerator's numeric value. append_expr and
 * append_args call each other to walk a tree depth-first, writing children in their stored order.
 * List and struct nodes are written through the debug_string overloads for their operators, which
 * add only the options each operator kind uses. The two expression overloads share the templated
 * walk and differ only in how a Column node is written.
 */
#include "dsl/expr.h"

#include "base/debug_str.h"

namespace qv {

std::string_view op_name(ScalarOp op) {
  // The table must hold one name per enumerator, in declaration order. An enumerator added to
  // ScalarOp without a name at the same position gets a wrong name here, or, if it comes last, an
  // index past the end.
  static constexpr std::string_view kNames[] = {
      "And", "Or", "Eq", "NotEq", "Lt", "LtEq", "Gt", "GtEq", "Plus", "Minus", "Multiply", "Divide",
      "Modulus", "BitAnd", "BitOr", "BitXor", "MaskIfAny", "Not", "IsNull", "IsNotNull",
      "Abs", "Negate", "CastBool", "CastI64", "CastU64", "CastF64", "CastStr"};
  return kNames[static_cast<int>(op)];
}

std::string_view op_name(StringOp op) {
  // Same rule as above: StringOp's three enumerators map to indexes 0 to 2.
  static constexpr std::string_view kNames[] = {"Contains", "StartsWith", "EndsWith"};
  return kNames[static_cast<int>(op)];
}

std::string_view op_name(ListOpKind op) {
  // Same positional rule; with 28 list operators, ToStruct is index 27.
  static constexpr std::string_view kNames[] = {
      "Concat", "Length", "Contains", "Get", "Slice", "Reverse", "Sort", "Unique", "DropNulls",
      "Sum", "Min", "Max", "ArgMin", "ArgMax", "Mean", "Median", "Any", "All", "CountMatches",
      "NUnique", "Join", "Shift", "GatherEvery", "SetOperation", "Eval", "Filter", "Explode",
      "ToStruct"};
  return kNames[static_cast<int>(op)];
}

std::string_view op_name(StructOpKind op) {
  // Positional, like the tables above, for StructOpKind.
  static constexpr std::string_view kNames[] = {"FieldByName", "RenameFields", "WithFields", "JsonEncode"};
  return kNames[static_cast<int>(op)];
}

std::string_view op_name(SetOperation op) {
  // Positional, like the tables above, for SetOperation.
  static constexpr std::string_view kNames[] = {"Union", "Intersection", "Difference", "SymmetricDifference"};
  return kNames[static_cast<int>(op)];
}

namespace {

// Indexed by the ReaderKind value, so the table's order must match that enum's.
std::string_view reader_kind_name(ReaderKind kind) {
  static constexpr std::string_view kNames[] = {
      "Boolean", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64",
      "Float32", "Float64", "Utf8", "LargeUtf8", "Utf8View", "List", "LargeList", "Struct"};
  return kNames[static_cast<int>(kind)];
}

// Writes a flag the way the debug text spells booleans.
const char* flag(bool b) { return b ? "true" : "false"; }

// An empty vector gives "[]", and two names give "[", the first, ", ", the second and "]", each
// name written by append_debug_str.
std::string names_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_str(out, names[i]);
  }
  return out + "]";
}

// Declared ahead because append_args and append_expr recurse into each other.
template <class C>
void append_expr(std::string& out, const Expr<C>& e);

template <class C>
void append_args(std::string& out, const std::vector<Expr<C>>& args) {
  out += "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    append_expr(out, args[i]);
  }
  out += "]";
}

template <class C>
void append_expr(std::string& out, const Expr<C>& e) {
  // Each case appends to out and returns, so nothing is written after the switch for any kind
  // listed.
  switch (e.kind()) {
    case ExprKind::Column:
      out += "Column(" + debug_string(e.as_column()) + ")";
      return;
    case ExprKind::Element:
      out += "Element";
      return;
    case ExprKind::Literal:
      out += "Literal(";
      e.as_literal().append_debug(out);
      out += ")";
      return;
    // The alias name is printed with its child even though evaluation ignores it, so two trees
    // that evaluate alike can print differently.
    case ExprKind::Alias:
      out += "Alias(";
      append_debug_str(out, e.as_alias().name);
      out += ", ";
      append_expr(out, *e.as_alias().expr);
      out += ")";
      return;
    case ExprKind::Ternary: {
      const auto& t = e.as_ternary();
      out += "Ternary(";
      append_expr(out, *t.predicate);
      out += ", ";
      append_expr(out, *t.truthy);
      out += ", ";
      append_expr(out, *t.falsy);
      out += ")";
      return;
    }
    // Scalar and String print only the operator name, while List and Struct go through
    // debug_string(op) so their options appear.
    case ExprKind::Scalar:
      out += "Scalar(";
      out += op_name(e.as_scalar().op);
      out += ", ";
      append_args(out, e.as_scalar().args);
      out += ")";
      return;
    case ExprKind::String:
      out += "String(";
      out += op_name(e.as_string().op);
      out += ", ";
      append_args(out, e.as_string().args);
      out += ")";
      return;
    case ExprKind::List:
      out += "List(" + debug_string(e.as_list().op) + ", ";
      append_args(out, e.as_list().args);
      out += ")";
      return;
    case ExprKind::Struct:
      out += "Struct(" + debug_string(e.as_struct().op) + ", ";
      append_args(out, e.as_struct().args);
      out += ")";
      return;
  }
}

}  // namespace

std::string debug_string(const ColumnRef& column) {
  using K = ColumnRef::Kind;
  // Any value outside the enum falls through to "?".
  switch (column.kind) {
    case K::SrcId: return "SrcId";
    case K::DestId: return "DestId";
    case K::EdgeId: return "EdgeId";
    case K::Src: return "Src(" + debug_str(column.name) + ")";
    case K::Dest: return "Dest(" + debug_str(column.name) + ")";
    case K::Edge: return "Edge(" + debug_str(column.name) + ")";
    case K::State: return "State(" + debug_str(column.name) + ")";
  }
  return "?";
}

// A BoundColumn carries no field name, so payload columns show their reader kind and state columns
// their slot number, as in "State(2)".
std::string debug_string(const BoundColumn& column) {
  using K = BoundColumn::Kind;
  switch (column.kind) {
    case K::SrcId: return "SrcId";
    case K::DestId: return "DestId";
    case K::EdgeId: return "EdgeId";
    case K::Src: return "Src(" + std::string(reader_kind_name(column.reader.kind())) + ")";
    case K::Dest: return "Dest(" + std::string(reader_kind_name(column.reader.kind())) + ")";
    case K::Edge: return "Edge(" + std::string(reader_kind_name(column.reader.kind())) + ")";
    case K::State: return "State(" + std::to_string(column.slot) + ")";
    case K::MissingState: return "MissingState";
  }
  return "?";
}

// Only the members the kind uses are printed; ListOp::sort(true, false) gives
// "Sort(descending=true, nulls_last=false)", and kinds without options print just the name.
std::string debug_string(const ListOp& op) {
  std::string name(op_name(op.kind));
  switch (op.kind) {
    case ListOpKind::Contains: return name + "(nulls_equal=" + flag(op.nulls_equal) + ")";
    case ListOpKind::Get: return name + "(null_if_out_of_bounds=" + flag(op.null_if_out_of_bounds) + ")";
    case ListOpKind::Sort:
      return name + "(descending=" + flag(op.descending) + ", nulls_last=" + flag(op.nulls_last) + ")";
    case ListOpKind::Any:
    case ListOpKind::All:
    case ListOpKind::Join: return name + "(ignore_nulls=" + flag(op.ignore_nulls) + ")";
    case ListOpKind::SetOperation: return name + "(" + std::string(op_name(op.set_operation)) + ")";
    case ListOpKind::Explode:
      return name + "(empty_as_null=" + flag(op.empty_as_null) + ", keep_nulls=" + flag(op.keep_nulls) + ")";
    case ListOpKind::ToStruct: return name + "(" + names_list(op.names) + ")";
    default: return name;
  }
}

// FieldByName shows its single name, and RenameFields and WithFields show their name list.
std::string debug_string(const StructOp& op) {
  std::string name(op_name(op.kind));
  switch (op.kind) {
    case StructOpKind::FieldByName: return name + "(" + debug_str(op.name) + ")";
    case StructOpKind::RenameFields:
    case StructOpKind::WithFields: return name + "(" + names_list(op.names) + ")";
    case StructOpKind::JsonEncode: return name;
  }
  return name;
}

// Uses the same templated walk as the BoundColumn overload below; only the Column case differs,
// through the matching debug_string.
std::string debug_string(const Expr<ColumnRef>& expr) {
  std::string out;
  append_expr(out, expr);
  return out;
}

std::string debug_string(const Expr<BoundColumn>& expr) {
  std::string out;
  append_expr(out, expr);
  return out;
}

}  // namespace qv
