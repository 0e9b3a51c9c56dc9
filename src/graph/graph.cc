/*
 * Answers the graph queries by resolving external ids to dense rows, running the row-level walks,
 * searches and component routines over the repository's outgoing and incoming adjacencies, then
 * mapping the result rows back to external ids. General forms resolve through resolve(), where an
 * unknown id is an error. The u64 forms resolve through resolve_u64(), where a string-id graph or
 * an unknown id gives nothing and the caller returns Declined. Both materializers choose the
 * row-to-id mapping from the repository's identity variant.
 */
#include "graph/graph.h"

#include <type_traits>

#include "graph/components.h"
#include "graph/walks.h"

namespace qv {

Result<std::uint32_t> Graph::resolve(GraphId id) const {
  if (auto row = repo_.internal_node(id)) return *row;
  return Error("node id " + id.display() + " is not present in the graph");
}

std::optional<std::uint32_t> Graph::resolve_u64(std::uint64_t id) const {
  // Checking the kind first keeps a string-id graph from being probed with a u64 id; it gives
  // nothing instead.
  if (repo_.id_kind() != IdKind::U64) return std::nullopt;
  return repo_.internal_node(GraphId::u64(id));
}

// Every row handed in was produced by a walk over this graph, so it has an external id.
std::vector<GraphId> Graph::materialize_nodes(std::span<const std::uint32_t> rows) const {
  std::vector<GraphId> out;
  out.reserve(rows.size());
  std::visit(
      [&](const auto& ident) {
        using T = std::decay_t<decltype(ident)>;
        // Under the dense identity the row is the external id itself, so row 5 becomes
        // GraphId::u64(5) with no table read.
        if constexpr (std::is_same_v<T, DenseIdentity>) {
          for (std::uint32_t row : rows) out.push_back(GraphId::u64(row));
        } else if constexpr (std::is_same_v<T, U64Identity>) {
          for (std::uint32_t row : rows) out.push_back(GraphId::u64(ident.node_ids[row]));
        } else {
          // These ids view text owned by the repository, so they stay valid only while it does.
          for (std::uint32_t row : rows) out.push_back(GraphId::str(ident.node_ids[row]));
        }
      },
      repo_.identity());
  return out;
}

// Only called on graphs with u64 ids.
std::vector<std::uint64_t> Graph::materialize_nodes_u64(std::span<const std::uint32_t> rows) const {
  if (const auto* ident = std::get_if<U64Identity>(&repo_.identity())) {
    std::vector<std::uint64_t> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = ident->node_ids[rows[i]];
    return out;
  }
  // Reached under the dense identity, where rows are the u64 ids. Callers reach this only after
  // resolve_u64 or the id-kind check has ruled out string ids.
  return std::vector<std::uint64_t>(rows.begin(), rows.end());
}

Result<std::vector<GraphId>> Graph::bfs(GraphId start,
                                        std::optional<std::uint64_t> max_depth) const {
  QV_ASSIGN_OR_RETURN(std::uint32_t row, resolve(start));
  return materialize_nodes(walk_breadth_first(repo_.csr(), row, max_depth));
}

Result<std::vector<GraphId>> Graph::dfs(GraphId start,
                                        std::optional<std::uint64_t> max_depth) const {
  QV_ASSIGN_OR_RETURN(std::uint32_t row, resolve(start));
  return materialize_nodes(walk_depth_first(repo_.csr(), row, max_depth));
}

Result<std::optional<std::vector<GraphId>>> Graph::shortest_path(GraphId source,
                                                                 GraphId target) const {
  QV_ASSIGN_OR_RETURN(std::uint32_t from, resolve(source));
  QV_ASSIGN_OR_RETURN(std::uint32_t to, resolve(target));
  auto rows = shortest_path_rows(repo_.csr(), repo_.incoming(), from, to);
  // An unreachable target is an empty optional, not an error.
  if (!rows) return std::optional<std::vector<GraphId>>();
  return std::optional<std::vector<GraphId>>(materialize_nodes(*rows));
}

Components<GraphId> Graph::weakly_connected_components() const {
  ComponentRows components = weakly_connected_rows(repo_.csr(), repo_.incoming());
  // Starts carry over unchanged because each row maps to exactly one id in place, so component k
  // is still ids[starts[k] .. starts[k+1]].
  return {materialize_nodes(components.rows), std::move(components.starts)};
}

U64Answer<std::vector<std::uint64_t>> Graph::bfs_u64(std::uint64_t start,
                                                     std::optional<std::uint64_t> max_depth) const {
  auto row = resolve_u64(start);
  if (!row) return Declined{};
  return materialize_nodes_u64(walk_breadth_first(repo_.csr(), *row, max_depth));
}

U64Answer<std::vector<std::uint64_t>> Graph::dfs_u64(std::uint64_t start,
                                                     std::optional<std::uint64_t> max_depth) const {
  auto row = resolve_u64(start);
  if (!row) return Declined{};
  return materialize_nodes_u64(walk_depth_first(repo_.csr(), *row, max_depth));
}

U64Answer<std::vector<std::uint64_t>> Graph::reachable_nodes_u64(std::uint64_t start) const {
  // Declines in the same cases as bfs_u64.
  return bfs_u64(start, std::nullopt);
}

U64Answer<std::optional<std::vector<std::uint64_t>>> Graph::shortest_path_u64(
    std::uint64_t source, std::uint64_t target) const {
  auto from = resolve_u64(source);
  auto to = resolve_u64(target);
  // One unresolved endpoint declines the whole query.
  if (!from || !to) return Declined{};
  auto rows = shortest_path_rows(repo_.csr(), repo_.incoming(), *from, *to);
  if (!rows) return std::optional<std::vector<std::uint64_t>>();
  return std::optional<std::vector<std::uint64_t>>(materialize_nodes_u64(*rows));
}

U64Answer<Components<std::uint64_t>> Graph::weakly_connected_components_u64() const {
  // An empty graph answers before the kind check, so even a string-id graph with no nodes gets a
  // result. The default starts {0} gives size() 0.
  if (repo_.node_count() == 0) return Components<std::uint64_t>{};
  if (repo_.id_kind() != IdKind::U64) return Declined{};
  ComponentRows components = weakly_connected_rows(repo_.csr(), repo_.incoming());
  return Components<std::uint64_t>{materialize_nodes_u64(components.rows),
                                   std::move(components.starts)};
}

}  // namespace qv
