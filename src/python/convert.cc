/*
 * Converts Python objects into DSL Values or JSON parameters, and Values back into Python objects.
 * The two inward converters test in the same order: None, bool, an integer through __index__, a
 * float through __float__, str, list, then dict. bool precedes the integer test because True has
 * __index__, and integers precede floats so they keep exact integer kinds. Lists and dicts recurse
 * with a nesting budget that starts at kMaxNesting and shrinks by one per level. value_to_py
 * recurses the other way, one Python object per Value kind.
 */
#include "python/convert.h"

#include <cmath>

#include "python/args.h"

namespace qv::py {

namespace pyb = pybind11;

namespace {

// The UTF-8 text of a str; a str that cannot be encoded (lone surrogates) raises its own error.
std::string str_text(const pyb::handle& obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw pyb::error_already_set();
  // The explicit length keeps embedded NUL characters in the text.
  return std::string(data, static_cast<std::size_t>(size));
}

// Integer reading shared by values and parameters: objects with __index__ (ints, numpy ints).
enum class IntFit { None, U64, I64 };
// fit names the field that holds the value; None means not an integer, or one outside both 64-bit
// ranges.
struct IntRead {
  IntFit fit = IntFit::None;
  std::uint64_t u = 0;
  std::int64_t i = 0;
};

IntRead read_int(const pyb::handle& obj) {
  IntRead out;
  if (!PyIndex_Check(obj.ptr())) return out;
  pyb::object index = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(obj.ptr()));
  // A failing __index__ counts as not an integer: the error is cleared so the float and later
  // tests still run.
  if (!index) {
    PyErr_Clear();
    return out;
  }
  // Unsigned is tried first, so 5 reads as U64 5, while -5 fails here and reads as I64 -5; 2^64
  // fails both and is left to read_double, which gives it as F64 2^64.
  unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
  if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    out.fit = IntFit::U64;
    out.u = u;
    return out;
  }
  PyErr_Clear();
  long long i = PyLong_AsLongLong(index.ptr());
  if (!(i == -1 && PyErr_Occurred())) {
    out.fit = IntFit::I64;
    out.i = i;
    return out;
  }
  PyErr_Clear();
  return out;
}

// Anything convertible to a double (floats, __float__, big ints that fit a double).
bool read_double(const pyb::handle& obj, double& out) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) return false;
  double d = PyFloat_AsDouble(obj.ptr());
  // The -1.0 marker is also a real value, so only -1.0 with an error set means failure.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = d;
  return true;
}

}  // namespace

namespace {

// Lists and dicts nested deeper than values may be (a self-containing list among them) are
// refused before the recursion below could exhaust the stack.
[[noreturn]] void too_deep(const char* what) {
  throw pyb::value_error(std::string(what) + " nests lists and dicts deeper than " +
                         std::to_string(kMaxNesting) + " levels");
}

Value to_value(const pyb::handle& obj, int levels) {
  if (obj.is_none()) return Value::null();
  if (PyBool_Check(obj.ptr())) return Value::boolean(obj.ptr() == Py_True);
  IntRead integer = read_int(obj);
  if (integer.fit == IntFit::U64) return Value::u64(integer.u);
  if (integer.fit == IntFit::I64) return Value::i64(integer.i);
  double d = 0;
  if (read_double(obj, d)) return Value::f64(d);
  if (PyUnicode_Check(obj.ptr())) return Value::str(str_text(obj));
  if (PyList_Check(obj.ptr())) {
    // Only lists and dicts spend the budget: starting from kMaxNesting, that many nested lists are
    // accepted and one more raises here.
    if (levels == 0) too_deep("value");
    ValueList items;
    Py_ssize_t n = PyList_GET_SIZE(obj.ptr());
    items.reserve(static_cast<std::size_t>(n));
    // The bound is reread on each pass, so a list shortened by Python code run while converting an
    // item is never read past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) {
      items.push_back(to_value(PyList_GET_ITEM(obj.ptr(), i), levels - 1));
    }
    return Value::list(std::move(items));
  }
  if (PyDict_Check(obj.ptr())) {
    if (levels == 0) too_deep("value");
    StructFields fields;
    // Fields keep the dict's insertion order.
    for (auto [key, value] : pyb::reinterpret_borrow<pyb::dict>(obj)) {
      if (!PyUnicode_Check(key.ptr())) throw pyb::type_error("struct keys must be strings");
      fields.emplace_back(str_text(key), to_value(value, levels - 1));
    }
    return Value::struct_(std::move(fields));
  }
  throw pyb::type_error("cannot convert " + type_name(obj) + " to DSL value");
}

