/*
 * Lets Python define expression kernels, run them with Graph.search and read the results. A Kernel
 * is built by turning each Polars expression into JSON text, refusing Python functions, and then
 * warning about state variables that are read but never set. A Traversal pairs a copy of that
 * kernel with run options, and Graph.search runs it into compact batches that share one list of
 * state names. Results from native searches hold owned paths instead. Python objects are made only
 * when asked for: SearchPath attributes rebuild their lists and dicts on every read, while
 * _take_paths empties a result once into 4-tuples. register_graph_search looks Graph up on the
 * module, so Graph must already be registered.
 */
#include "python/py_search.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <span>
#include <tuple>
#include <utility>

#include "base/debug_str.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/ids.h"
#include "python/interrupt.h"
#include "python/run_option_args.h"
#include "traversal/graph_search.h"

namespace qv::py {

namespace pyb = pybind11;

// Views each owned id as a borrowed GraphId so the shared ids_to_py converter can be reused; the
// views point into `ids`, which outlives the call.
pyb::list owned_ids_to_py(const std::vector<OwnedGraphId>& ids) {
  std::vector<GraphId> borrowed;
  borrowed.reserve(ids.size());
  for (const auto& id : ids) borrowed.push_back(id.borrow());
  return ids_to_py(borrowed);
}

// A disengaged optional (intermediate states not asked for) becomes None. Otherwise the list is
// preallocated and each slot is filled once with PyList_SET_ITEM, which steals the reference
// released from the converted dict.
pyb::object intermediate_to_py(const std::optional<std::vector<NamedState>>& states) {
  if (!states) return pyb::none();
  pyb::list out(states->size());
  for (std::size_t i = 0; i < states->size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), state_to_py((*states)[i]).release().ptr());
  }
  return out;
}

namespace {

// The four parts of a path as Python objects: node ids, edge ids, state dict, and None or the
// list of step dicts.
struct PathParts {
  // The field order is the tuple order parts_tuple builds: nodes, edges, state, steps.
  pyb::object nodes, edges, state, steps;
};

// Owned (native) path: ids and states already carry their names, so no shared keys are needed.
PathParts path_parts(const OwnedGraphPath& p) {
  return {owned_ids_to_py(p.nodes), owned_ids_to_py(p.edges), state_to_py(p.state),
          intermediate_to_py(p.intermediate_states)};
}

// The state names as Python strs, made once for all the dicts of one conversion.
std::vector<pyb::object> name_keys(const std::vector<std::string>& names) {
  // Making the keys once means a batch of 1000 paths with 3 state names creates 3 str objects, not
  // 3000.
  std::vector<pyb::object> keys;
  keys.reserve(names.size());
  for (const auto& name : names) keys.push_back(pyb::str(name));
  return keys;
}

// A state dict from `keys` (state names) and a state's values in slot order, pairing as many as
// the shorter of the two has.
pyb::dict values_to_py(const std::vector<pyb::object>& keys, std::span<const Value> values) {
  pyb::dict out;
  // Pairing stops at the shorter side: with keys a, b, c and two values, the dict holds only a and
  // b.
  const std::size_t n = std::min(keys.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) out[keys[i]] = value_to_py(values[i]);
  return out;
}

// The node ids (or the edge ids) of path `path` of a batch.
pyb::list compact_ids_to_py(const CompactPathBatch& batch, std::size_t path, bool edges) {
  // U64 ids go through one bulk conversion of the batch's span; other id kinds are converted one
  // by one through id_to_py.
  if (batch.id_kind() == IdKind::U64) {
    return u64s_to_py(edges ? batch.u64_edges(path) : batch.u64_nodes(path));
  }
  const std::size_t n = edges ? batch.edge_count(path) : batch.node_count(path);
  pyb::list out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const GraphId id = edges ? batch.edge(path, k) : batch.node(path, k);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), id_to_py(id).release().ptr());
  }
  return out;
}

