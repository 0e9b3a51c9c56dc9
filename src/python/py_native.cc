// Native kernel searches from Python: Graph.search_kernel and Graph.search_kernel_batches.
//
// The runner is chosen by name: a typed entry first (its build error is final); a graph loaded
// from Parquet files runs typed kernels only; otherwise the plain entries. Typed kernels read the
// graph's payload cache, or, on a lazily loaded graph, the Parquet files.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "examples/kernels.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/interrupt.h"
#include "python/py_graph.h"
#include "python/py_native.h"
#include "python/py_search.h"
#include "python/run_option_args.h"
#include "python/stream/py_search_stream.h"
#include "traversal/registry.h"

namespace qv::py {

namespace pyb = pybind11;

namespace {

// The arguments shared by both methods: the kernel's name and params, then the options, read in
// that order and checked before a runner is chosen.
struct NativeCall {
  std::string name;
  nlohmann::json params;
  RunOptions options;
};

NativeCall read_call(const pyb::handle& name, const pyb::handle& params,
                     const RunOptionArgs& options) {
  NativeCall call;
  call.name = read_str(name, "name");
  call.params = py_dict_to_json(params);
  call.options = read_run_options(options);
  return call;
}

ChosenRunner choose(const PyGraph& graph, const NativeCall& call, UnknownKernelWording wording) {
  return value_or_raise(
      choose_runner(call.name, call.params, graph.parquet().has_value(), wording));
}

ParquetPaths parquet_paths(const PyParquetPayloads& source) {
  return ParquetPaths{source.nodes_path, source.edges_path, source.nodes_stamp, source.edges_stamp};
}

bool is_lazy(const PyGraph& graph) { return graph.parquet() && graph.parquet()->lazy; }

PySearchResult to_py_result(OwnedSearchResult result, const PyGraph& graph, bool intermediate) {
  PySearchResult out;
  out.stats = result.stats;
  out.owned_paths = std::move(result.paths);
  out.id_kind = graph.graph()->repo().id_kind();
  out.intermediate_states = intermediate;
  return out;
}

PySearchResult search_kernel(PyGraph& self, NativeCall call) {
  ChosenRunner runner = choose(self, call, UnknownKernelWording::Search);
  const bool intermediate = call.options.intermediate_states;
  if (runner.typed) {
    Result<OwnedSearchResult> result =
        is_lazy(self)
            ? runner.typed->run_parquet_lazy(*self.graph(), parquet_paths(*self.parquet()),
                                             std::move(call.options))
            : runner.typed->run_eager_cached(*self.graph(), self.graph()->repo().derived_cache(),
                                             std::move(call.options));
    if (!result.ok()) raise_error(result.error(), Surface::Search);
    return to_py_result(std::move(result).value(), self, intermediate);
  }
  auto result = runner.plain->run(*self.graph(), std::move(call.options));
  if (!result.ok()) raise_error(result.error(), Surface::Search);
  return to_py_result(OwnedSearchResult{owned_paths(std::move(result->paths)), result->stats},
                      self, intermediate);
}

// The runner is dropped once the stream is open; the stream keeps what it needs.
NativeBatchStreamPtr open_stream(PyGraph& self, NativeCall call) {
  ChosenRunner runner = choose(self, call, UnknownKernelWording::Batches);
  std::shared_ptr<const Graph> share = self.graph();
  Result<NativeBatchStreamPtr> stream =
      !runner.typed ? runner.plain->stream(std::move(share), std::move(call.options))
      : is_lazy(self)
          ? runner.typed->stream_parquet_lazy(std::move(share), parquet_paths(*self.parquet()),
                                              std::move(call.options))
          : runner.typed->stream_eager_cached(std::move(share), self.graph()->repo().derived_cache(),
                                              std::move(call.options));
  if (!stream.ok()) raise_error(stream.error(), Surface::Search);
  return std::move(stream).value();
}

constexpr const char* kSearchKernelDoc =
    "search_kernel(self, name, params, start_nodes, max_depth=None, max_paths=None, "
    "strategy='dfs', parallel=True, intermediate_states=False, progress=False, "
    "max_visits_per_node=1)\n--\n\n"
    "Runs a natively registered kernel, chosen by name, with the run-time params and returns a\n"
    "SearchResult shaped exactly as for Graph.search.\n\n"
    "params is converted to a JSON value and passed unchanged to the kernel's builder.\n"
    "No id translation happens here: the Python caller must already have translated\n"
    "node-valued parameters (for example a target node) into the graph's external ids.\n"
    "The options mean what they mean for Traversal. Typed kernels run serially; on a graph\n"
    "loaded with payloads=\"lazy\" they read the Parquet files.";

constexpr const char* kSearchKernelBatchesDoc =
    "search_kernel_batches(self, name, params, start_nodes, max_depth=None, max_paths=None, "
    "strategy='dfs', parallel=True, intermediate_states=False, progress=False, "
    "max_visits_per_node=1, batch_size=1024, format='tuples')\n--\n\n"
    "Opens a SearchStream over the same search as search_kernel: iterate it for lists of at most\n"
    "batch_size (nodes, edges, state, intermediate_states) tuples, or with format='arrow' for\n"
    "pyarrow.RecordBatches of at most batch_size rows in the columns of SearchResult.to_arrow().\n"
    "Payload decoding and Parquet files wait for the first batch; while the stream is open,\n"
    "set_payloads is refused.";

}  // namespace

void register_native_search(pyb::module_& m) {
  // The kernels of the examples register themselves when the library is loaded; see there.
  examples::link_example_kernels();
  auto graph = pyb::reinterpret_borrow<pyb::class_<PyGraph>>(m.attr("Graph"));
  // Both methods take the kernel's name and params, then the search options.
  const auto kernel_args = std::tuple{pyb::arg("name"), pyb::arg("params")};
  bind_with_run_options<PyGraph&>(
      kernel_args, std::tuple{},
      [](PyGraph& self, PyArgs<2> kernel, const RunOptionArgs& options, PyArgs<0>) {
        self.check_thread();
        NativeCall call = read_call(kernel[0], kernel[1], options);
        return interruptible([&] { return search_kernel(self, std::move(call)); });
      },
      [&graph](auto method, const auto&... args) {
        graph.def("search_kernel", std::move(method), args..., kSearchKernelDoc);
      });
  bind_with_run_options<PyGraph&>(
      kernel_args, std::tuple{pyb::arg("batch_size") = 1024, pyb::arg("format") = "tuples"},
      [](PyGraph& self, PyArgs<2> kernel, const RunOptionArgs& options, PyArgs<2> stream) {
        self.check_thread();
        // Checked before params is looked at.
        const std::uint64_t size = read_count(stream[0], "batch_size");
        value_or_raise(check_batch_size(size));
        const StreamFormat form = read_stream_format(stream[1]);
        NativeCall call = read_call(kernel[0], kernel[1], options);
        std::unique_ptr<PathArrowBuilder> arrow;
        if (form == StreamFormat::Arrow) {
          // Native states are records: their variables are the field names the paths bring.
          arrow = std::make_unique<PathArrowBuilder>(self.graph()->repo().id_kind(),
                                                     std::vector<std::string>{},
                                                     call.options.intermediate_states);
        }
        return PySearchStream(open_stream(self, std::move(call)), static_cast<std::size_t>(size),
                              std::move(arrow));
      },
      [&graph](auto method, const auto&... args) {
        graph.def("search_kernel_batches", std::move(method), args..., kSearchKernelBatchesDoc);
      });
}

}  // namespace qv::py
