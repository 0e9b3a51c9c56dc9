#include "graph/graph.h"

#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <numeric>
#include <random>

#include "graph/components.h"
#include "graph/walks.h"
#include "traversal/typed/parquet_graph.h"
#include "test_tables.h"

namespace qv {
namespace {

using namespace qv::testing;
using Rows = std::vector<std::uint32_t>;
using Strs = std::vector<std::string>;
using U64s = std::vector<std::uint64_t>;

Graph str_graph(const Strs& nodes, const std::vector<std::pair<std::string, std::string>>& edges) {
  std::vector<std::optional<std::string>> ids(nodes.begin(), nodes.end()), eid, src, dest;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    eid.push_back("e" + std::to_string(k));
    src.push_back(edges[k].first);
    dest.push_back(edges[k].second);
  }
  return Graph(expect_ok(Repo::from_tables(
      batch({{"id", str_array(ids)}}),
      batch({{"id", str_array(eid)}, {"src", str_array(src)}, {"dest", str_array(dest)}}))));
}

Strs strs(const std::vector<GraphId>& ids) {
  Strs out;
  for (auto id : ids) out.emplace_back(id.as_str());
  return out;
}

template <class T>
T answered(U64Answer<T> answer) {
  EXPECT_TRUE(std::holds_alternative<T>(answer));
  return std::holds_alternative<T>(answer) ? std::get<T>(std::move(answer)) : T{};
}

// Edges 0: a->b, 1: a->c, 2: b->d, 3: c->d.
Graph diamond() { return str_graph({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}); }

TEST(Graph, DiamondOrders) {
  Graph g = diamond();
  auto a = GraphId::str("a");
  EXPECT_EQ(strs(expect_ok(g.bfs(a, std::nullopt))), (Strs{"a", "b", "c", "d"}));
  EXPECT_EQ(strs(expect_ok(g.dfs(a, std::nullopt))), (Strs{"a", "b", "d", "c"}));
  EXPECT_EQ(strs(expect_ok(g.bfs(a, 0))), (Strs{"a"}));
  EXPECT_EQ(strs(expect_ok(g.bfs(a, 1))), (Strs{"a", "b", "c"}));
  EXPECT_EQ(strs(expect_ok(g.dfs(a, 1))), (Strs{"a", "b", "c"}));
  EXPECT_EQ(strs(*expect_ok(g.shortest_path(a, GraphId::str("d")))), (Strs{"a", "b", "d"}));
  EXPECT_EQ(strs(*expect_ok(g.shortest_path(a, a))), (Strs{"a"}));
  EXPECT_FALSE(expect_ok(g.shortest_path(GraphId::str("d"), a)).has_value());

  // Depth-limited DFS expands a node only at the depth it is first reached: c is reached at
  // depth 1 directly, after b, which is not expanded.
  Graph chain = str_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}});
  EXPECT_EQ(strs(expect_ok(chain.dfs(GraphId::str("a"), 1))), (Strs{"a", "b", "c"}));
  EXPECT_EQ(strs(expect_ok(chain.dfs(GraphId::str("a"), std::nullopt))), (Strs{"a", "b", "c"}));
}