// Steps are stored per batch, so a batch without them gives None for every path; otherwise there
// is one dict per node, the initial state first.
pyb::object compact_steps_to_py(const std::vector<pyb::object>& keys, const CompactPathBatch& batch,
                                std::size_t path) {
  if (!batch.has_steps()) return pyb::none();
  const std::size_t nodes = batch.node_count(path);
  pyb::list out(nodes);
  for (std::size_t k = 0; k < nodes; ++k) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k),
                    values_to_py(keys, batch.step(path, k)).release().ptr());
  }
  return out;
}

PathParts path_parts(const std::vector<pyb::object>& keys, const CompactPathBatch& batch,
                     std::size_t path) {
  return {compact_ids_to_py(batch, path, false), compact_ids_to_py(batch, path, true),
          values_to_py(keys, batch.state(path)), compact_steps_to_py(keys, batch, path)};
}

pyb::object parts_tuple(PathParts parts) {
  // A raw tuple avoids pybind11 casts; if allocation fails the Python error is already set, and
  // the PathParts objects still own their references and free them on unwinding.
  PyObject* t = PyTuple_New(4);
  if (t == nullptr) throw pyb::error_already_set();
  PyTuple_SET_ITEM(t, 0, parts.nodes.release().ptr());
  PyTuple_SET_ITEM(t, 1, parts.edges.release().ptr());
  PyTuple_SET_ITEM(t, 2, parts.state.release().ptr());
  PyTuple_SET_ITEM(t, 3, parts.steps.release().ptr());
  // The new tuple's single reference passes to the returned object.
  return pyb::reinterpret_steal<pyb::object>(t);
}

// The attributes of a SearchPath, each built anew on every access.
pyb::list path_nodes(const PySearchPath& p) {
  // A compact alternative converts straight from its batch; otherwise the variant must hold an
  // OwnedGraphPath, which std::get requires.
  if (const auto* at = std::get_if<CompactPathAt>(&p.path)) {
    return compact_ids_to_py(*at->batch, at->index, false);
  }
  return owned_ids_to_py(std::get<OwnedGraphPath>(p.path).nodes);
}

pyb::list path_edges(const PySearchPath& p) {
  if (const auto* at = std::get_if<CompactPathAt>(&p.path)) {
    return compact_ids_to_py(*at->batch, at->index, true);
  }
  return owned_ids_to_py(std::get<OwnedGraphPath>(p.path).edges);
}

pyb::dict path_state(const PySearchPath& p) {
  if (const auto* at = std::get_if<CompactPathAt>(&p.path)) {
    // Keys are rebuilt on each read because a lone SearchPath has no shared key list; state_names
    // must be set for a compact path, since it is dereferenced.
    return values_to_py(name_keys(*p.state_names), at->batch->state(at->index));
  }
  return state_to_py(std::get<OwnedGraphPath>(p.path).state);
}

pyb::object path_steps(const PySearchPath& p) {
  if (const auto* at = std::get_if<CompactPathAt>(&p.path)) {
    return compact_steps_to_py(name_keys(*p.state_names), *at->batch, at->index);
  }
  return intermediate_to_py(std::get<OwnedGraphPath>(p.path).intermediate_states);
}

}  // namespace

