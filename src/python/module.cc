// Module initialisation: the worker pool, then the classes and the function in their fixed order.
#include <pybind11/pybind11.h>

#include "base/worker_pool.h"
#include "python/arrow_results.h"
#include "python/py_graph.h"
#include "python/py_native.h"
#include "python/progress_writer.h"
#include "python/py_search.h"
#include "python/stream/py_search_stream.h"

namespace pyb = pybind11;

// Runs once, when Python imports _quarvel.
PYBIND11_MODULE(_quarvel, m) {
  // The options hold only while this object lives, which covers every registration in this
  // function, so no bound function gets a generated signature.
  pyb::options options;
  options.disable_function_signatures();  // text signatures come from the docstrings

  m.doc() =
      "quarvel's standard Python extension: an in-memory directed property graph with path "
      "search.\n\n"
      "All binding logic lives in the quarvel library itself; this module only exposes it. "
      "Authors of separately built native-kernel extensions should use the library's kernel "
      "plug-in facility (the kernel registry) and follow the kernels in its examples directory "
      "(src/examples).";

  // The worker pool and the choice of progress writer are set up before any class is registered.
  qv::worker_pool();  // started once per process, at import
  qv::py::install_progress_writer();

  // register_graph also adds from_parquet and the classic queries to Graph.
  qv::py::register_graph(m);
  qv::py::register_kernel(m);
  qv::py::register_traversal(m);
  qv::py::register_search_result(m);
  qv::py::register_search_stream(m);
  qv::py::register_search_stats(m);
  qv::py::register_search_path(m);
  qv::py::register_graph_search(m);
  qv::py::register_native_search(m);
  qv::py::register_result_arrow(m);
  qv::py::register_expression_stream(m);
  // As in every docstring here, the line before "--" is what Python shows as the signature.
  m.def(
      "worker_thread_count", [] { return qv::worker_thread_count(); },
      "worker_thread_count()\n--\n\n"
      "Number of threads of the worker pool that parallel searches run on.");
}
