// Arrow and Parquet statuses become quarvel errors at the call site, keeping Arrow's message.
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>

#include "base/error.h"

namespace qv {

// Arrow's code chooses the kind and is kept beside it. Arrow's TypeError is about the data the
// caller supplied (a column of the wrong Arrow type), so it stays an invalid argument.
inline Error from_arrow(const arrow::Status& status) {
  ErrorKind kind = ErrorKind::InvalidArgument;
  switch (status.code()) {
    case arrow::StatusCode::OutOfMemory: kind = ErrorKind::OutOfMemory; break;
    case arrow::StatusCode::IOError: kind = ErrorKind::Io; break;
    case arrow::StatusCode::KeyError: kind = ErrorKind::MissingKey; break;
    case arrow::StatusCode::UnknownError: kind = ErrorKind::Internal; break;
    default: break;
  }
  return Error(status.message(), kind).with_arrow_code(static_cast<std::int8_t>(status.code()));
}

inline Status to_status(const arrow::Status& status) {
  if (status.ok()) return ok_status();
  return from_arrow(status);
}

template <class T>
Result<T> to_result(arrow::Result<T> result) {
  if (!result.ok()) return from_arrow(result.status());
  return std::move(result).ValueUnsafe();
}

}  // namespace qv

// Like QV_TRY for an arrow::Status expression.
#define QV_ARROW_TRY(expr) QV_TRY(::qv::to_status(expr))
// Like QV_ASSIGN_OR_RETURN for an arrow::Result expression.
#define QV_ARROW_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN(lhs, ::qv::to_result(expr))