namespace {

// The JSON text of one kernel expression, `part` naming it for messages ("visit",
// "next_state \"cost\"", "stop"). Python functions cannot run on the search's threads: a
// function given in place of an expression, or an expression built with map_elements or
// map_batches (which Polars cannot write as JSON without pickling the function), is refused with
// a message saying so and naming the part.
std::string kernel_expr_json(const pyb::handle& expr, const std::string& part) {
  // The advice ends both refusal messages: a callable given directly, or one hidden inside the
  // expression.
  const std::string advice =
      "Python functions cannot run inside a kernel; write it with Polars expressions";
  // Strings (JSON text) and objects with a `meta` attribute are not tested for being callable, so
  // they always go on to serialisation.
  if (!PyUnicode_Check(expr.ptr()) && !pyb::hasattr(expr, "meta") && PyCallable_Check(expr.ptr())) {
    raise_error(Error(part + " is a Python function (" + type_name(expr) + "): " + advice,
                      ErrorKind::Type));
  }
  // When serialisation fails, the expression's text decides the message: with ".python_udf()" the
  // Polars error is replaced by the refusal; otherwise the original error is rethrown unchanged.
  try {
    return serialize_polars_expr(expr);
  } catch (pyb::error_already_set& failure) {
    // Polars shows such a function as python_udf() in the expression's text.
    bool udf = false;
    // A failing str() is swallowed, so udf stays false and the serialisation error is rethrown.
    try {
      udf = pyb::str(expr).cast<std::string>().find(".python_udf()") != std::string::npos;
    } catch (pyb::error_already_set&) {
    }
    if (!udf) throw;
    raise_error(Error("invalid " + part + " expression: it calls a Python function "
                      "(map_elements or map_batches): " + advice));
  }
}

// One UserWarning listing every state variable the expressions read but the kernel never sets:
// such a read is Null on every edge, which the kernel allows, but it is mostly a misspelt name.
void warn_unset_state_reads(const DslKernel& kernel) {
  // All unset reads go into one warning, for example "state.cost in stop, state.hops in visit".
  const auto reads = kernel.unset_state_reads();
  if (reads.empty()) return;
  std::string text = "kernel reads state variables it never sets (they read as null): ";
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (i > 0) text += ", ";
    text += "state." + reads[i].variable + " in " + reads[i].part;
  }
  text += "; set them in initial_state or next_state, or silence this warning with "
          "warnings.filterwarnings(\"ignore\", message=\"kernel reads state variables\")";
  // A nonzero return means a warnings filter turned the warning into an exception; that exception
  // is then propagated, so the kernel is not returned.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw pyb::error_already_set();
}

std::unique_ptr<PyKernel> make_kernel(const pyb::object& visit, const pyb::object& next_state,
                                      const pyb::object& stop, const pyb::object& initial_state) {
  // Both dicts are type-checked before any expression is serialised, so a wrong container is
  // reported before a bad expression.
  if (!PyDict_Check(next_state.ptr())) {
    argument_error("next_state", "expected dict, got " + type_name(next_state));
  }
  if (!PyDict_Check(initial_state.ptr())) {
    argument_error("initial_state", "expected dict, got " + type_name(initial_state));
  }
  // Updates keep the dict's insertion order. Errors therefore surface in a fixed order: next_state
  // entries, then initial_state, then visit, then stop.
  std::vector<std::pair<std::string, std::string>> updates;
  // Keys must be str; any other key raises a Type error before its expression is looked at.
  for (auto [key, expr] : pyb::reinterpret_borrow<pyb::dict>(next_state)) {
    if (!PyUnicode_Check(key.ptr())) {
      raise_error(Error("next_state keys must be strings", ErrorKind::Type));
    }
    std::string name = key.cast<std::string>();
    // The part label quotes the name through debug_str, for example next_state "cost", so messages
    // name the update that failed.
    std::string json = kernel_expr_json(expr, "next_state " + debug_str(name));
    updates.emplace_back(std::move(name), std::move(json));
  }
  std::vector<std::pair<std::string, Value>> initial;
  for (auto [key, value] : pyb::reinterpret_borrow<pyb::dict>(initial_state)) {
    if (!PyUnicode_Check(key.ptr())) {
      raise_error(Error("initial_state keys must be strings", ErrorKind::Type));
    }
    initial.emplace_back(key.cast<std::string>(), py_to_value(value));
  }
  std::string visit_json = kernel_expr_json(visit, "visit");
  std::string stop_json = kernel_expr_json(stop, "stop");
  // Parse errors from the JSON are raised here, and the unset-read warning comes only after a
  // kernel has been built.
  auto kernel = std::make_unique<PyKernel>(value_or_raise(
      DslKernel::from_polars_json(visit_json, updates, stop_json, std::move(initial))));
  warn_unset_state_reads(kernel->kernel());
  return kernel;
}

