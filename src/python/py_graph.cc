#include "python/py_graph.h"

#include <pybind11/stl.h>

#include "python/arrow_import.h"
#include "python/errors.h"
#include "traversal/typed/lazy_columns.h"

namespace qv::py {

namespace pyb = pybind11;

void PyGraph::set_payloads(const pyb::handle& nodes, const pyb::handle& edges) {
  // Replacing payloads under a running stream would change what it reads: only the sole owner
  // of the graph may do it. Importing a table runs Python code (its __arrow_c_stream__), which
  // may open a stream on this graph, so the check is made again once both are imported.
  auto require_sole_owner = [&] {
    if (graph_.use_count() != 1) {
      raise_error(Error("cannot replace payloads while a search stream is open", ErrorKind::State));
    }
  };
  require_sole_owner();
  auto node_batch = import_single_batch(nodes, "nodes");
  auto edge_batch = import_single_batch(edges, "edges");
  require_sole_owner();
  // Also empties the graph's derived cache: nothing decoded from the old tables serves later
  // searches.
  value_or_raise(graph_->mutable_repo().set_payloads(std::move(node_batch), std::move(edge_batch)));
}

void PyGraph::read_kernel_columns(const DslKernel& kernel) {
  if (!parquet_ || !parquet_->lazy) return;
  const DslKernel::PayloadFields wanted = kernel.payload_fields();
  if (wanted.nodes.empty() && wanted.edges.empty()) return;
  // The id and endpoint columns of the files are the topology, never payloads (as when loading
  // eagerly, where both spellings of an endpoint are left out of the edge payloads).
  static constexpr std::string_view kNodeTopology[] = {"id"};
  static constexpr std::string_view kEdgeTopology[] = {"id", "src", "dest", "src_id", "dest_id"};
  const Repo& repo = graph_->repo();
  BatchPtr nodes = value_or_raise(
      with_file_columns(repo.node_payloads(), parquet_->nodes_path, wanted.nodes, kNodeTopology,
                        parquet_->nodes_stamp),
      Surface::Search);
  BatchPtr edges = value_or_raise(
      with_file_columns(repo.edge_payloads(), parquet_->edges_path, wanted.edges, kEdgeTopology,
                        parquet_->edges_stamp),
      Surface::Search);
  if (nodes == repo.node_payloads() && edges == repo.edge_payloads()) return;
  // An open stream reads the payload tables from another thread: they stay as they are.
  if (graph_.use_count() != 1) {
    raise_error(Error("cannot read payload columns from the files while a search stream is open "
                      "on this graph",
                      ErrorKind::State),
                Surface::Search);
  }
  value_or_raise(graph_->mutable_repo().set_payloads(std::move(nodes), std::move(edges)),
                 Surface::Search);
}

namespace {

pyb::list degree_list(const std::vector<std::uint64_t>& degrees) {
  pyb::list out(degrees.size());
  for (std::size_t i = 0; i < degrees.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    PyLong_FromUnsignedLongLong(degrees[i]));
  }
  return out;
}

std::unique_ptr<PyGraph> make_graph(const pyb::object& nodes, const pyb::object& edges) {
  auto node_batch = import_single_batch(nodes, "nodes");
  auto edge_batch = import_single_batch(edges, "edges");
  Repo repo = value_or_raise(Repo::from_tables(std::move(node_batch), std::move(edge_batch)));
  return std::make_unique<PyGraph>(std::make_shared<Graph>(std::move(repo)), std::nullopt);
}

}  // namespace

void register_graph(pyb::module_& m) {
  pyb::class_<PyGraph> cls(m, "Graph",
                           "Graph(nodes, edges)\n--\n\n"
                           "A directed property graph held in memory.\n\n"
                           "nodes: an Arrow table (anything exporting __arrow_c_stream__, such as a\n"
                           "pyarrow Table or a Polars DataFrame) with an 'id' column of UInt64 or\n"
                           "string ids and any payload columns.\n"
                           "edges: an Arrow table with 'id', 'src' and 'dest' columns of the same id\n"
                           "kind, plus any payload columns. Each table must be one record batch.");
  def_init_once<PyGraph>(
      cls, &make_graph, pyb::arg("nodes"), pyb::arg("edges"),
          "__init__(self, nodes, edges)\n--\n\nBuilds a graph from a node table and an edge table.");
  cls.def(
      "set_payloads",
      [](PyGraph& self, const pyb::object& nodes, const pyb::object& edges) {
        self.check_thread();
        self.set_payloads(nodes, edges);
      },
      pyb::arg("nodes"), pyb::arg("edges"),
      "set_payloads(self, nodes, edges)\n--\n\n"
      "Replaces the payload tables in place, reusing the existing topology.\n\n"
      "Used by lazy graphs to have column-projected payload batches before a search.\n"
      "This is only used for optimizations, for example in cases where nodes/edges contain many "
      "columns\n"
      "and we want to lazily pull their payloads to reduce memory strain.\n"
      "Each table must have one row per node/edge in internal-ID order.");
  cls.def_property_readonly(
      "node_count",
      [](const PyGraph& self) {
        self.check_thread();
        return self.graph()->repo().node_count();
      },
      "Number of nodes.");
  cls.def_property_readonly(
      "edge_count",
      [](const PyGraph& self) {
        self.check_thread();
        return self.graph()->repo().edge_count();
      },
      "Number of edges.");
  cls.def(
      "degrees",
      [](const PyGraph& self) {
        self.check_thread();
        return degree_list(self.graph()->repo().degrees());
      },
      "degrees(self)\n--\n\n"
      "In-degree plus out-degree of every node, in internal id (node table row) order.\n"
      "A self-loop counts twice.");
  cls.def(
      "in_degrees",
      [](const PyGraph& self) {
        self.check_thread();
        return degree_list(self.graph()->repo().in_degrees());
      },
      "in_degrees(self)\n--\n\nIn-degree of every node, in node table row order.");
  cls.def(
      "out_degrees",
      [](const PyGraph& self) {
        self.check_thread();
        return degree_list(self.graph()->repo().out_degrees());
      },
      "out_degrees(self)\n--\n\nOut-degree of every node, in node table row order.");
  register_graph_queries(cls);
}

}  // namespace qv::py