nlohmann::json to_json(const pyb::handle& obj, int levels) {
  if (obj.is_none()) return nullptr;
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  IntRead integer = read_int(obj);
  if (integer.fit == IntFit::U64) return integer.u;
  if (integer.fit == IntFit::I64) return integer.i;
  double d = 0;
  if (read_double(obj, d)) {
    // JSON has no NaN or infinity, so these are refused rather than written.
    if (!std::isfinite(d)) throw pyb::value_error("cannot convert non-finite float to JSON");
    return d;
  }
  if (PyUnicode_Check(obj.ptr())) return str_text(obj);
  if (PyList_Check(obj.ptr())) {
    if (levels == 0) too_deep("params");
    nlohmann::json out = nlohmann::json::array();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) {
      out.push_back(to_json(PyList_GET_ITEM(obj.ptr(), i), levels - 1));
    }
    return out;
  }
  if (PyDict_Check(obj.ptr())) {
    if (levels == 0) too_deep("params");
    nlohmann::json out = nlohmann::json::object();
    for (auto [key, value] : pyb::reinterpret_borrow<pyb::dict>(obj)) {
      if (!PyUnicode_Check(key.ptr())) throw pyb::type_error("params keys must be strings");
      out[str_text(key)] = to_json(value, levels - 1);
    }
    return out;
  }
  throw pyb::type_error("cannot convert " + type_name(obj) + " to JSON params");
}

}  // namespace

Value py_to_value(const pyb::handle& obj) { return to_value(obj, kMaxNesting); }

pyb::object value_to_py(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return pyb::none();
    case ValueKind::Bool: return pyb::bool_(value.bool_value());
    case ValueKind::I64: return pyb::int_(value.i64_value());
    case ValueKind::U64: return pyb::int_(value.u64_value());
    case ValueKind::F64: return pyb::float_(value.f64_value());
    case ValueKind::Str: {
      auto text = value.str_value();
      return pyb::str(text.data(), text.size());
    }
    case ValueKind::List: {
      const auto& items = value.list_items();
      pyb::list out(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        // PyList_SET_ITEM steals the reference, so release() hands it over without a second
        // decrement.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value_to_py(items[i]).release().ptr());
      }
      return out;
    }
    case ValueKind::Struct: {
      pyb::dict out;
      // Duplicate field names leave the last field's value in the dict.
      for (const auto& [name, field] : value.struct_fields()) out[pyb::str(name)] = value_to_py(field);
      return out;
    }
  }
  return pyb::none();
}

pyb::dict state_to_py(const NamedState& state) {
  pyb::dict out;
  for (const auto& [name, value] : state) out[pyb::str(name)] = value_to_py(value);
  return out;
}

nlohmann::json py_dict_to_json(const pyb::handle& obj) { return to_json(obj, kMaxNesting); }

std::string serialize_polars_expr(const pyb::handle& obj) {
  if (PyUnicode_Check(obj.ptr())) return str_text(obj);
  // Any object with a meta attribute is taken as a Polars expression; only a str result of its
  // serializer is accepted.
  if (!pyb::hasattr(obj, "meta")) {
    throw pyb::type_error("expected a Polars Expr or serialized Polars expression JSON");
  }
  pyb::object text = obj.attr("meta").attr("serialize")(pyb::arg("format") = "json");
  if (!PyUnicode_Check(text.ptr())) {
    throw pyb::type_error("meta.serialize(format=\"json\") returned " + type_name(text) +
                          ", expected str");
  }
  return str_text(text);
}

}  // namespace qv::py