// Kernel::kernel() checks the Kernel's thread affinity, so a Kernel used from another thread is
// refused here. The DslKernel is copied into the Traversal, which then stands apart from it.
std::unique_ptr<PyTraversal> make_traversal(const pyb::handle& kernel,
                                            const RunOptionArgs& options) {
  if (!pyb::isinstance<PyKernel>(kernel)) {
    argument_error("kernel", "expected Kernel, got " + type_name(kernel));
  }
  auto t = std::make_unique<PyTraversal>();
  t->kernel = kernel.cast<const PyKernel&>().kernel();
  // Options are only read here; check_options runs when a search starts.
  t->options = read_run_options(options);
  return t;
}

// Options are checked before the kernel is bound to the graph's columns, so an option error wins
// over a column error.
PySearchResult run_search(PyGraph& graph, const PyTraversal& t) {
  value_or_raise(check_options(t.options));
  // Binding the kernel's columns must come before the search, which evaluates against them.
  graph.read_kernel_columns(t.kernel);
  auto result = graph_search_compact(
      *graph.graph(), TraversalConfigBuilder(t.kernel).with_options(t.options));
  if (!result.ok()) raise_error(result.error(), Surface::Search);
  PySearchResult out;
  out.stats = result->stats;
  // Batches and state names are moved, not copied; compact_count must equal the total of the batch
  // sizes, since size() and the preallocated lists rely on it.
  out.compact_batches = std::move(result->batches);
  out.compact_count = result->path_count;
  out.state_names = std::move(result->state_names);
  out.id_kind = graph.graph()->repo().id_kind();
  out.intermediate_states = t.options.intermediate_states;
  return out;
}

}  // namespace

void register_kernel(pyb::module_& m) {
  pyb::class_<PyKernel> cls(m, "Kernel",
                        "Kernel(visit, next_state, stop, initial_state)\n--\n\n"
                        "A search kernel written as Polars expressions.\n\n"
                        "visit: an expression deciding whether an edge may be followed (true follows;\n"
                        "false or null rejects). next_state: dict of state name -> expression giving\n"
                        "the state after the edge (each sees the state before the edge). stop: an\n"
                        "expression deciding whether the path ends at the edge's destination and\n"
                        "becomes a result (it sees the updated state). initial_state: dict of state\n"
                        "name -> Python value. Expressions may be Polars Expr objects or their JSON\n"
                        "text. Columns: src.<col>, dest.<col>, edge.<col> (payloads), src.id,\n"
                        "dest.id, edge.id, edge.src, edge.dest, and state.<name>. A state variable\n"
                        "that is neither in initial_state nor a next_state target reads as null; the\n"
                        "constructor warns (UserWarning) naming each such read. Python functions\n"
                        "(lambdas, map_elements) cannot run inside a kernel and are refused.");
  def_init_once<PyKernel>(
      cls, &make_kernel, pyb::arg("visit"), pyb::arg("next_state"), pyb::arg("stop"),
      pyb::arg("initial_state"),
           "__init__(self, visit, next_state, stop, initial_state)\n--\n\n"
           "Parses the expressions; ValueError when one is not supported.");
}

