/*
 * Checks that the text and the pattern are present and are Str or Null, then answers contains,
 * starts_with or ends_with with a plain byte search on string_view.
 */
#include "dsl/ops/string.h"

#include <string>
#include <string_view>

namespace qv {

namespace {

// The argument at `index`, checked for presence and kind (Str or Null).
Result<const Value*> string_arg(Args args, std::size_t index) {
  if (args.size() <= index) return Error("missing string op argument " + std::to_string(index));
  const Value& v = args[index].get();
  if (v.kind() != ValueKind::Str && !v.is_null()) {
    return Error("string operation expected strings, got " + v.debug());
  }
  return &v;
}

}  // namespace

Result<Value> eval_string_op(StringOp op, Args args) {
  QV_ASSIGN_OR_RETURN(const Value* text, string_arg(args, 0));
  QV_ASSIGN_OR_RETURN(const Value* pattern, string_arg(args, 1));
  // Both arguments are kind-checked first, so a non-string pattern fails even when the text is
  // Null.
  if (text->is_null() || pattern->is_null()) return Value();
  const std::string_view t = text->str_value();
  const std::string_view p = pattern->str_value();
  switch (op) {
    // An empty pattern matches anywhere: find("") returns 0, so Contains, StartsWith and EndsWith
    // all give true for it.
    case StringOp::Contains: return Value::boolean(t.find(p) != std::string_view::npos);
    case StringOp::StartsWith: return Value::boolean(t.starts_with(p));
    case StringOp::EndsWith: return Value::boolean(t.ends_with(p));
  }
  return Error("unknown string operator");
}

}  // namespace qv
