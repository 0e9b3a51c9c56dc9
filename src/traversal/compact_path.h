// Result paths of expression searches as the search hands them over, one object each, before
// they are packed into the flat batches a result keeps (see compact_batch.h).
//
// A `GraphPath<NamedState>` costs three heap blocks per path (node ids, edge ids, the named
// state), and a search may find hundreds of thousands of paths. A `CompactPath` keeps the id
// words and the state values inline for the usual short paths (up to four edges and one state
// variable) and leaves the state names to the result, which holds them once.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/error.h"
#include "dsl/dsl_kernel.h"
#include "dsl/value.h"
#include "graph/graph.h"
#include "graph/repo.h"
#include "traversal/graph_adapter.h"
#include "traversal/path_materialize.h"
#include "traversal/search_result.h"

namespace qv {

struct CompactPath {
  // The node id words from the start node to the last node, then the edge id words in path
  // order: the external id on a u64 graph, the row on a string graph (see CompactIds).
  absl::InlinedVector<std::uint64_t, 9> ids;
  // The final state's values in slot order (the names are the kernel's state names).
  absl::InlinedVector<Value, 1> state;
  // With intermediate states: one state per node, start node first, each state's values in slot
  // order, one after the other.
  std::vector<Value> steps;

  std::size_t node_count() const { return (ids.size() + 1) / 2; }
};

// The id words of the repository's rows. An entry naming a row the graph no longer has is
// reported rather than turned into a wrong id.
struct IdWords {
  const Repo& repo;

  Result<std::uint64_t> node(std::uint32_t row) const {
    if (row >= repo.node_count()) return Error("path references missing node");
    if (const auto* ident = std::get_if<U64Identity>(&repo.identity())) return ident->node_ids[row];
    return std::uint64_t{row};  // dense u64 ids are the rows; string ids are read by row
  }
  Result<std::uint64_t> edge(std::uint32_t row) const {
    if (row >= repo.edge_count()) return Error("path references missing edge");
    if (const auto* ident = std::get_if<U64Identity>(&repo.identity())) return ident->edge_ids[row];
    return std::uint64_t{row};
  }
};

// The path form of CompactPath (see path_materialize.h): id words of the repository, the
// states' values in slot order.
struct CompactPathForm {
  using Path = CompactPath;
  struct SearchResult {
    std::vector<CompactPath> paths;
    SearchStats stats;
  };

  IdWords ids;

  Result<CompactPath> begin(const StateVector& final_state, std::size_t nodes,
                            bool intermediate_states) const {
    CompactPath path;
    path.ids.reserve(2 * nodes - 1);
    for (const StateValue& slot : final_state) path.state.push_back(slot.to_value());
    if (intermediate_states) path.steps.reserve(nodes * final_state.size());
    return path;
  }
  // Nodes come before edges, so both land in `ids` in the order CompactPath lays them out.
  Status node(CompactPath& path, std::uint32_t node) const {
    QV_ASSIGN_OR_RETURN(std::uint64_t id, ids.node(node));
    path.ids.push_back(id);
    return ok_status();
  }
  Status edge(CompactPath& path, std::uint32_t edge) const {
    QV_ASSIGN_OR_RETURN(std::uint64_t id, ids.edge(edge));
    path.ids.push_back(id);
    return ok_status();
  }
  // Every step has the final state's width: extra values are dropped, missing ones left null.
  Status step(CompactPath& path, const StateVector& state) const {
    const std::size_t width = path.state.size();
    for (std::size_t k = 0; k < width; ++k) {
      path.steps.push_back(k < state.size() ? state[k].to_value() : Value());
    }
    return ok_status();
  }
};

// The graph adapter of expression searches with compact result paths.
using CompactSearchAdapter = GraphSearchAdapter<BoundKernel, CompactPathForm>;

}  // namespace qv