TEST(Graph, UnknownIdsAndU64Declines) {
  Graph g = diamond();
  const std::string missing = "node id \"zz\\\"\" is not present in the graph";
  EXPECT_EQ(error_text(g.bfs(GraphId::str("zz\""), std::nullopt)), missing);
  EXPECT_EQ(error_text(g.dfs(GraphId::str("zz\""), 0)), missing);
  EXPECT_EQ(error_text(g.shortest_path(GraphId::str("zz\""), GraphId::u64(1))), missing);
  // The source is resolved first, then the target.
  EXPECT_EQ(error_text(g.shortest_path(GraphId::str("a"), GraphId::u64(1))),
            "node id 1 is not present in the graph");
  // A string-id graph declines every u64 form.
  EXPECT_TRUE(std::holds_alternative<Declined>(g.bfs_u64(0, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<Declined>(g.dfs_u64(0, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<Declined>(g.reachable_nodes_u64(0)));
  EXPECT_TRUE(std::holds_alternative<Declined>(g.shortest_path_u64(0, 0)));
  EXPECT_TRUE(std::holds_alternative<Declined>(g.weakly_connected_components_u64()));

  // u64 graphs: mapped ids, dense ids, and ids that are not nodes.
  Graph mapped(expect_ok(Repo::from_tables(u64_nodes({30, 10, 20}), u64_edges({{0, 10, 20}, {1, 20, 30}}))));
  EXPECT_EQ(answered(mapped.bfs_u64(10, std::nullopt)), (U64s{10, 20, 30}));
  EXPECT_EQ(answered(mapped.reachable_nodes_u64(20)), (U64s{20, 30}));
  EXPECT_EQ(*answered(mapped.shortest_path_u64(10, 30)), (U64s{10, 20, 30}));
  EXPECT_FALSE(answered(mapped.shortest_path_u64(30, 10)).has_value());
  EXPECT_TRUE(std::holds_alternative<Declined>(mapped.bfs_u64(0, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<Declined>(mapped.shortest_path_u64(10, 31)));
  EXPECT_EQ(error_text(mapped.bfs(GraphId::u64(0), std::nullopt)), "node id 0 is not present in the graph");
  EXPECT_EQ(error_text(mapped.bfs(GraphId::str("10"), std::nullopt)),
            "node id \"10\" is not present in the graph");

  Graph dense(expect_ok(Repo::from_tables(u64_nodes({0, 1, 2}), u64_edges({{0, 2, 1}}))));
  EXPECT_EQ(answered(dense.dfs_u64(2, std::nullopt)), (U64s{2, 1}));
  EXPECT_TRUE(std::holds_alternative<Declined>(dense.dfs_u64(3, std::nullopt)));
  auto components = answered(dense.weakly_connected_components_u64());
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(U64s(components[0].begin(), components[0].end()), (U64s{0}));
  EXPECT_EQ(U64s(components[1].begin(), components[1].end()), (U64s{1, 2}));

  // No nodes: an empty answer whatever the id kind.
  Graph empty = str_graph({}, {});
  EXPECT_EQ(answered(empty.weakly_connected_components_u64()).size(), 0u);
  EXPECT_EQ(empty.weakly_connected_components().size(), 0u);
}

TEST(Graph, SelfLoopsAndComponents) {
  // Rows: a b c d e; b->a against the direction, a self-loop on c, d isolated.
  Graph g = str_graph({"a", "b", "c", "d", "e"}, {{"b", "a"}, {"c", "c"}, {"e", "c"}, {"c", "e"}});
  EXPECT_EQ(strs(expect_ok(g.bfs(GraphId::str("c"), std::nullopt))), (Strs{"c", "e"}));
  EXPECT_EQ(strs(expect_ok(g.dfs(GraphId::str("c"), std::nullopt))), (Strs{"c", "e"}));
  auto components = g.weakly_connected_components();
  std::vector<Strs> got;
  for (std::size_t k = 0; k < components.size(); ++k) {
    got.push_back(strs(std::vector<GraphId>(components[k].begin(), components[k].end())));
  }
  EXPECT_EQ(got, (std::vector<Strs>{{"a", "b"}, {"c", "e"}, {"d"}}));
}

// --- the walks against direct transcriptions of their textbook definitions ---

Rows reference_bfs(const Csr& csr, std::uint32_t start, std::optional<std::uint64_t> limit) {
  std::vector<bool> seen(csr.node_count());
  std::deque<std::pair<std::uint32_t, std::uint64_t>> queue{{start, 0}};
  seen[start] = true;
  Rows out;
  while (!queue.empty()) {
    auto [u, depth] = queue.front();
    queue.pop_front();
    out.push_back(u);
    if (limit && depth >= *limit) continue;
    for (auto [edge, t] : csr.out(u)) {
      if (!seen[t]) {
        seen[t] = true;
        queue.emplace_back(t, depth + 1);
      }
    }
  }
  return out;
}

Rows reference_dfs(const Csr& csr, std::uint32_t start, std::optional<std::uint64_t> limit) {
  std::vector<bool> seen(csr.node_count());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> stack{{start, 0}};
  Rows out;
  while (!stack.empty()) {
    auto [u, depth] = stack.back();
    stack.pop_back();
    if (seen[u]) continue;
    seen[u] = true;
    out.push_back(u);
    if (limit && depth >= *limit) continue;
    for (std::uint32_t slot = csr.end(u); slot-- > csr.begin(u);) {
      if (!seen[csr.targets[slot]]) stack.emplace_back(csr.targets[slot], depth + 1);
    }
  }
  return out;
}

std::optional<Rows> reference_shortest_path(const Csr& csr, std::uint32_t s, std::uint32_t t) {
  if (s == t) return Rows{s};
  std::vector<bool> seen(csr.node_count());
  std::vector<std::optional<std::uint32_t>> parent(csr.node_count());
  std::deque<std::uint32_t> queue{s};
  seen[s] = true;
  while (!queue.empty()) {
    auto u = queue.front();
    queue.pop_front();
    for (auto [edge, v] : csr.out(u)) {
      if (seen[v]) continue;
      seen[v] = true;
      parent[v] = u;
      if (v == t) {
        Rows path{t};
        while (path.back() != s) path.push_back(*parent[path.back()]);
        return Rows(path.rbegin(), path.rend());
      }
      queue.push_back(v);
    }
  }
  return std::nullopt;
}

std::vector<Rows> reference_components(const Csr& out, const IncomingCsr& in) {
  std::vector<bool> seen(out.node_count());
  std::vector<Rows> components;
  for (std::uint32_t i = 0; i < out.node_count(); ++i) {
    if (seen[i]) continue;
    Rows component;
    std::deque<std::uint32_t> queue{i};
    seen[i] = true;
    while (!queue.empty()) {
      auto u = queue.front();
      queue.pop_front();
      component.push_back(u);
      Rows next;
      for (auto [edge, v] : out.out(u)) next.push_back(v);
      for (auto v : in.in_sources(u)) next.push_back(v);
      for (auto v : next) {
        if (!seen[v]) {
          seen[v] = true;
          queue.push_back(v);
        }
      }
    }
    components.push_back(component);
  }
  return components;
}

// The components as one list of rows each, as the reference gives them.
std::vector<Rows> component_lists(const ComponentRows& got) {
  std::vector<Rows> lists;
  for (std::size_t k = 0; k + 1 < got.starts.size(); ++k) {
    lists.emplace_back(got.rows.begin() + got.starts[k], got.rows.begin() + got.starts[k + 1]);
  }
  return lists;
}

TEST(Walks, MatchTextbookDefinitionsOnRandomGraphs) {
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t n = 1 + rng() % 30;
    const std::uint32_t m = rng() % (3 * n);  // sparse to dense, self-loops and parallel edges
    Rows src(m), dst(m);
    for (std::uint32_t k = 0; k < m; ++k) {
      src[k] = rng() % n;
      dst[k] = rng() % n;
    }
    Csr csr = *build_csr(n, src, dst);
    IncomingCsr in = build_incoming_csr(n, csr.offsets, csr.targets);
    for (std::uint32_t start = 0; start < n; ++start) {
      for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                                                 std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(2),
                                                 std::optional<std::uint64_t>(5)}) {
        ASSERT_EQ(walk_breadth_first(csr, start, limit), reference_bfs(csr, start, limit)) << round;
        ASSERT_EQ(walk_depth_first(csr, start, limit), reference_dfs(csr, start, limit)) << round;
      }
      const std::uint32_t target = rng() % n;
      ASSERT_EQ(shortest_path_rows(csr, in, start, target), reference_shortest_path(csr, start, target));
    }
    ASSERT_EQ(component_lists(weakly_connected_rows(csr, in)), reference_components(csr, in)) << round;
  }
}

// Large components are searched level by level on the worker pool; the order must stay that of
// the one-thread search. A random graph this size has levels of thousands of nodes, and its many
// repeated neighbours make runs of the queue compete for the same nodes. The second graph links
// its nodes only through incoming lists.
TEST(Components, LargeLevelsKeepTheOneThreadOrder) {
  std::mt19937 rng(11);
  for (std::uint32_t n : {60000u, 30000u}) {
    const std::uint32_t m = n == 60000u ? 4 * n : n;
    Rows src(m), dst(m);
    for (std::uint32_t k = 0; k < m; ++k) {
      src[k] = rng() % n;
      dst[k] = n == 60000u ? rng() % n : rng() % 16;  // then: a few hubs everyone points to
    }
    Csr csr = *build_csr(n, src, dst);
    IncomingCsr in = build_incoming_csr(n, csr.offsets, csr.targets);
    ASSERT_EQ(component_lists(weakly_connected_rows(csr, in)), reference_components(csr, in)) << n;
  }
}

// The search from both ends must pick, among many paths of equal length, the one the search from
// the source alone picks. Layered graphs have many: edges mostly go from one layer to the next,
// in shuffled row order, with a few shortcuts, back edges, parallel edges and self-loops; the
// layer sizes vary so that either end may be the cheaper one to grow.
TEST(Walks, ShortestPathPicksTheOneSidedAnswerAmongEqualPaths) {
  std::mt19937 rng(7);
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t layers = 2 + rng() % 6;
    Rows layer_of;
    std::vector<Rows> layer(layers);
    for (std::uint32_t l = 0; l < layers; ++l) {
      const std::uint32_t width = 1 + rng() % (round % 3 == 0 ? 2 : 5);
      for (std::uint32_t i = 0; i < width; ++i) layer[l].push_back(0);
    }
    // Node ids shuffled across the layers, so that id order says nothing about the layer.
    Rows ids;
    for (std::uint32_t l = 0; l < layers; ++l) {
      for (std::size_t i = 0; i < layer[l].size(); ++i) ids.push_back(static_cast<std::uint32_t>(ids.size()));
    }
    std::shuffle(ids.begin(), ids.end(), rng);
    std::size_t next = 0;
    for (auto& nodes : layer) {
      for (auto& v : nodes) v = ids[next++];
    }
    const auto n = static_cast<std::uint32_t>(ids.size());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    const std::uint32_t density = 30 + rng() % 60;  // percent of the possible layer-to-layer edges
    for (std::uint32_t l = 0; l + 1 < layers; ++l) {
      for (auto u : layer[l]) {
        for (auto v : layer[l + 1]) {
          if (rng() % 100 < density) edges.emplace_back(u, v);
          if (rng() % 20 == 0) edges.emplace_back(u, v);  // parallel
        }
      }
    }
    for (std::uint32_t extra = rng() % (n + 1); extra > 0; --extra) edges.emplace_back(rng() % n, rng() % n);
    std::shuffle(edges.begin(), edges.end(), rng);
    Rows src, dst;
    for (auto [u, v] : edges) {
      src.push_back(u);
      dst.push_back(v);
    }
    Csr csr = *build_csr(n, src, dst);
    IncomingCsr in = build_incoming_csr(n, csr.offsets, csr.targets);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint32_t t = 0; t < n; ++t) {
        auto want = reference_shortest_path(csr, s, t);
        ASSERT_EQ(shortest_path_rows(csr, in, s, t), want) << "round " << round << ": " << s << " -> " << t;
        checked += want && want->size() > 2;
      }
    }
  }
  EXPECT_GT(checked, 10000);  // most pairs have a choice to make
}

