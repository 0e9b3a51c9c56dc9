// The shared, read-only graph object: the repository plus its classic queries (its Parquet
// loaders are in traversal/typed/parquet_graph.h).
//
// A Graph is held through std::shared_ptr; the Python object, running searches and open streams
// each hold a share, and the graph goes with the last one.
//
// The classic queries come in a general form over GraphId, which reports an unknown id as an
// error, and in a u64 form for graphs with u64 ids, which answers with plain integers. A u64 form
// declines (string-id graph, or the id is not a node) to tell the caller to use the general form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "graph/repo.h"

namespace qv {

// The answer of a u64 form that leaves the question to the general form.
struct Declined {};
template <class T>
using U64Answer = std::variant<Declined, T>;

// Components as one flat list of ids: component k is ids[starts[k] .. starts[k+1]].
template <class Id>
struct Components {
  std::vector<Id> ids;
  std::vector<std::size_t> starts{0};

  std::size_t size() const { return starts.size() - 1; }
  std::span<const Id> operator[](std::size_t k) const {
    return std::span<const Id>(ids).subspan(starts[k], starts[k + 1] - starts[k]);
  }
};

class Graph {
 public:
  explicit Graph(Repo repo) : repo_(std::move(repo)) {}

  const Repo& repo() const { return repo_; }
  // Only for set_payloads, which the caller may do only while it holds the sole share.
  Repo& mutable_repo() { return repo_; }

  // General forms: "node id <id> is not present in the graph" for an unknown id.
  Result<std::vector<GraphId>> bfs(GraphId start, std::optional<std::uint64_t> max_depth) const;
  Result<std::vector<GraphId>> dfs(GraphId start, std::optional<std::uint64_t> max_depth) const;
  // Nothing when the target cannot be reached from the source.
  Result<std::optional<std::vector<GraphId>>> shortest_path(GraphId source, GraphId target) const;
  Components<GraphId> weakly_connected_components() const;

  // u64 forms. Reachable nodes has only this form: in general it is bfs without a depth limit.
  U64Answer<std::vector<std::uint64_t>> bfs_u64(std::uint64_t start,
                                                std::optional<std::uint64_t> max_depth) const;
  U64Answer<std::vector<std::uint64_t>> dfs_u64(std::uint64_t start,
                                                std::optional<std::uint64_t> max_depth) const;
  U64Answer<std::vector<std::uint64_t>> reachable_nodes_u64(std::uint64_t start) const;
  U64Answer<std::optional<std::vector<std::uint64_t>>> shortest_path_u64(std::uint64_t source,
                                                                         std::uint64_t target) const;
  // Declines on a string-id graph, unless the graph has no nodes.
  U64Answer<Components<std::uint64_t>> weakly_connected_components_u64() const;

 private:
  Result<std::uint32_t> resolve(GraphId id) const;
  std::optional<std::uint32_t> resolve_u64(std::uint64_t id) const;
  std::vector<GraphId> materialize_nodes(std::span<const std::uint32_t> rows) const;
  std::vector<std::uint64_t> materialize_nodes_u64(std::span<const std::uint32_t> rows) const;

  Repo repo_;
};

}  // namespace qv
