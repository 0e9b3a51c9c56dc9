// PyGraph: the state behind a Python `Graph` object.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "dsl/dsl_kernel.h"
#include "graph/graph.h"
#include "traversal/typed/file_stamp.h"
#include "python/initialised.h"
#include "python/thread_affinity.h"

namespace qv::py {

// Where a graph loaded by Graph.from_parquet came from; native searches read payloads from here.
struct PyParquetPayloads {
  std::string nodes_path;
  std::string edges_path;
  bool lazy = false;
  // What the files were when a lazy graph read its topology; searches refuse them otherwise.
  std::optional<FileStamp> nodes_stamp;
  std::optional<FileStamp> edges_stamp;
};

class PyGraph {
 public:
  PyGraph(std::shared_ptr<Graph> graph, std::optional<PyParquetPayloads> parquet)
      : graph_(std::move(graph)), parquet_(std::move(parquet)) {}

  void check_thread() const { affinity_.check(); }
  const std::shared_ptr<Graph>& graph() const { return graph_; }
  const std::optional<PyParquetPayloads>& parquet() const { return parquet_; }

  void set_payloads(const pybind11::handle& nodes, const pybind11::handle& edges);

  // On a lazily loaded graph, reads the payload columns `kernel` names that the graph does not
  // hold yet from its files (whole columns, only those) and keeps them with the graph for later
  // searches; set_payloads drops them with the rest. Does nothing on any other graph. Called
  // before an expression search binds its kernel; errors are those of a search.
  void read_kernel_columns(const DslKernel& kernel);

 private:
  ThreadAffinity affinity_{"Graph"};
  std::shared_ptr<Graph> graph_;
  std::optional<PyParquetPayloads> parquet_;
};

// Adds the Graph class to the module.
void register_graph(pybind11::module_& m);
// Adds from_parquet and the classic queries to the Graph class.
void register_graph_queries(pybind11::class_<PyGraph>& cls);

}  // namespace qv::py

QV_PY_REQUIRE_INIT(qv::py::PyGraph)
