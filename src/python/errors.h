// Turning quarvel errors into Python exceptions: the chain as one text, outermost line first,
// joined by ": ", raised as the class the error's kind and the place it surfaced choose.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "base/error.h"

namespace qv::py {

// Where an error reaches Python. A call checks the caller's arguments and data; a search is
// running, and everything that goes wrong in it (binding the kernel to the graph's columns,
// unknown start nodes, evaluation and file errors) is a RuntimeError, as documented.
enum class Surface { Call, Search };

// The one mapping from error kind to exception class:
//
//   kind              Call          Search
//   InvalidArgument   ValueError    RuntimeError
//   Type              TypeError     RuntimeError
//   MissingKey        ValueError    RuntimeError
//   Io                ValueError    RuntimeError
//   OutOfMemory       MemoryError   MemoryError
//   State             RuntimeError  RuntimeError
//   Internal          RuntimeError  RuntimeError
[[noreturn]] inline void raise_error(const Error& error, Surface surface = Surface::Call) {
  PyObject* type = PyExc_RuntimeError;
  switch (error.kind()) {
    case ErrorKind::OutOfMemory: type = PyExc_MemoryError; break;
    case ErrorKind::Type:
      if (surface == Surface::Call) type = PyExc_TypeError;
      break;
    case ErrorKind::InvalidArgument:
    case ErrorKind::MissingKey:
    case ErrorKind::Io:
      if (surface == Surface::Call) type = PyExc_ValueError;
      break;
    case ErrorKind::State:
    case ErrorKind::Internal: break;
  }
  PyErr_SetString(type, error.display().c_str());
  throw pybind11::error_already_set();
}

// The value of a Result, or the exception its error maps to.
template <class T>
T value_or_raise(Result<T> result, Surface surface = Surface::Call) {
  if (!result.ok()) raise_error(result.error(), surface);
  return std::move(result).value();
}

inline void value_or_raise(Status status, Surface surface = Surface::Call) {
  if (!status.ok()) raise_error(status.error(), surface);
}

}  // namespace qv::py
