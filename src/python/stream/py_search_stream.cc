/*
 * Backs the Python SearchStream. read_stream_format chooses the form of the batches. next() pulls
 * one batch from the native stream with the interpreter lock released and, for Arrow streams,
 * builds the record batch in the same window. Back under the lock, next() turns the batch into a
 * pyarrow batch, or into a list of 4-tuples or factory results. Exhaustion, an error or an
 * interruption calls close(), which marks the stream as ended, so every later call stops with
 * StopIteration. Every bound method checks the owning thread first.
 */
#include "python/stream/py_search_stream.h"

#include <span>
#include <string>

#include "base/debug_str.h"
#include "python/args.h"
#include "python/arrow_results.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/interrupt.h"
#include "python/py_search.h"

namespace qv::py {

namespace pyb = pybind11;

StreamFormat read_stream_format(const pyb::handle& obj) {
  const std::string text = read_str(obj, "format");
  if (text == "tuples") return StreamFormat::Tuples;
  if (text == "arrow") return StreamFormat::Arrow;
  // read_str has already raised for a non-str, so only an unknown text reaches this point;
  // debug_str quotes it in the message.
  raise_error(Error("unknown stream format " + debug_str(text) + "; expected 'tuples' or 'arrow'"));
}

pyb::object PySearchStream::next() {
  // Once the stream has ended through exhaustion, failure or close, each call stops here without
  // touching the native stream.
  if (ended_) throw pyb::stop_iteration();
  // Set up for a window in which the lock is released; raise_if_raised, called below once the lock
  // is held again, closes the stream before it raises.
  const SignalInterruption interruption(SignalInterruption::Lock::Released);
  // Filled inside the lambda and read after it, so that the Arrow conversion also happens while
  // the lock is released.
  std::shared_ptr<arrow::RecordBatch> table;
  BatchResult batch = [&]() -> BatchResult {
    // The stream holds shares of all it reads and touches no Python object, so other Python
    // threads may run meanwhile; this object is reserved to the current call (it is bound to this
    // thread, which is busy here). Record batches are built here too, from the batch's own paths.
    pyb::gil_scoped_release release;
    BatchResult pulled = stream_->next_batch(batch_size_);
    // Arrow is built only for a successful, non-empty pull; a null batch means exhaustion, and an
    // error is passed on unchanged.
    if (arrow_ && pulled.ok() && *pulled) {
      const std::vector<OwnedGraphPath>& paths = (*pulled)->paths;
      // Every path is observed before the build, so the column types cover this batch and all
      // earlier ones and can only widen.
      for (const OwnedGraphPath& path : paths) arrow_->observe(path);
      // build takes a span of parts; the batch's own paths form the single part.
      const std::span<const OwnedGraphPath> parts[] = {paths};
      auto built = arrow_->build(parts);
      // A conversion failure replaces the pulled batch, so it is raised below and closes the
      // stream like an error of the search.
      if (!built.ok()) return Error(built.error()).context("failed to convert the paths to Arrow");
      table = std::move(built).value();
    }
    return pulled;
  }();
  // An interrupt seen during the pull closes the stream and raises even when a batch was produced,
  // so that batch is discarded.
  interruption.raise_if_raised([&] { close(); });
  if (!batch.ok()) {
    close();
    raise_error(batch.error(), Surface::Search);
  }
  // A null batch marks exhaustion: the native stream is closed and released before StopIteration
  // is thrown.
  if (!*batch) {
    close();
    throw pyb::stop_iteration();
  }
  if (table) {
    // A failure in the pyarrow conversion also ends the stream, so a later __next__ gives
    // StopIteration instead of trying again.
    try {
      return to_pyarrow_batch(table);
    } catch (...) {
      close();
      throw;
    }
  }
  try {
    std::vector<OwnedGraphPath>& paths = (*batch)->paths;
    // The list is created at full length and each slot is filled once by PyList_SET_ITEM, which
    // takes over the reference released from item.
    pyb::list out(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const OwnedGraphPath& p = paths[i];
      pyb::object nodes = owned_ids_to_py(p.nodes);
      pyb::object edges = owned_ids_to_py(p.edges);
      pyb::object state = state_to_py(p.state);
      pyb::object steps = intermediate_to_py(p.intermediate_states);
      // When a factory is set, its return value takes the place of the 4-tuple; an exception it
      // raises closes the stream and propagates.
      pyb::object item = factory_ ? factory_(nodes, edges, state, steps)
                                  : pyb::object(pyb::make_tuple(nodes, edges, state, steps));
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return out;
  } catch (...) {
    close();
    throw;
  }
}

void PySearchStream::close() {
  // The factory is dropped even on a stream that has already ended; only the first call closes the
  // native stream, which keeps close idempotent.
  pyb::object factory = std::move(factory_);
  factory_ = pyb::object();
  if (!ended_) {
    ended_ = true;
    stream_->close();
  }
}

void PySearchStream::set_path_factory(pyb::object factory) {
  // Record batches are built without the lock, from native paths, so a Python factory would have
  // no place to run.
  if (arrow_) raise_error(Error("a stream of record batches makes no path objects"));
  factory_ = std::move(factory);
}

void register_search_stream(pyb::module_& m) {
  pyb::class_<PySearchStream>(
      m, "SearchStream",
      "An iterator over the batches of a search (Graph.search_kernel_batches for native\n"
      "kernels, Graph.search_batches for expression kernels).\n\n"
      "Each batch is a list of (nodes, edges, state, intermediate_states) tuples, or with\n"
      "format='arrow' a pyarrow.RecordBatch with the columns of SearchResult.to_arrow(). The\n"
      "search runs while a batch is pulled, without holding the interpreter lock. The stream ends\n"
      "when it is exhausted, fails or is closed (also by leaving a with block), and then releases\n"
      "the graph.")
      .def(
          "__iter__",
          [](pyb::object self) {
            // Returns the same Python object, so iteration and a with block share one stream
            // state.
            self.cast<const PySearchStream&>().check_thread();
            return self;
          },
          "__iter__(self)\n--\n\nThe stream itself.")
      .def(
          "__next__",
          [](PySearchStream& self) {
            self.check_thread();
            return self.next();
          },
          "__next__(self)\n--\n\n"
          "The next batch of paths (a list, or a pyarrow.RecordBatch); StopIteration when the\n"
          "search is exhausted. An error of the search raises RuntimeError and ends the stream.")
      .def(
          "__enter__",
          [](pyb::object self) {
            self.cast<const PySearchStream&>().check_thread();
            return self;
          },
          "__enter__(self)\n--\n\nThe stream itself.")
      .def(
          "__exit__",
          [](PySearchStream& self, const pyb::object&, const pyb::object&, const pyb::object&) {
            self.check_thread();
            // Because close is idempotent, leaving a with block after the stream was exhausted or
            // closed does nothing more.
            self.close();
          },
          pyb::arg("_ty"), pyb::arg("_value"), pyb::arg("_traceback"),
          "__exit__(self, _ty, _value, _traceback)\n--\n\n"
          "Closes the stream; an exception of the with block propagates.")
      .def(
          "close",
          [](PySearchStream& self) {
            self.check_thread();
            self.close();
          },
          "close(self)\n--\n\n"
          "Ends the stream and releases its share of the graph. Closing again does nothing.")
      .def_property_readonly(
          "stats",
          [](const PySearchStream& self) {
            self.check_thread();
            // stats stay readable after close because stream_ is kept; each read wraps a new
            // snapshot.
            return PySearchStats{self.stats()};
          },
          "A new SearchStats with the statistics after the latest batch or close (all zero\n"
          "before the first batch).")
      .def(
          "_set_path_factory",
          [](PySearchStream& self, pyb::object factory) {
            self.check_thread();
            self.set_path_factory(std::move(factory));
          },
          pyb::arg("factory"),
          "_set_path_factory(self, factory)\n--\n\n"
          "Every later path is built as factory(nodes, edges, state, intermediate_states) in\n"
          "place of the 4-tuple. ValueError on a stream of record batches.");
}

}  // namespace qv::py
