// Graph.from_parquet and the classic queries of the Graph class.
//
// Queries with int ids try the graph's u64 form first, which answers u64 graphs with plain
// integers; when it declines (string-id graph, or the id is not a node) the general form answers
// or raises "node id ... is not present in the graph".
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/debug_str.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/ids.h"
#include "python/py_graph.h"
#include "traversal/typed/parquet_graph.h"

namespace qv::py {

namespace pyb = pybind11;

namespace {

// The text of the pending Python exception, which is cleared.
std::string take_error_text() {
  // Building error_already_set fetches the pending exception and clears it from the interpreter;
  // the returned text is str() of its value.
  pyb::error_already_set error;
  return pyb::str(error.value()).cast<std::string>();
}

// A str, bytes or path-like argument as a file-system path (bytes as given, str encoded the way
// the os module does).
std::string path_arg(const pyb::handle& obj, const char* name) {
  // PyOS_FSPath returns a new reference to a str or bytes (calling __fspath__ on path-like
  // objects), or null with a TypeError pending, so the result is stolen rather than borrowed.
  pyb::object fspath = pyb::reinterpret_steal<pyb::object>(PyOS_FSPath(obj.ptr()));
  // A non-path argument reports that TypeError's text against the argument's name.
  if (!fspath) argument_error(name, take_error_text());
  pyb::object bytes = fspath;
  if (PyUnicode_Check(fspath.ptr())) {
    // A str is encoded with the file-system encoding and error handler, as os.fsencode does; bytes
    // pass through as they are.
    bytes = pyb::reinterpret_steal<pyb::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
    if (!bytes) raise_error(Error(std::string("argument '") + name + "': " + take_error_text()));
  }
  // The length comes from the bytes object rather than from the first NUL, so the check below can
  // see an embedded one.
  std::string path(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  // The system would silently cut the path at the first NUL and open another file.
  if (path.find('\0') != std::string::npos) {
    raise_error(Error(std::string("argument '") + name + "': embedded null byte"));
  }
  return path;
}

// Each component becomes an inner list through convert, and the reference to that list is handed
// to the outer list's slot.
template <class Id, class Convert>
pyb::list components_to_py(const Components<Id>& components, Convert convert) {
  pyb::list out(components.size());
  for (std::size_t k = 0; k < components.size(); ++k) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), convert(components[k]).release().ptr());
  }
  return out;
}

// fast answers with a variant: when it holds a vector of u64, that vector is the answer; any other
// alternative means the u64 form declined, and the general form then answers or raises. For
// example, bfs(5) on a string-id graph declines on the fast path, and the general form raises that
// node 5 is not present.
template <class Walk, class WalkU64>
pyb::list walk(const PyGraph& self, const pyb::object& start, std::optional<std::uint64_t> depth,
               Walk general, WalkU64 fast) {
  const Graph& graph = *self.graph();
  const OwnedGraphId id = extract_graph_id(start);
  if (id.is_u64()) {
    auto answer = fast(graph, id.as_u64(), depth);
    if (auto* ids = std::get_if<std::vector<std::uint64_t>>(&answer)) return u64s_to_py(*ids);
  }
  // borrow() passes the owned id as a GraphId view; errors are mapped with the Call surface.
  return ids_to_py(value_or_raise(general(graph, id.borrow(), depth)));
}

