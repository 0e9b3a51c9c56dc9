// Reading a Python object that exports the Arrow PyCapsule stream interface
// (`__arrow_c_stream__`: pyarrow tables, Polars data frames, DuckDB results, ...).
#pragma once

#include <arrow/record_batch.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace qv::py {

// The one record batch of the table exported by `obj`, zero-copy. TypeError "argument '<name>': ..."
// when `obj` has no usable stream interface; ValueError "<name> must be a single Arrow record batch"
// when the table has zero or several batches.
std::shared_ptr<arrow::RecordBatch> import_single_batch(const pybind11::handle& obj,
                                                        const std::string& name);

}  // namespace qv::py
