// Turning quarvel errors into Python exceptions: the chain as one text, outermost line first,
// joined by ": ".
#pragma once

#include <pybind11/pybind11.h>

#include "base/error.h"

namespace qv::py {

[[noreturn]] inline void to_py_value_err(const Error& error) {
  throw pybind11::value_error(error.display());
}

[[noreturn]] inline void to_py_runtime_err(const Error& error) {
  throw std::runtime_error(error.display());
}

// The value of a Result, or a ValueError with its chain.
template <class T>
T value_or_raise(Result<T> result) {
  if (!result.ok()) to_py_value_err(result.error());
  return std::move(result).value();
}

inline void value_or_raise(Status status) {
  if (!status.ok()) to_py_value_err(status.error());
}

}  // namespace qv::py