// Every argument is checked before any file is opened, in this order: the two paths, the payloads
// mode, cache_bytes, then any_integer_ids, so a bad argument never costs a read.
std::unique_ptr<PyGraph> from_parquet(const pyb::object& nodes, const pyb::object& edges,
                                      const pyb::object& payloads, const pyb::object& cache_bytes,
                                      const pyb::object& any_integer_ids) {
  PyParquetPayloads source{path_arg(nodes, "nodes"), path_arg(edges, "edges"), false, std::nullopt,
                           std::nullopt};
  const std::string mode = read_str(payloads, "payloads");
  // The comparison is exact, so payloads='Lazy' is refused.
  if (mode != "eager" && mode != "lazy") {
    raise_error(Error("payloads must be 'eager' or 'lazy', got " + debug_str(mode)));
  }
  const std::optional<std::uint64_t> budget = read_optional_limit(
      cache_bytes, "cache_bytes", "cache_bytes must be None or a non-negative int, got ");
  // AsStored reads the id columns with their own type; NonNegativeIntegers is the
  // any_integer_ids=True case that the docstring describes.
  const FileIds ids =
      read_flag(any_integer_ids, "any_integer_ids") ? FileIds::NonNegativeIntegers : FileIds::AsStored;
  source.lazy = mode == "lazy";
  // paths starts as the bare file names; on a lazy graph it is replaced by a stamped copy, and the
  // source keeps those stamps.
  ParquetPaths paths{source.nodes_path, source.edges_path};
  if (source.lazy) {
    // Stamped before the topology is read: a change from here on makes later searches refuse the
    // files rather than read rows that are not this graph's.
    paths = value_or_raise(stamp_parquet_paths(std::move(paths)));
    source.nodes_stamp = paths.nodes_stamp;
    source.edges_stamp = paths.edges_stamp;
  }
  // Eager loading reads every column; lazy loading reads only the topology, and
  // read_kernel_columns later reads the payload columns a kernel names.
  Graph graph = value_or_raise(source.lazy ? graph_from_parquet_topology(paths, ids)
                                           : graph_from_parquet(paths, ids));
  // With cache_bytes None, the cache keeps the budget it was built with.
  if (budget) graph.repo().derived_cache().set_budget(*budget);
  // The source stays with the PyGraph, so later searches can find the files and compare their
  // stamps.
  return std::make_unique<PyGraph>(std::make_shared<Graph>(std::move(graph)), std::move(source));
}

}  // namespace

