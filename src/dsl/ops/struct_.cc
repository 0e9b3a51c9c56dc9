/*
 * Evaluates struct operators. WithFields takes the unevaluated argument expressions so that it can
 * stop at a Null base; the other operators evaluate every argument up front and read argument 0 as
 * the struct. A Null struct gives Null, and a value of another kind fails with "expected struct,
 * got <debug form>".
 */
#include "dsl/ops/struct_.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "base/debug_str.h"

namespace qv {

namespace {

Error missing_struct_arg(std::size_t index) {
  return Error("missing struct op argument " + std::to_string(index));
}

Error expected_struct(const Value& v) { return Error("expected struct, got " + v.debug()); }

Result<Value> field_by_name(const std::string& name, Args args) {
  if (args.empty()) return missing_struct_arg(0);
  const Value& v = args[0].get();
  if (v.is_null()) return Value();
  if (v.kind() != ValueKind::Struct) return expected_struct(v);
  // A linear scan in field order: if two fields share the name, the first one wins.
  for (const auto& [field, value] : v.struct_fields()) {
    if (field == name) return value;
  }
  return Value();  // a missing field reads as Null
}

Result<Value> rename_fields(const std::vector<std::string>& names, Args args) {
  if (args.empty()) return missing_struct_arg(0);
  const Value& v = args[0].get();
  if (v.is_null()) return Value();
  if (v.kind() != ValueKind::Struct) return expected_struct(v);
  StructFields out;
  out.reserve(v.struct_fields().size());
  // Positional renaming: names {"a"} over three fields gives a, field_1, field_2, and names beyond
  // the field count are ignored.
  for (std::size_t i = 0; i < v.struct_fields().size(); ++i) {
    out.emplace_back(i < names.size() ? names[i] : "field_" + std::to_string(i), v.struct_fields()[i].second);
  }
  return Value::struct_(std::move(out));
}

// There is no struct check here, so any non-null value, including lists and scalars, is encoded as
// compact JSON.
Result<Value> json_encode(Args args) {
  if (args.empty()) return Error("missing struct argument");
  const Value& v = args[0].get();
  if (v.is_null()) return Value();
  return Value::str(compact_json(v.to_value()));
}

Result<Value> with_fields(const std::vector<std::string>& names, std::span<const BoundExpr> args,
                          const EvalContext& ctx) {
  if (args.empty()) return Error("missing base struct");
  QV_ASSIGN_OR_RETURN(Value base, eval(args[0], ctx));
  if (base.is_null()) return Value();
  if (base.kind() != ValueKind::Struct) return expected_struct(base);
  // Fields are edited through this reference into `base`, which is then returned as the result.
  StructFields& fields = base.struct_fields();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // Expression i + 1 belongs to names[i]. The fields before a missing expression have already
    // been evaluated and set when this fails. Extra expressions are never evaluated.
    if (i + 1 >= args.size()) return Error("missing struct field expression " + debug_str(name));
    QV_ASSIGN_OR_RETURN(Value value, eval(args[i + 1], ctx));
    // A replaced field keeps its position and a new name is appended, so names {"b", "b"} over {a}
    // give {a, b} holding the second value.
    auto it = std::find_if(fields.begin(), fields.end(), [&](const StructField& f) { return f.first == name; });
    if (it != fields.end()) {
      it->second = std::move(value);
    } else {
      fields.emplace_back(name, std::move(value));
    }
  }
  return base;
}

}  // namespace

Result<Value> eval_struct_with_exprs(const StructOp& op, std::span<const BoundExpr> args,
                                     const EvalContext& ctx) {
  // Handled before eval_args so that its field expressions are not evaluated when the base is Null
  // or fails.
  if (op.kind == StructOpKind::WithFields) return with_fields(op.names, args, ctx);
  ArgList values;
  QV_TRY(eval_args(args, ctx, values));
  switch (op.kind) {
    case StructOpKind::FieldByName: return field_by_name(op.name, values);
    case StructOpKind::RenameFields: return rename_fields(op.names, values);
    case StructOpKind::JsonEncode: return json_encode(values);
    // Never reached, since WithFields returns above. It is listed so that the switch names every
    // kind.
    case StructOpKind::WithFields: break;
  }
  return Error("unknown struct operator");
}

}  // namespace qv