void register_traversal(pyb::module_& m) {
  pyb::class_<PyTraversal> cls(
      m, "Traversal",
      "Traversal(kernel, start_nodes, max_depth=None, max_paths=None, strategy='dfs', "
      "parallel=True, intermediate_states=False, progress=False, max_visits_per_node=1)\n--\n\n"
      "A kernel with start nodes and search options, ready for Graph.search.\n\n"
      "max_depth: largest number of edges on a path (None: unbounded). max_paths: stop after\n"
      "this many paths. strategy: 'dfs' or 'bfs'. parallel: allow the worker pool.\n"
      "intermediate_states: every path also carries the state after each step. progress:\n"
      "progress lines on standard error. max_visits_per_node: how often one node may occur on\n"
      "one path, the start node included (1 gives simple paths).");
  // The first tuple holds the arguments before the run options and the second those after them;
  // the lambda receives them as PyArgs<1> and PyArgs<0>.
  bind_with_run_options(
      std::tuple{pyb::arg("kernel")}, std::tuple{},
      [](PyArgs<1> before, const RunOptionArgs& options, PyArgs<0>) {
        return make_traversal(before[0], options);
      },
      [&cls](auto init, const auto&... args) {
        def_init_once<PyTraversal>(
            cls, std::move(init), args...,
            "__init__(self, kernel, start_nodes, max_depth=None, max_paths=None, strategy='dfs', "
            "parallel=True, intermediate_states=False, progress=False, max_visits_per_node=1)"
            "\n--\n\nStores a copy of the kernel and the options.");
      });
}

void register_search_result(pyb::module_& m) {
  pyb::class_<PySearchResult>(m, "SearchResult",
                              "The paths a search found, in the order it found them, and its "
                              "statistics.")
      .def_property_readonly(
          "paths",
          [](const PySearchResult& self) {
            // The list is sized by size(), so every slot is filled only if compact_count matches
            // the batches. Owned paths are copied into each SearchPath, while compact ones share
            // their batch through its pointer.
            pyb::list out(self.size());
            std::size_t i = 0;
            auto put = [&](PySearchPath path) {
              PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i++),
                              pyb::cast(std::move(path)).release().ptr());
            };
            for (const OwnedGraphPath& path : self.owned_paths) put(PySearchPath{path, nullptr});
            for (const CompactBatchPtr& batch : self.compact_batches) {
              for (std::size_t k = 0; k < batch->size(); ++k) {
                put(PySearchPath{CompactPathAt{batch, k}, self.state_names});
              }
            }
            return out;
          },
          "A new list of new SearchPath objects.")
      .def_property_readonly(
          "stats", [](const PySearchResult& self) { return PySearchStats{self.stats}; },
          "A new SearchStats object.")
      .def(
          "_take_paths",
          [](PySearchResult& self) {
            // std::exchange empties the result before converting, so a second call returns an
            // empty list and len() becomes 0.
            std::vector<OwnedGraphPath> owned = std::exchange(self.owned_paths, {});
            std::vector<CompactBatchPtr> compact = std::exchange(self.compact_batches, {});
            const std::size_t compact_count = std::exchange(self.compact_count, 0);
            pyb::list out(owned.size() + compact_count);
            std::size_t i = 0;
            auto put = [&](PathParts parts) {
              PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i++),
                              parts_tuple(std::move(parts)).release().ptr());
            };
            for (const OwnedGraphPath& path : owned) put(path_parts(path));
            // state_names is set only alongside compact paths, so keys are built only when some
            // exist; a result of owned paths never dereferences the unset pointer.
            if (compact_count > 0) {
              const std::vector<pyb::object> keys = name_keys(*self.state_names);
              for (const CompactBatchPtr& batch : compact) {
                for (std::size_t k = 0; k < batch->size(); ++k) put(path_parts(keys, *batch, k));
              }
            }
            return out;
          },
          "_take_paths(self)\n--\n\n"
          "Consume the binding representation once at the high-level Python boundary.")
      .def("__len__", [](const PySearchResult& self) { return self.size(); })
      .def("__repr__", [](const PySearchResult& self) {
        return "SearchResult(" + std::to_string(self.size()) + " paths)";
      });
}

