// Objects of the module's classes have a C++ value only once `__init__` (or the module itself)
// made one. `Graph.__new__(Graph)`, `copy.copy(stats)` and the like give a Python object without
// it, and pybind11 would hand the methods raw memory in its place. Every class therefore loads
// its objects through a caster that refuses an object without a value, and `__init__` refuses an
// object that already has one (it would otherwise be replaced or silently kept).
//
// QV_PY_REQUIRE_INIT(T) must follow the definition of T in its header, so that every file that
// converts a T sees it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "python/errors.h"

namespace qv::py {

// The class's own name, without the module.
inline std::string class_name(PyTypeObject* type) {
  return pybind11::handle(reinterpret_cast<PyObject*>(type)).attr("__name__").cast<std::string>();
}

// RuntimeError "<Class> object is not initialised" when `obj` is an instance of the class bound to
// `type` whose value was never made; nothing for any other object.
inline void require_initialised(pybind11::handle obj, const std::type_info& type) {
  namespace detail = pybind11::detail;
  detail::type_info* info = detail::get_type_info(type);
  if (info == nullptr || !PyObject_TypeCheck(obj.ptr(), info->type)) return;
  auto* inst = reinterpret_cast<detail::instance*>(obj.ptr());
  detail::value_and_holder v_h = inst->get_value_and_holder(info, false);
  // (A value_and_holder converts to false when the value is missing, which is the case here.)
  if (v_h.inst != nullptr && !v_h.holder_constructed()) {
    raise_error(Error(class_name(info->type) +
                          " object is not initialised: it was created without __init__",
                      ErrorKind::State));
  }
}

namespace init_detail {

template <class T, class Make, class R, class... Args, class... Extra>
void def_init_once_as(pybind11::class_<T>& cls, Make make, R (*)(Args...), const Extra&... extra) {
  namespace detail = pybind11::detail;
  auto init = [make](pybind11::handle self, Args... args) {
    auto* inst = reinterpret_cast<detail::instance*>(self.ptr());
    detail::value_and_holder v_h = inst->get_value_and_holder(detail::get_type_info(typeid(T)));
    if (v_h.holder_constructed()) {
      raise_error(Error(class_name(Py_TYPE(self.ptr())) +
                            " object is already initialised; __init__ may run only once",
                        ErrorKind::State));
    }
    detail::initimpl::construct<pybind11::class_<T>>(v_h, make(args...), false);
  };
  pybind11::cpp_function function(std::move(init), pybind11::name("__init__"),
                                  pybind11::is_method(cls), extra...);
  pybind11::handle self = PyCFunction_GET_SELF(detail::get_function(function).ptr());
  detail::function_record_ptr_from_PyObject(self.ptr())->is_constructor = false;
  cls.attr("__init__") = function;
}

}  // namespace init_detail

// Adds `__init__` to `cls`: it builds the value with `make(args...)` (a unique_ptr), taking the
// arguments `make` takes, and refuses to run on an object that already has one. pybind11 treats
// a function named __init__ as a constructor and silently ignores its second call on an object,
// so the function is marked as an ordinary method: it receives `self` and constructs the value
// itself.
template <class T, class Make, class... Extra>
void def_init_once(pybind11::class_<T>& cls, Make make, const Extra&... extra) {
  using Signature = pybind11::detail::function_signature_t<Make>;
  init_detail::def_init_once_as(cls, std::move(make), static_cast<Signature*>(nullptr), extra...);
}

}  // namespace qv::py

namespace pybind11::detail {

template <class T>
class initialised_caster : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    qv::py::require_initialised(src, typeid(T));
    return type_caster_base<T>::load(src, convert);
  }
};

}  // namespace pybind11::detail

#define QV_PY_REQUIRE_INIT(T)                                                        \
  namespace pybind11::detail {                                                       \
  template <>                                                                        \
  class type_caster<T> : public initialised_caster<T> {};                            \
  }