void register_graph_queries(pyb::class_<PyGraph>& cls) {
  // The returned unique_ptr becomes the new object's holder, so the object counts as initialised
  // even though __init__ never ran on it.
  cls.def_static(
      "from_parquet", &from_parquet, pyb::arg("nodes"), pyb::arg("edges"),
      pyb::arg("payloads") = "eager", pyb::arg("cache_bytes") = pyb::none(),
      pyb::arg("any_integer_ids") = false,
      "from_parquet(nodes, edges, payloads=\"eager\", cache_bytes=None, any_integer_ids=False)\n"
      "--\n\n"
      "Loads a graph from a node Parquet file and an edge Parquet file (str or path-like).\n\n"
      "The node file has an 'id' column; the edge file has 'id', a source column ('src_id' or\n"
      "'src') and a target column ('dest_id' or 'dest'). payloads=\"eager\" reads every column;\n"
      "payloads=\"lazy\" reads only the ids and endpoints and leaves the payload columns in the\n"
      "files, where native kernels read just the row groups a search reaches; the row groups\n"
      "decoded are kept with the graph for later searches.\n\n"
      "cache_bytes bounds the graph's cache of decoded payloads (1 GiB when None): beyond it the\n"
      "least recently used entries are dropped and decoded again when next needed.\n\n"
      "any_integer_ids=True also takes id, source and target columns of any integer type whose\n"
      "values are all non-negative (Polars writes Int64), read as UInt64; a negative id raises\n"
      "ValueError naming its file, column and row.");
  // read_optional_limit turns None into no limit; because it is evaluated as an argument to walk,
  // a bad max_depth is reported before a bad start id.
  cls.def(
      "bfs",
      [](const PyGraph& self, const pyb::object& start, const pyb::object& max_depth) {
        // Each method checks the calling thread before it touches the graph.
        self.check_thread();
        return walk(
            self, start, read_optional_limit(max_depth, "max_depth"),
            [](const Graph& g, GraphId id, auto depth) { return g.bfs(id, depth); },
            [](const Graph& g, std::uint64_t id, auto depth) { return g.bfs_u64(id, depth); });
      },
      pyb::arg("start"), pyb::arg("max_depth") = pyb::none(),
      "bfs(self, start, max_depth=None)\n--\n\n"
      "Node ids in breadth-first order from start (listed first), following edge direction.\n"
      "Neighbours are visited in edge table row order. With max_depth, nodes up to that many\n"
      "hops away are listed (max_depth=0 gives [start]).");
  cls.def(
      "dfs",
      [](const PyGraph& self, const pyb::object& start, const pyb::object& max_depth) {
        self.check_thread();
        return walk(
            self, start, read_optional_limit(max_depth, "max_depth"),
            [](const Graph& g, GraphId id, auto depth) { return g.dfs(id, depth); },
            [](const Graph& g, std::uint64_t id, auto depth) { return g.dfs_u64(id, depth); });
      },
      pyb::arg("start"), pyb::arg("max_depth") = pyb::none(),
      "dfs(self, start, max_depth=None)\n--\n\n"
      "Node ids in depth-first pre-order from start, following edge direction: the order of a\n"
      "recursive walk that descends into unvisited neighbours in edge table row order. With\n"
      "max_depth, a node is expanded only at the depth at which it is first reached.");
  cls.def(
      "reachable_nodes",
      [](const PyGraph& self, const pyb::object& start) {
        self.check_thread();
        // No depth is passed: the general fallback is an unlimited bfs, and the u64 form ignores
        // the depth, so both give breadth-first order.
        return walk(
            self, start, std::nullopt,
            [](const Graph& g, GraphId id, auto depth) { return g.bfs(id, depth); },
            [](const Graph& g, std::uint64_t id, auto) { return g.reachable_nodes_u64(id); });
      },
      pyb::arg("start"),
      "reachable_nodes(self, start)\n--\n\n"
      "Every node reachable from start along edge direction, start included, in breadth-first\n"
      "order.");
  cls.def(
      "shortest_path",
      [](const PyGraph& self, const pyb::object& source, const pyb::object& target) -> pyb::object {
        self.check_thread();
        const Graph& graph = *self.graph();
        const OwnedGraphId from = extract_graph_id(source);
        const OwnedGraphId to = extract_graph_id(target);
        // The u64 form is tried only when both ids are ints; an int source with a str target goes
        // straight to the general form.
        if (from.is_u64() && to.is_u64()) {
          auto answer = graph.shortest_path_u64(from.as_u64(), to.as_u64());
          using Path = std::optional<std::vector<std::uint64_t>>;
          // Inside the Path alternative, an empty optional means the u64 form found no path, and
          // it is returned as None without trying the general form; any other alternative means
          // the u64 form declined.
          if (auto* path = std::get_if<Path>(&answer)) {
            return *path ? pyb::object(u64s_to_py(**path)) : pyb::none();
          }
        }
        // Unknown ids raise here; an unreachable target gives an empty optional, which becomes
        // None.
        auto path = value_or_raise(graph.shortest_path(from.borrow(), to.borrow()));
        return path ? pyb::object(ids_to_py(*path)) : pyb::none();
      },
      pyb::arg("source"), pyb::arg("target"),
      "shortest_path(self, source, target)\n--\n\n"
      "Node ids of a path with the fewest edges from source to target (both included), following\n"
      "edge direction, or None when target cannot be reached. Among several shortest paths, the\n"
      "one whose nodes are discovered first (edge table row order) is returned.");
  cls.def(
      "weakly_connected_components",
      [](const PyGraph& self) {
        self.check_thread();
        const Graph& graph = *self.graph();
        // The general form below returns the components directly rather than a Result, so this
        // query raises no graph error.
        auto answer = graph.weakly_connected_components_u64();
        if (auto* components = std::get_if<Components<std::uint64_t>>(&answer)) {
          // u64s_to_py serves as the converter, turning each component into a list of plain ints.
          return components_to_py(*components, &u64s_to_py);
        }
        return components_to_py(graph.weakly_connected_components(), &ids_to_py);
      },
      "weakly_connected_components(self)\n--\n\n"
      "The weakly connected components (edge direction ignored) as lists of node ids. Components\n"
      "come in node table row order of their first node; each lists its nodes in breadth-first\n"
      "order from that node, outgoing neighbours before incoming ones.");
}

}  // namespace qv::py