void register_search_stats(pyb::module_& m) {
  // Each QV_STAT line adds one read-only property named after the SearchStats field, returning its
  // value.
  pyb::class_<PySearchStats> cls(m, "SearchStats", "The fifteen counters of a search.");
#define QV_STAT(field, doc)                                                            \
  cls.def_property_readonly(                                                           \
      #field, [](const PySearchStats& s) { return s.stats.field; }, doc)
  QV_STAT(start_nodes, "Start nodes from which the search began.");
  QV_STAT(path_entries, "Path entries created: start nodes begun plus accepted edges.");
  QV_STAT(evaluated_edges, "Calls of the kernel's transition.");
  QV_STAT(parallel_edges, "The part of evaluated_edges made on the worker pool.");
  QV_STAT(accepted_edges, "Edges followed (Continue or Stop).");
  QV_STAT(rejected_edges, "Edges the kernel rejected.");
  QV_STAT(skipped_revisits, "Edges not evaluated because their destination was already on the path as often as allowed.");
  QV_STAT(stopped_paths, "Paths produced as results.");
  QV_STAT(max_depth, "Largest depth (edges) of any path entry.");
  QV_STAT(materialized_node_payloads, "Node payload records materialised (native searches).");
  QV_STAT(materialized_edge_payloads, "Edge payload records materialised (native searches).");
  QV_STAT(lazy_payload_read_calls, "Parquet reads of lazily loaded payloads.");
  QV_STAT(lazy_payload_requested_rows, "Rows requested from lazily loaded payload files.");
  QV_STAT(lazy_payload_selected_rows, "Rows decoded from lazily loaded payload files.");
  QV_STAT(lazy_payload_row_groups, "Row groups read from lazily loaded payload files.");
#undef QV_STAT
  // Only six counters are shown; the "..." stands for the rest.
  cls.def("__repr__", [](const PySearchStats& s) {
    const SearchStats& t = s.stats;
    return "SearchStats(start_nodes=" + std::to_string(t.start_nodes) +
           ", evaluated_edges=" + std::to_string(t.evaluated_edges) +
           ", accepted_edges=" + std::to_string(t.accepted_edges) +
           ", rejected_edges=" + std::to_string(t.rejected_edges) +
           ", stopped_paths=" + std::to_string(t.stopped_paths) +
           ", max_depth=" + std::to_string(t.max_depth) + ", ...)";
  });
}

void register_search_path(pyb::module_& m) {
  pyb::class_<PySearchPath>(m, "SearchPath", "One found path: node and edge ids and states.")
      .def_property_readonly("nodes", &path_nodes,
                             "Node ids from the start node to the last node.")
      .def_property_readonly("edges", &path_edges,
                             "Edge ids in path order (one fewer than nodes).")
      .def_property_readonly("state", &path_state, "The final state as a dict.")
      .def_property_readonly(
          "intermediate_states", &path_steps,
          "None, or one state dict per node (the initial state first, the final state last).")
      .def("__repr__", [](const PySearchPath& p) {
        // Only the node ids are shown, converted afresh like the nodes attribute.
        return "SearchPath(" + std::string(pyb::repr(path_nodes(p))) + ")";
      });
}

void register_graph_search(pyb::module_& m) {
  // Borrows the Graph class already registered on the module so a method can be added to it.
  auto graph = pyb::reinterpret_borrow<pyb::class_<PyGraph>>(m.attr("Graph"));
  graph.def(
      "search",
      [](PyGraph& self, const pyb::object& traversal) {
        // Both the graph and the traversal must be used from their own threads; each check raises
        // otherwise.
        self.check_thread();
        if (!pyb::isinstance<PyTraversal>(traversal)) {
          argument_error("traversal", "expected Traversal, got " + type_name(traversal));
        }
        const PyTraversal& t = traversal.cast<const PyTraversal&>();
        t.affinity.check();
        // The search runs through interruptible.
        return interruptible([&] { return run_search(self, t); });
      },
      pyb::arg("traversal"),
      "search(self, traversal)\n--\n\n"
      "Runs an expression-kernel search and returns a SearchResult.\n\n"
      "Raises ValueError for options no search accepts (max_visits_per_node=0) and\n"
      "RuntimeError for every error of the search (binding the kernel to this graph's columns,\n"
      "unknown start nodes, kernel evaluation errors).");
}

}  // namespace qv::py
