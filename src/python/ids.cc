/*
 * Converts node ids across the Python boundary: an int (not a bool) or a str becomes an
 * OwnedGraphId, and GraphIds or raw u64 values become ints or strs in lists allocated at their
 * full length.
 */
#include "python/ids.h"

namespace qv::py {

namespace pyb = pybind11;

OwnedGraphId extract_graph_id(const pyb::handle& obj) {
  // Python bools are ints, so True and False are excluded here.
  if (PyLong_Check(obj.ptr()) && !PyBool_Check(obj.ptr())) {
    unsigned long long value = PyLong_AsUnsignedLongLong(obj.ptr());
    // All ones with no pending error is the real id 2^64-1; with an error pending, the int was
    // negative or too large.
    if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return OwnedGraphId::u64(value);
    }
    PyErr_Clear();
  } else if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (data != nullptr) return OwnedGraphId::str(std::string(data, static_cast<std::size_t>(size)));
    PyErr_Clear();
  }
  throw pyb::type_error("graph IDs must be int or str");
}

pyb::object id_to_py(GraphId id) {
  if (id.is_u64()) return pyb::int_(id.as_u64());
  auto text = id.as_str();
  return pyb::str(text.data(), text.size());
}

pyb::list ids_to_py(std::span<const GraphId> ids) {
  pyb::list out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // PyList_SET_ITEM steals the reference that release() gives up.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), id_to_py(ids[i]).release().ptr());
  }
  return out;
}

pyb::list u64s_to_py(std::span<const std::uint64_t> ids) {
  pyb::list out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* value = PyLong_FromUnsignedLongLong(ids[i]);
    if (value == nullptr) throw pyb::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value);
  }
  return out;
}

}  // namespace qv::py
