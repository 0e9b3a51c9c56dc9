// Graph.search_batches: an expression search consumed as a SearchStream, under the rules of the
// native kernel streams (each batch computed without the interpreter lock, set_payloads refused
// while the stream is open, close() and with).
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "python/args.h"
#include "python/errors.h"
#include "python/py_graph.h"
#include "python/py_search.h"
#include "python/stream/py_search_stream.h"
#include "traversal/stream/expression_stream.h"

namespace qv::py {

namespace pyb = pybind11;

namespace {

PySearchStream open_search_batches(PyGraph& self, const pyb::object& traversal,
                                   const pyb::object& batch_size, const pyb::object& format) {
  // The type is tested before the cast, so a wrong object is reported as an argument error that
  // names its type rather than as a failed cast.
  if (!pyb::isinstance<PyTraversal>(traversal)) {
    argument_error("traversal", "expected Traversal, got " + type_name(traversal));
  }
  const PyTraversal& t = traversal.cast<const PyTraversal&>();
  // The Traversal belongs to the thread that created it; check() raises RuntimeError on any other
  // thread before its kernel or options are touched.
  t.affinity.check();
  const std::uint64_t size = read_count(batch_size, "batch_size");
  // read_count only reads the number; the shared check_batch_size then refuses 0, so no stream is
  // opened that would ask for empty batches.
  value_or_raise(check_batch_size(size));
  const StreamFormat form = read_stream_format(format);
  // The Traversal's options are checked again here, so an unacceptable option fails now rather
  // than while a batch is being pulled.
  value_or_raise(check_options(t.options));
  // As for Graph.search, a kernel that does not bind to this graph is an error of the search.
  auto stream = open_expression_stream(self.graph(), t.kernel, t.options);
  if (!stream.ok()) raise_error(stream.error(), Surface::Search);
  std::unique_ptr<PathArrowBuilder> arrow;
  if (form == StreamFormat::Arrow) {
    // Expression paths carry their variable names with each state, so the builder starts with no
    // names and gains its columns as observe() sees batches.
    arrow = std::make_unique<PathArrowBuilder>(self.graph()->repo().id_kind(),
                                               std::vector<std::string>{},
                                               t.options.intermediate_states);
  }
  // For format='tuples' the builder stays null, which is what lets _set_path_factory accept a
  // factory on this stream.
  return PySearchStream(std::move(stream).value(), static_cast<std::size_t>(size),
                        std::move(arrow));
}

}  // namespace

void register_expression_stream(pyb::module_& m) {
  // Graph must already be on the module, because this looks the class up by attribute in order to
  // add a method to it.
  auto graph = pyb::reinterpret_borrow<pyb::class_<PyGraph>>(m.attr("Graph"));
  graph.def(
      "search_batches",
      [](PyGraph& self, const pyb::object& traversal, const pyb::object& batch_size,
         const pyb::object& format) {
        // The graph's thread check runs before any argument is read, so a call from another thread
        // fails without touching the traversal.
        self.check_thread();
        return open_search_batches(self, traversal, batch_size, format);
      },
      pyb::arg("traversal"), pyb::arg("batch_size") = 1024, pyb::arg("format") = "arrow",
      "search_batches(self, traversal, batch_size=1024, format='arrow')\n--\n\n"
      "Opens a SearchStream over the expression search Graph.search would run: iterate it for\n"
      "pyarrow.RecordBatches of at most batch_size paths in the columns of\n"
      "SearchResult.to_arrow() (format='tuples': lists of (nodes, edges, state,\n"
      "intermediate_states) tuples, as search_kernel_batches gives). Each batch is computed\n"
      "without holding the interpreter lock; while the stream is open, set_payloads is refused.\n"
      "batch_size=0 and max_visits_per_node=0 raise ValueError, a kernel that does not bind to\n"
      "this graph RuntimeError; errors of the search itself come with the batch they occur in.");
}

}  // namespace qv::py