// Chains and stars, where one end has nothing or everything to offer.
TEST(Walks, ShortestPathOnChainsStarsAndDeadEnds) {
  const std::uint32_t n = 200;
  Rows src, dst;
  for (std::uint32_t v = 0; v + 1 < n; ++v) {
    src.push_back(v);
    dst.push_back(v + 1);
  }
  Csr chain = *build_csr(n, src, dst);
  IncomingCsr chain_in = build_incoming_csr(n, chain.offsets, chain.targets);
  Rows all(n);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(shortest_path_rows(chain, chain_in, 0, n - 1), all);
  EXPECT_EQ(shortest_path_rows(chain, chain_in, n - 1, 0), std::nullopt);
  EXPECT_EQ(shortest_path_rows(chain, chain_in, 5, 6), (Rows{5, 6}));

  // Hub 0 reaches every leaf, every leaf reaches hub 1; leaf 1 has no way out, and a lone node
  // n - 1 neither reaches nor is reached.
  src.clear();
  dst.clear();
  for (std::uint32_t v = 2; v + 1 < n; ++v) {
    src.push_back(0);
    dst.push_back(v);
  }
  for (std::uint32_t v = n - 2; v >= 2; --v) {
    src.push_back(v);
    dst.push_back(1);
  }
  Csr star = *build_csr(n, src, dst);
  IncomingCsr star_in = build_incoming_csr(n, star.offsets, star.targets);
  EXPECT_EQ(shortest_path_rows(star, star_in, 0, 1), (Rows{0, 2, 1}));  // the hub's first leaf
  EXPECT_EQ(shortest_path_rows(star, star_in, 0, 57), (Rows{0, 57}));
  EXPECT_EQ(shortest_path_rows(star, star_in, 57, 1), (Rows{57, 1}));
  EXPECT_EQ(shortest_path_rows(star, star_in, 1, 0), std::nullopt);
  EXPECT_EQ(shortest_path_rows(star, star_in, 0, n - 1), std::nullopt);
  EXPECT_EQ(shortest_path_rows(star, star_in, n - 1, 1), std::nullopt);
}

