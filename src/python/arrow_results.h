// Search results as Arrow data in Python: SearchResult.to_arrow(), to_polars() and
// __arrow_c_stream__, and the pyarrow record batches of streams. The tables are built in C++
// (traversal/arrow_paths.h) and handed over through the Arrow C data and stream interfaces,
// so no Python object is made per path.
#pragma once

#include <pybind11/pybind11.h>

#include <arrow/type_fwd.h>

#include <memory>
#include <vector>

#include "python/py_search.h"

namespace qv::py {

struct ArrowBatches {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};

// The whole result as record batches; an error of the conversion raises RuntimeError.
ArrowBatches result_to_batches(const PySearchResult& result);

// A PyCapsule named "arrow_array_stream" over `batches`, for __arrow_c_stream__.
pybind11::object stream_capsule(ArrowBatches batches);

// A pyarrow.RecordBatch sharing `batch`'s buffers.
pybind11::object to_pyarrow_batch(const std::shared_ptr<arrow::RecordBatch>& batch);

// Adds to_arrow, to_polars and __arrow_c_stream__ to SearchResult.
void register_result_arrow(pybind11::module_& m);

}  // namespace qv::py
