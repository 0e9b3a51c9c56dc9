// Expression-kernel searches from Python: Kernel, Traversal, Graph.search and the result classes
// SearchResult, SearchPath and SearchStats.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dsl/dsl_kernel.h"
#include "dsl/named_state.h"
#include "graph/graph_id.h"
#include "python/initialised.h"
#include "python/py_graph.h"
#include "python/thread_affinity.h"
#include "traversal/algo.h"
#include "traversal/compact_batch.h"
#include "traversal/native/owned_result.h"
#include "traversal/search_result.h"

namespace qv::py {

class PyKernel {
 public:
  explicit PyKernel(DslKernel kernel) : kernel_(std::move(kernel)) {}
  const DslKernel& kernel() const {
    affinity_.check();
    return kernel_;
  }

 private:
  ThreadAffinity affinity_{"Kernel"};
  DslKernel kernel_;
};

struct PyTraversal {
  ThreadAffinity affinity{"Traversal"};
  DslKernel kernel;  // the traversal's own copy
  RunOptions options;  // checked when a search starts
};

// Paths of an expression search are kept as the search packed them (`CompactPathBatch`: ids and
// state values without names, the string id columns held by the batches), and converted to
// Python objects only when read. The state names are held beside them, once.
using StateNamesPtr = std::shared_ptr<const std::vector<std::string>>;

// Path `index` of a shared batch: a SearchPath keeps its batch alive, not the whole result.
struct CompactPathAt {
  CompactBatchPtr batch;
  std::size_t index = 0;
};

// One found path, usable from any thread: owned (native searches) or compact (expression
// searches), converted to Python objects when an attribute is read.
struct PySearchPath {
  std::variant<OwnedGraphPath, CompactPathAt> path;
  StateNamesPtr state_names;  // set with a compact path
};

struct PySearchStats {
  SearchStats stats;
};

// The paths of one search, in the order it found them: one of the two lists is used.
struct PySearchResult {
  std::vector<OwnedGraphPath> owned_paths;
  // In the batches the search packed them into.
  std::vector<CompactBatchPtr> compact_batches;
  std::size_t compact_count = 0;
  StateNamesPtr state_names;  // set with compact paths
  SearchStats stats;
  // What the Arrow form of a result without paths still shows (with paths, the paths tell).
  IdKind id_kind = IdKind::U64;
  bool intermediate_states = false;

  std::size_t size() const { return owned_paths.size() + compact_count; }
};

pybind11::list owned_ids_to_py(const std::vector<OwnedGraphId>& ids);
// None, or one state dict per step.
pybind11::object intermediate_to_py(const std::optional<std::vector<NamedState>>& states);

// Registration, in the module's class order.
void register_kernel(pybind11::module_& m);
void register_traversal(pybind11::module_& m);
void register_search_result(pybind11::module_& m);
void register_search_stats(pybind11::module_& m);
void register_search_path(pybind11::module_& m);
// Adds Graph.search.
void register_graph_search(pybind11::module_& m);

}  // namespace qv::py

QV_PY_REQUIRE_INIT(qv::py::PyKernel)
QV_PY_REQUIRE_INIT(qv::py::PyTraversal)
QV_PY_REQUIRE_INIT(qv::py::PySearchPath)
QV_PY_REQUIRE_INIT(qv::py::PySearchStats)
QV_PY_REQUIRE_INIT(qv::py::PySearchResult)
