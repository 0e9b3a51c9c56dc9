/*
 * Builds encoded state values. An Object turns its collected fields into a struct, wrapped in a
 * one-field struct named by its variant when one is set. An Encoder accepts exactly one value.
 * named_fields returns a struct's fields.
 */
#include "traversal/state_encoder.h"

#include "base/debug_str.h"

namespace qv {

Status Object::key(std::string key) {
  // A second key written before the pending key's value is refused.
  if (pending_key_) return Error("map key " + debug_str(*pending_key_) + " written without a value");
  pending_key_ = std::move(key);
  return ok_status();
}

Value Object::finish() && {
  StructFields fields;
  fields.reserve(fields_.size());
  for (auto& [name, value] : fields_) fields.emplace_back(name, std::move(value));
  Value record = Value::struct_(std::move(fields));
  if (!variant_) return record;
  StructFields wrapped;
  // The record becomes the only field, named by the variant.
  wrapped.emplace_back(std::move(*variant_), std::move(record));
  return Value::struct_(std::move(wrapped));
}

Status Encoder::put(Value value) {
  if (value_) return Error("state described more than one value");
  value_ = std::move(value);
  return ok_status();
}

Result<Value> Encoder::finish() && {
  if (!value_) return Error("state described no value");
  return std::move(*value_);
}

Result<NamedState> named_fields(Value encoded) {
  // Scalars and lists are refused.
  if (encoded.kind() != ValueKind::Struct) return Error("kernel state must serialize as an object");
  return std::move(encoded.struct_fields());
}

}  // namespace qv
