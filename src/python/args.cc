/*
 * Turns the arguments of Python calls into C++ values. Each reader checks the Python type with the
 * CPython type checks before converting, and reports a mismatch through argument_error so the
 * message names the argument. Bools are refused wherever an int is expected, since bool is an int
 * subclass. On big ints, read_optional_count refuses anything beyond 2^64 - 1, while
 * read_optional_limit caps it at UINT64_MAX.
 */
#include "python/args.h"

#include "base/debug_str.h"
#include "python/errors.h"
#include "python/ids.h"

namespace qv::py {

namespace pyb = pybind11;

std::string type_name(const pyb::handle& obj) { return Py_TYPE(obj.ptr())->tp_name; }

void argument_error(const char* name, const std::string& why) {
  raise_error(Error(std::string("argument '") + name + "': " + why, ErrorKind::Type));
}

std::string read_str(const pyb::handle& obj, const char* name) {
  if (!PyUnicode_Check(obj.ptr())) argument_error(name, "expected str, got " + type_name(obj));
  return obj.cast<std::string>();
}

Strategy parse_strategy(const std::string& text) {
  if (text == "dfs") return Strategy::Dfs;
  if (text == "bfs") return Strategy::Bfs;
  // The match is exact and case-sensitive, so "BFS" or " bfs" ends here.
  raise_error(Error("unknown traversal strategy " + debug_str(text) + "; expected 'dfs' or 'bfs'"));
}

std::vector<OwnedGraphId> read_start_nodes(const pyb::handle& obj) {
  // A str is a sequence, but of characters, not of ids.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    argument_error("start_nodes", "expected a sequence of graph IDs, got " + type_name(obj));
  }
  pyb::sequence seq = pyb::reinterpret_borrow<pyb::sequence>(obj);
  std::vector<OwnedGraphId> out;
  out.reserve(seq.size());
  for (pyb::handle item : seq) {
    try {
      // Only a TypeError from extract_graph_id is renamed to point at start_nodes; any other
      // exception leaves unchanged.
      out.push_back(extract_graph_id(item));
    } catch (const pyb::type_error& e) {
      argument_error("start_nodes", e.what());
    }
  }
  return out;
}

std::uint64_t read_count(const pyb::handle& obj, const char* name) {
  // The bool test comes first because True has __index__ and would otherwise read as 1; numpy
  // integers pass through __index__.
  if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) {
    argument_error(name, "expected a non-negative int, got " + type_name(obj));
  }
  pyb::object index = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw pyb::error_already_set();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // The error marker of PyLong_AsUnsignedLongLong is also a real value, so PyErr_Occurred tells
  // them apart: 2^64 - 1 is returned, while -1 or 2^64 raise OverflowError and end here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    argument_error(name, "expected a non-negative int that fits 64 bits, got " +
                             std::string(pyb::repr(obj)));
  }
  return v;
}

std::optional<std::uint64_t> read_optional_count(const pyb::handle& obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return read_count(obj, name);
}

std::optional<std::uint64_t> read_optional_limit(const pyb::handle& obj, const char* name,
                                                 const char* negative) {
  if (obj.is_none()) return std::nullopt;
  const std::string expected = "expected None or a non-negative int, got ";
  if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr())) {
    argument_error(name, expected + type_name(obj));
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  // Any value above the long long range overflows, so 2^63, which a u64 could hold, also becomes
  // UINT64_MAX.
  if (overflow > 0) return UINT64_MAX;
  if (overflow == 0 && value >= 0) return static_cast<std::uint64_t>(value);
  PyErr_Clear();
  const std::string shown = pyb::repr(obj).cast<std::string>();
  if (negative == nullptr) argument_error(name, expected + shown);
  raise_error(Error(negative + shown));
}

bool read_flag(const pyb::handle& obj, const char* name) {
  if (!PyBool_Check(obj.ptr())) argument_error(name, "expected bool, got " + type_name(obj));
  return obj.ptr() == Py_True;
}

}  // namespace qv::py