// --- loading from Parquet files ---

TEST(Graph, LoadsFromParquetEagerlyAndTopologyOnly) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("quarvel_graph_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::shared_ptr<arrow::RecordBatch>& b) {
    auto table = arrow::Table::FromRecordBatches({b}).ValueOrDie();
    auto out = arrow::io::FileOutputStream::Open((dir / name).string()).ValueOrDie();
    EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 2).ok());
    EXPECT_TRUE(out->Close().ok());
    return dir / name;
  };
  auto nodes = write("n.parquet", batch({{"id", str_array({"a", "b", "c"})}, {"w", i64_array({1, 2, 3})}}));
  auto edges = write("e.parquet", batch({{"src_id", str_array({"a", "b"})},
                                         {"dest", str_array({"b", "c"})},
                                         {"id", str_array({"x", "y"})},
                                         {"cost", i64_array({5, 6})}}));
  Graph eager = expect_ok(graph_from_parquet({nodes, edges}));
  EXPECT_EQ(strs(expect_ok(eager.bfs(GraphId::str("a"), std::nullopt))), (Strs{"a", "b", "c"}));
  EXPECT_EQ(eager.repo().node_payloads()->schema()->field_names(), (Strs{"w"}));
  EXPECT_EQ(eager.repo().edge_payloads()->schema()->field_names(), (Strs{"cost"}));

  Graph lazy = expect_ok(graph_from_parquet_topology({nodes, edges}));
  EXPECT_EQ(strs(expect_ok(lazy.dfs(GraphId::str("a"), std::nullopt))), (Strs{"a", "b", "c"}));
  EXPECT_EQ(lazy.repo().edge_payloads()->num_columns(), 0);
  EXPECT_EQ(lazy.repo().edge_payloads()->num_rows(), 2);

  // Files reach the table checks unchanged.
  auto bad_edges = write("bad.parquet", batch({{"src", str_array({"a"})}, {"dest", str_array({"q"})},
                                               {"id", str_array({"x"})}}));
  EXPECT_EQ(error_text(graph_from_parquet({nodes, bad_edges})), "edge row 0 references missing dest \"q\"");
  EXPECT_EQ(error_text(graph_from_parquet_topology({nodes, bad_edges})),
            "edge row 0 references missing dest \"q\"");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv
