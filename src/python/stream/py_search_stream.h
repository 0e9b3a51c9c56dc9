// PySearchStream: the state behind a Python `SearchStream`, an iterator over the batches of a
// native kernel search. `__next__` is the one call of the module that releases the interpreter
// lock while it works.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "python/initialised.h"
#include "python/thread_affinity.h"
#include "traversal/search_result.h"
#include "traversal/stream/native_batch_stream.h"

namespace qv::py {

class PySearchStream {
 public:
  PySearchStream(NativeBatchStreamPtr stream, std::size_t batch_size)
      : stream_(std::move(stream)), batch_size_(batch_size) {}

  void check_thread() const { affinity_.check(); }

  // The next batch as a list of 4-tuples (or factory results); StopIteration when exhausted.
  pybind11::list next();
  // Drops the path factory, records the final statistics and releases the stream. Idempotent.
  void close();
  SearchStats stats() const { return stream_->stats(); }
  void set_path_factory(pybind11::object factory) { factory_ = std::move(factory); }

 private:
  ThreadAffinity affinity_{"SearchStream"};
  // Kept after the stream ends, for its statistics; closing released everything else.
  NativeBatchStreamPtr stream_;
  bool ended_ = false;
  std::size_t batch_size_;
  pybind11::object factory_;  // null when absent
};

// Adds the SearchStream class to the module.
void register_search_stream(pybind11::module_& m);

}  // namespace qv::py

QV_PY_REQUIRE_INIT(qv::py::PySearchStream)
