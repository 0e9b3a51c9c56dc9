// The one way a result path is rebuilt from the path entry arena, whatever the path keeps.
//
// `materialize_path` walks the parent chain of an entry once, then hands the entries, start entry
// first, to a path form that decides what the path keeps: ids borrowed from the graph or owned
// copies (`RepoIds`, or a store's ids in native searches), states mapped into a type of the
// caller's (`GraphPathForm`) or kept as bare values (the compact form of expression searches).
//
// A path form F over arena states S provides:
//   using Path;
//   Result<Path> begin(const S& final_state, std::size_t nodes, bool intermediate_states) const;
//     (a path with the final state and room for `nodes` nodes)
//   Status node(Path&, std::uint32_t node) const;     each node, start node first
//   Status edge(Path&, std::uint32_t edge) const;     each edge, in path order, after the nodes
//   Status step(Path&, const S& state) const;         each intermediate state, start node first
//   using SearchResult;  a whole search's result, constructible as {std::vector<Path>, stats}
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/graph_id.h"
#include "graph/repo.h"
#include "traversal/engine/path_entry.h"
#include "traversal/search_result.h"

namespace qv {

// The path of arena entry `index`, as `form` keeps it. The final state is kept first, then the
// nodes, the edges and, when asked for, the intermediate states; the first error is returned.
template <class S, class F>
Result<typename F::Path> materialize_path(std::span<const PathEntry<S>> entries,
                                          std::size_t index, bool intermediate_states,
                                          const F& form) {
  const PathEntry<S>& last = entries[index];
  const std::size_t nodes = last.depth + 1;
  // The entries of the path, start entry first: walking the chain is the costly part (each entry
  // may be a cache miss), so it is done once. Most result paths are short and fit on the stack.
  absl::InlinedVector<const PathEntry<S>*, 16> chain(nodes);
  std::size_t at = nodes;
  for (std::size_t i = index;; i = entries[i].parent) {
    if (at == 0) return Error("path entry depths do not match their parent chain");
    chain[--at] = &entries[i];
    if (entries[i].is_start()) break;
  }
  if (at != 0) return Error("path entry depths do not match their parent chain");

  QV_ASSIGN_OR_RETURN(typename F::Path path, form.begin(last.state, nodes, intermediate_states));
  for (const PathEntry<S>* entry : chain) QV_TRY(form.node(path, entry->node));
  for (std::size_t k = 1; k < nodes; ++k) QV_TRY(form.edge(path, chain[k]->edge));
  if (intermediate_states) {
    for (const PathEntry<S>* entry : chain) QV_TRY(form.step(path, entry->state));
  }
  return path;
}

// Ids of the in-memory graph's repository: borrowed (`GraphId`, valid while the repository's id
// columns are) or owned copies (`OwnedGraphId`). An entry naming a row the graph no longer has
// is reported rather than turned into a wrong id.
template <class Id>
struct RepoIds {
  static_assert(std::is_same_v<Id, GraphId> || std::is_same_v<Id, OwnedGraphId>);
  const Repo& repo;

  Result<Id> node(std::uint32_t node) const {
    return keep(repo.external_node(node), "path references missing node");
  }
  Result<Id> edge(std::uint32_t edge) const {
    return keep(repo.external_edge(edge), "path references missing edge");
  }

 private:
  static Result<Id> keep(std::optional<GraphId> id, const char* missing) {
    if (!id) return Error(missing);
    if constexpr (std::is_same_v<Id, OwnedGraphId>) {
      return id->to_owned();
    } else {
      return *id;
    }
  }
};

// Paths as `GraphPath<T, Id>`: ids from `Ids` (node(u32), edge(u32) -> Result<Id>), every kept
// state mapped by `Map` (const S& -> Result<T>).
template <class S, class T, class Ids, class Map>
struct GraphPathForm {
  using Id = std::remove_cvref_t<decltype(*std::declval<const Ids&>().node(0))>;
  using Path = GraphPath<T, Id>;
  using SearchResult = qv::SearchResult<T, Id>;

  Ids ids;
  Map map;

  Result<Path> begin(const S& final_state, std::size_t nodes, bool intermediate_states) const {
    QV_ASSIGN_OR_RETURN(T state, map(final_state));
    Path path{{}, {}, std::move(state), std::nullopt};
    path.nodes.reserve(nodes);
    path.edges.reserve(nodes - 1);
    if (intermediate_states) {
      path.intermediate_states.emplace();
      path.intermediate_states->reserve(nodes);
    }
    return path;
  }
  Status node(Path& path, std::uint32_t node) const {
    QV_ASSIGN_OR_RETURN(Id id, ids.node(node));
    path.nodes.push_back(std::move(id));
    return ok_status();
  }
  Status edge(Path& path, std::uint32_t edge) const {
    QV_ASSIGN_OR_RETURN(Id id, ids.edge(edge));
    path.edges.push_back(std::move(id));
    return ok_status();
  }
  Status step(Path& path, const S& state) const {
    QV_ASSIGN_OR_RETURN(T kept, map(state));
    path.intermediate_states->push_back(std::move(kept));
    return ok_status();
  }
};

// The state map of paths that keep the arena's states as they are.
struct CopyState {
  template <class S>
  Result<S> operator()(const S& state) const {
    return state;
  }
};

// Paths as `GraphPath<S>`: ids borrowed from the repository, states as they are.
template <class S>
using RepoPathForm = GraphPathForm<S, S, RepoIds<GraphId>, CopyState>;

}  // namespace qv
