// PySearchStream: the state behind a Python `SearchStream`, an iterator over the batches of a
// native kernel search (Graph.search_kernel_batches) or of an expression search
// (Graph.search_batches). `__next__` is the one call of the module that releases the interpreter
// lock while it works.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "python/initialised.h"
#include "python/thread_affinity.h"
#include "traversal/arrow_paths.h"
#include "traversal/search_result.h"
#include "traversal/stream/native_batch_stream.h"

namespace qv::py {

// What a stream's batches are: lists of (nodes, edges, state, intermediate_states) tuples, or
// pyarrow.RecordBatches in the columns of SearchResult.to_arrow().
enum class StreamFormat { Tuples, Arrow };

// "tuples" or "arrow"; ValueError otherwise, TypeError for a non-str.
StreamFormat read_stream_format(const pybind11::handle& obj);

class PySearchStream {
 public:
  // `arrow`: set for a stream of record batches; it keeps the column types of all batches so
  // far, so that a later batch's types only widen.
  PySearchStream(NativeBatchStreamPtr stream, std::size_t batch_size,
                 std::unique_ptr<PathArrowBuilder> arrow = nullptr)
      : stream_(std::move(stream)), batch_size_(batch_size), arrow_(std::move(arrow)) {}

  void check_thread() const { affinity_.check(); }

  // The next batch as a list of 4-tuples (or factory results), or as a pyarrow.RecordBatch;
  // StopIteration when exhausted.
  pybind11::object next();
  // Drops the path factory, records the final statistics and releases the stream. Idempotent.
  void close();
  SearchStats stats() const { return stream_->stats(); }
  // Refused (ValueError) on a stream of record batches, whose paths are never Python objects.
  void set_path_factory(pybind11::object factory);

 private:
  ThreadAffinity affinity_{"SearchStream"};
  // Kept after the stream ends, for its statistics; closing released everything else.
  NativeBatchStreamPtr stream_;
  bool ended_ = false;
  std::size_t batch_size_;
  pybind11::object factory_;  // null when absent
  std::unique_ptr<PathArrowBuilder> arrow_;
};

// Adds the SearchStream class to the module.
void register_search_stream(pybind11::module_& m);
// Adds Graph.search_batches.
void register_expression_stream(pybind11::module_& m);

}  // namespace qv::py

QV_PY_REQUIRE_INIT(qv::py::PySearchStream)
