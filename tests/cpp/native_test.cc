// Graph stores, the native adapter, typed runs and the typed payload cache.
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph.h"
#include "test_tables.h"
#include "traversal/native/eager_graph_store.h"
#include "traversal/native/native_adapter.h"
#include "traversal/typed/parquet_graph_store.h"
#include "traversal/typed/parquet_graph.h"
#include "traversal/typed/typed_payload_cache.h"
#include "traversal/typed/typed_run.h"
#include "typed_test_kernel.h"

namespace qv {
namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

using EdgeOnlyKernel = SumKernel<EmptyRecord>;
using ColorKernel = SumKernel<ColorNode>;

std::shared_ptr<arrow::Array> f64_array(const std::vector<double>& v) {
  arrow::DoubleBuilder b;
  EXPECT_TRUE(b.AppendValues(v).ok());
  return b.Finish().ValueOrDie();
}

// Paths compared field by field, states by their debug form.
std::string describe(const NamedState& state) {
  std::string out;
  for (const auto& [name, value] : state) out += name + "=" + value.debug() + " ";
  return out;
}
std::string describe(const OwnedGraphPath& path) {
  std::string out;
  for (const auto& node : path.nodes) out += node.display() + " ";
  out += "|";
  for (const auto& edge : path.edges) out += " " + edge.display();
  out += " | " + describe(path.state);
  if (path.intermediate_states) {
    for (const auto& step : *path.intermediate_states) out += "; " + describe(step);
  }
  return out;
}
std::vector<std::string> describe(const OwnedSearchResult& result) {
  std::vector<std::string> out;
  for (const auto& path : result.paths) out.push_back(describe(path));
  return out;
}

std::string status_text(const Status& status) {
  EXPECT_FALSE(status.ok());
  return status.ok() ? std::string("<ok>") : status.error().display();
}

// The six payload counters alone.
SearchStats payload_part(const SearchStats& stats) {
  SearchStats out;
  out.materialized_node_payloads = stats.materialized_node_payloads;
  out.materialized_edge_payloads = stats.materialized_edge_payloads;
  out.lazy_payload_read_calls = stats.lazy_payload_read_calls;
  out.lazy_payload_requested_rows = stats.lazy_payload_requested_rows;
  out.lazy_payload_selected_rows = stats.lazy_payload_selected_rows;
  out.lazy_payload_row_groups = stats.lazy_payload_row_groups;
  return out;
}

// The counters the engine itself keeps.
SearchStats engine_part(SearchStats stats) {
  stats.materialized_node_payloads = stats.materialized_edge_payloads = 0;
  stats.lazy_payload_read_calls = stats.lazy_payload_requested_rows = 0;
  stats.lazy_payload_selected_rows = stats.lazy_payload_row_groups = 0;
  return stats;
}

class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarvel_native_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::shared_ptr<arrow::RecordBatch>& batch,
                 std::int64_t row_group_rows) {
    fs::path path = dir_ / name;
    auto table = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
    auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
    auto status =
        parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, row_group_rows);
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_TRUE(out->Close().ok());
    return path;
  }

  ParquetPaths write_graph(const std::shared_ptr<arrow::RecordBatch>& nodes,
                           const std::shared_ptr<arrow::RecordBatch>& edges,
                           std::int64_t row_group_rows) {
    return ParquetPaths{write("nodes.parquet", nodes, row_group_rows),
                        write("edges.parquet", edges, row_group_rows)};
  }

  fs::path dir_;
};

// --- a random graph written with small row groups ---

struct RandomGraph {
  std::shared_ptr<arrow::RecordBatch> nodes;  // id, color
  // id, src, dest, weight (u64, some null), weight_b (u64), weight_f (the weights as floats)
  std::shared_ptr<arrow::RecordBatch> edges;
};

// With `by_source`, the edge rows are ordered by source (stably), so that every edge's id is its
// adjacency slot: eager typed searches then take edge ids from the slots, which the lazy store
// never does.
RandomGraph random_graph(std::uint32_t n, std::uint32_t m, bool string_ids, std::uint32_t seed,
                         bool by_source = false) {
  std::mt19937 rng(seed);
  auto node_id = [&](std::uint32_t i) { return string_ids ? "n" + std::to_string(i) : std::string(); };
  std::vector<std::optional<std::uint64_t>> ids, colors, edge_ids, src, dest, weights, weights_b;
  std::vector<std::optional<std::string>> sids, sedge_ids, ssrc, sdest;
  std::vector<double> weights_f;
  for (std::uint32_t i = 0; i < n; ++i) {
    ids.push_back(1000 + 3 * i);
    sids.push_back(node_id(i));
    colors.push_back(rng() % 5);
  }
  struct Row {
    std::uint32_t s, d;
    std::uint64_t w;
    bool null;
  };
  std::vector<Row> rows;
  for (std::uint32_t k = 0; k < m; ++k) {
    const std::uint32_t s = rng() % n, d = rng() % n;
    const std::uint64_t w = rng() % 8;
    rows.push_back({s, d, w, rng() % 13 == 0});
  }
  if (by_source) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.s < b.s; });
  }
  for (std::uint32_t k = 0; k < m; ++k) {
    const auto [s, d, w, null] = rows[k];
    edge_ids.push_back(50000 + k);
    sedge_ids.push_back("e" + std::to_string(k));
    src.push_back(1000 + 3 * s);
    dest.push_back(1000 + 3 * d);
    ssrc.push_back(node_id(s));
    sdest.push_back(node_id(d));
    weights.push_back(null ? std::nullopt : std::optional<std::uint64_t>(w));
    weights_b.push_back(w * 7 % 5);
    weights_f.push_back(static_cast<double>(w));
  }
  RandomGraph g;
  if (string_ids) {
    g.nodes = batch({{"id", str_array(sids)}, {"color", u64_array(colors)}});
    g.edges = batch({{"id", str_array(sedge_ids)}, {"src", str_array(ssrc)},
                     {"dest", str_array(sdest)}, {"weight", u64_array(weights)},
                     {"weight_b", u64_array(weights_b)}, {"weight_f", f64_array(weights_f)}});
  } else {
    g.nodes = batch({{"id", u64_array(ids)}, {"color", u64_array(colors)}});
    g.edges = batch({{"id", u64_array(edge_ids)}, {"src", u64_array(src)},
                     {"dest", u64_array(dest)}, {"weight", u64_array(weights)},
                     {"weight_b", u64_array(weights_b)}, {"weight_f", f64_array(weights_f)}});
  }
  return g;
}

std::vector<OwnedGraphId> start_ids(const Graph& graph, std::vector<std::uint32_t> rows) {
  std::vector<OwnedGraphId> out;
  for (std::uint32_t row : rows) out.push_back(graph.repo().external_node(row)->to_owned());
  return out;
}

template <class K>
void expect_all_runs_agree(const ParquetPaths& paths, const K& kernel, Strategy strategy) {
  const Graph eager = expect_ok(graph_from_parquet(paths));
  const Graph lazy = expect_ok(graph_from_parquet_topology(paths));
  RunOptions options;
  options.start_nodes = start_ids(eager, {1, 2, 3, 7, 1});
  options.max_depth = 4;
  options.strategy = strategy;
  options.intermediate_states = true;

  const OwnedSearchResult plain = expect_ok(run_typed_eager(eager, kernel, options));
  TypedPayloadCache cache;
  const OwnedSearchResult cached = expect_ok(run_typed_eager_cached(eager, cache, kernel, options));
  const OwnedSearchResult from_files =
      expect_ok(run_typed_parquet_lazy(lazy, paths, kernel, options));

  ASSERT_GT(plain.paths.size(), 3u) << "the fixture should find paths";
  EXPECT_EQ(describe(cached), describe(plain));
  EXPECT_EQ(describe(from_files), describe(plain));
  EXPECT_EQ(engine_part(from_files.stats), plain.stats);
  EXPECT_EQ(cached.stats, plain.stats);  // eager runs report no payload counters

  // The rows that caused reads are among the records the run used (node rows only when the
  // kernel has node fields); each read decodes whole row groups, each at most once.
  const SearchStats& s = from_files.stats;
  const bool node_fields = !kernel.node_fields().empty();
  EXPECT_LE(s.lazy_payload_requested_rows,
            s.materialized_edge_payloads + (node_fields ? s.materialized_node_payloads : 0));
  EXPECT_GE(s.lazy_payload_selected_rows, s.lazy_payload_requested_rows);
  EXPECT_LE(s.lazy_payload_row_groups, (lazy.repo().edge_count() + 6) / 7 +
                                           (node_fields ? (lazy.repo().node_count() + 6) / 7 : 0));
  // Only the outgoing edges of expanded nodes are asked for.
  EXPECT_GT(s.materialized_edge_payloads, 0u);
  EXPECT_LE(s.materialized_edge_payloads, s.evaluated_edges + s.skipped_revisits);
  EXPECT_LT(s.materialized_edge_payloads, lazy.repo().edge_count());

  // A second run on the graph finds every row group in the graph's cache and reads nothing.
  const OwnedSearchResult again = expect_ok(run_typed_parquet_lazy(lazy, paths, kernel, options));
  EXPECT_EQ(describe(again), describe(plain));
  EXPECT_EQ(again.stats.lazy_payload_read_calls, 0u);
  EXPECT_EQ(again.stats.materialized_edge_payloads, s.materialized_edge_payloads);

  // With a budget below one row group every group is let go as soon as the next is needed: the
  // answers stay the same, groups are read again.
  lazy.repo().derived_cache().clear();
  lazy.repo().derived_cache().set_budget(1);
  const OwnedSearchResult starved = expect_ok(run_typed_parquet_lazy(lazy, paths, kernel, options));
  EXPECT_EQ(describe(starved), describe(plain));
  EXPECT_EQ(engine_part(starved.stats), plain.stats);
  EXPECT_GE(starved.stats.lazy_payload_row_groups, s.lazy_payload_row_groups);
}

TEST_F(NativeTest, EagerCachedAndLazyRunsFindTheSamePaths) {
  for (const auto& [string_ids, by_source] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
        std::pair{true, true}}) {
    const RandomGraph g = random_graph(60, 240, string_ids, 7, by_source);
    const ParquetPaths paths = write_graph(g.nodes, g.edges, 7);
    ASSERT_EQ(expect_ok(graph_from_parquet(paths)).repo().edges_in_slot_order(), by_source);
    for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
      SCOPED_TRACE(std::string(string_ids ? "str" : "u64") + (by_source ? " by source" : "") +
                   (strategy == Strategy::Dfs ? " dfs" : " bfs"));
      expect_all_runs_agree(paths, EdgeOnlyKernel{}, strategy);
      expect_all_runs_agree(paths, ColorKernel{}, strategy);
    }
  }
}

// --- a small graph laid out over row groups of 4 rows ---
//
//   edge rows 0-3:   0->1  0->2  1->3  1->4
//   edge rows 4-7:   2->5  2->6  3->7  4->8
//   edge rows 8-11:  5->9  6->9  7->9  8->9
//   edge rows 12-13: 9->0  9->5
// Node i has id 100 + i and colour i, edge row k id 200 + k and weight k; the kernel below ends
// paths at nodes 0 and 9 and rejects nothing.

std::shared_ptr<arrow::RecordBatch> grid_nodes() {
  std::vector<std::optional<std::uint64_t>> ids, colors;
  for (std::uint64_t i = 0; i < 10; ++i) {
    ids.push_back(100 + i);
    colors.push_back(i);
  }
  return batch({{"id", u64_array(ids)}, {"color", u64_array(colors)}});
}

std::shared_ptr<arrow::RecordBatch> grid_edges() {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs = {
      {0, 1}, {0, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}, {3, 7},
      {4, 8}, {5, 9}, {6, 9}, {7, 9}, {8, 9}, {9, 0}, {9, 5}};
  std::vector<std::optional<std::uint64_t>> ids, src, dest, weights;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    ids.push_back(200 + k);
    src.push_back(100 + pairs[k].first);
    dest.push_back(100 + pairs[k].second);
    weights.push_back(k);
  }
  return batch({{"id", u64_array(ids)}, {"src", u64_array(src)}, {"dest", u64_array(dest)},
                {"weight", u64_array(weights)}});
}

template <class K>
K grid_kernel() {
  K kernel;
  kernel.budget = 1000;
  kernel.stop_every = 9;
  kernel.blocked_color = 99;
  return kernel;
}

TEST_F(NativeTest, LazyRunReadsOnlyTheRowGroupsItNeeds) {
  const ParquetPaths paths = write_graph(grid_nodes(), grid_edges(), 4);
  const Graph graph = expect_ok(graph_from_parquet_topology(paths));
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t max_depth;
    bool node_fields;
    std::size_t paths;
    // read calls, requested rows, selected rows, row groups, materialised nodes and edges
    SearchStats expected;
  };
  auto counters = [](std::uint64_t calls, std::uint64_t requested, std::uint64_t selected,
                     std::uint64_t groups, std::uint64_t nodes, std::uint64_t edges) {
    SearchStats s;
    s.lazy_payload_read_calls = calls;
    s.lazy_payload_requested_rows = requested;
    s.lazy_payload_selected_rows = selected;
    s.lazy_payload_row_groups = groups;
    s.materialized_node_payloads = nodes;
    s.materialized_edge_payloads = edges;
    return s;
  };
  const std::vector<Case> cases = {
      // 5->9: edge row 8 only (the third group); nodes 5 and 9 become empty records unread.
      {"one edge of one group", 105, 1, false, 1, counters(1, 1, 4, 1, 2, 1)},
      // 2 expands to rows 4,5 (group 1), then 5 to row 8 (group 2); 6's row 9 is in group 2
      // too, which is decoded already.
      {"one read per group", 102, 2, false, 2, counters(2, 3, 8, 2, 4, 4)},
      // With node records the node file is read beside: nodes 2 (group 0), 5 and 6 (group 1)
      // for the start, then 9 (group 2, two rows) when 5 is expanded; when 6 is expanded its
      // node and its target are there already.
      {"node records join the same reads", 102, 2, true, 2, counters(4, 7, 18, 5, 4, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph.repo().derived_cache().clear();  // each case reads as the first search of the graph
    RunOptions options;
    options.start_nodes = {OwnedGraphId::u64(c.start)};
    options.max_depth = c.max_depth;
    const OwnedSearchResult result =
        c.node_fields ? expect_ok(run_typed_parquet_lazy(graph, paths, grid_kernel<ColorKernel>(), options))
                      : expect_ok(run_typed_parquet_lazy(graph, paths, grid_kernel<EdgeOnlyKernel>(), options));
    EXPECT_EQ(result.paths.size(), c.paths);
    EXPECT_EQ(payload_part(result.stats), c.expected);
  }
}

TEST_F(NativeTest, LazyStoreReadsEachRecordOnce) {
  const ParquetPaths paths = write_graph(grid_nodes(), grid_edges(), 4);
  const Graph graph = expect_ok(graph_from_parquet_topology(paths));
  auto store = expect_ok(ParquetGraphStore<EmptyRecord, WeightEdge>::from_owner(
      OwnerHandle<Graph>::borrowed(graph), paths, {}, {PayloadField("weight")}));

  EXPECT_EQ(expect_ok(store.edge(9))->weight, 9u);
  EXPECT_EQ(expect_ok(store.edge(9))->weight, 9u);
  EXPECT_EQ(store.edge_file().counters().read_calls, 1u);

  // Node 2's edges are rows 4 and 5; asking again, or for one of them, reads nothing more.
  const std::uint32_t two = 2;
  ASSERT_TRUE(store.prefetch_outgoing(std::span(&two, 1)).ok());
  ASSERT_TRUE(store.prefetch_outgoing(std::span(&two, 1)).ok());
  EXPECT_EQ(expect_ok(store.edge(5))->weight, 5u);
  // Node 9 has rows 12 and 13 (the last group); row 13 was never read before.
  const std::vector<std::uint32_t> nine_and_two = {9, 2};
  ASSERT_TRUE(store.prefetch_outgoing(nine_and_two).ok());
  const PayloadReadCounters edges = store.edge_file().counters();
  EXPECT_EQ(edges.read_calls, 3u);
  EXPECT_EQ(edges.requested_rows, 5u);  // 9, then 4 and 5, then 12 and 13
  EXPECT_EQ(edges.row_groups, 3u);

  // Node records without fields are empty records, counted but never read from the node file.
  EXPECT_TRUE(store.node(3).ok());
  EXPECT_TRUE(store.node(3).ok());
  const PayloadReadCounters nodes = store.node_file().counters();
  EXPECT_EQ(nodes.read_calls + nodes.requested_rows + nodes.selected_rows + nodes.row_groups, 0u);

  // A moved store keeps its records and counters.
  auto moved = std::move(store);
  EXPECT_EQ(expect_ok(moved.edge(13))->weight, 13u);
  SearchStats stats;
  moved.add_payload_stats(stats);
  EXPECT_EQ(stats.materialized_node_payloads, 1u);
  EXPECT_EQ(stats.materialized_edge_payloads, 5u);
  EXPECT_EQ(stats.lazy_payload_read_calls, 3u);
  EXPECT_EQ(stats.lazy_payload_selected_rows, 4u + 4u + 2u);
}

TEST_F(NativeTest, PrefetchOfANodeWithoutEdgesReadsNothing) {
  // Node 10 has no outgoing edges.
  std::vector<std::optional<std::uint64_t>> ids, colors;
  for (std::uint64_t i = 0; i <= 10; ++i) {
    ids.push_back(100 + i);
    colors.push_back(i);
  }
  const ParquetPaths paths = write_graph(batch({{"id", u64_array(ids)}, {"color", u64_array(colors)}}),
                                         grid_edges(), 4);
  const Graph graph = expect_ok(graph_from_parquet_topology(paths));
  auto store = expect_ok(ParquetGraphStore<EmptyRecord, WeightEdge>::from_owner(
      OwnerHandle<Graph>::borrowed(graph), paths, {}, {PayloadField("weight")}));
  const std::uint32_t ten = 10;
  ASSERT_TRUE(store.prefetch_outgoing(std::span(&ten, 1)).ok());
  SearchStats stats;
  store.add_payload_stats(stats);
  EXPECT_EQ(stats, SearchStats{});
}

TEST_F(NativeTest, LazyStoreCellsAreFilledOnceUnderConcurrentUse) {
  const RandomGraph g = random_graph(60, 240, false, 11);
  const ParquetPaths paths = write_graph(g.nodes, g.edges, 7);
  const Graph graph = expect_ok(graph_from_parquet_topology(paths));
  const std::vector<WeightEdge> expected = expect_ok(decode_all<WeightEdge>(*g.edges));
  auto store = expect_ok(ParquetGraphStore<ColorNode, WeightEdge>::from_owner(
      OwnerHandle<Graph>::borrowed(graph), paths, {PayloadField("color")},
      {PayloadField("weight")}));

  // Four threads walk the nodes from different ends and read every edge record.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 60; ++i) {
        const std::uint32_t node = t % 2 == 0 ? i : 59 - i;
        if (!store.prefetch_outgoing(std::span(&node, 1)).ok()) ++wrong;
      }
      for (std::uint32_t j = 0; j < 240; ++j) {
        auto edge = store.edge(t % 2 == 0 ? j : 239 - j);
        if (!edge.ok() || (*edge)->weight != expected[t % 2 == 0 ? j : 239 - j].weight) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  SearchStats stats;
  store.add_payload_stats(stats);
  EXPECT_EQ(stats.materialized_edge_payloads, 240u);
  EXPECT_EQ(stats.materialized_node_payloads, 60u);
}

TEST_F(NativeTest, StoresRefuseRowsOutOfRange) {
  const ParquetPaths paths = write_graph(grid_nodes(), grid_edges(), 4);
  const Graph graph = expect_ok(graph_from_parquet(paths));
  const std::vector<EmptyRecord> node_records(10);
  const std::vector<WeightEdge> edge_records(14);
  auto eager = expect_ok(EagerGraphStore<EmptyRecord, WeightEdge>::create(
      OwnerHandle<Graph>::borrowed(graph), OwnerHandle<std::vector<EmptyRecord>>::borrowed(node_records),
      OwnerHandle<std::vector<WeightEdge>>::borrowed(edge_records)));
  auto lazy = expect_ok(ParquetGraphStore<ColorNode, WeightEdge>::from_owner(
      OwnerHandle<Graph>::borrowed(graph), paths, {PayloadField("color")}, {PayloadField("weight")}));

  auto check = [](const auto& store) {
    // The last node's list is its two edges in edge row order.
    auto last = expect_ok(store.outgoing(9));
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].edge, 12u);
    EXPECT_EQ(last[0].target, 0u);
    EXPECT_EQ(last[1].edge, 13u);
    EXPECT_EQ(last[1].target, 5u);
    EXPECT_EQ(error_text(store.outgoing(10)), "node row 10 is out of range");
    EXPECT_EQ(error_text(store.node(10)), "node row 10 is out of range");
    EXPECT_EQ(error_text(store.edge(14)), "edge row 14 is out of range");
    EXPECT_EQ(store.dense_node_count(), 10u);
    EXPECT_EQ(*store.resolve_node(GraphId::u64(104)), 4u);
    EXPECT_FALSE(store.resolve_node(GraphId::u64(4)).has_value());
    EXPECT_EQ(expect_ok(store.external_edge(13))->as_u64(), 213u);
  };
  check(eager);
  check(lazy);
  // The eager store has nothing to fetch; the lazy one checks the node like `outgoing`.
  const std::uint32_t past = 10;
  EXPECT_TRUE(eager.prefetch_outgoing(std::span(&past, 1)).ok());
  EXPECT_EQ(status_text(lazy.prefetch_outgoing(std::span(&past, 1))), "node row 10 is out of range");
}

TEST_F(NativeTest, EagerStoreChecksRecordCounts) {
  const Graph graph(expect_ok(Repo::from_tables(grid_nodes(), grid_edges())));
  struct Case {
    std::size_t nodes, edges;
    const char* message;
  };
  const std::vector<Case> cases = {
      {10, 15, "native edge payload length 15 does not match graph edge count 14"},
      {9, 15, "native node payload length 9 does not match graph node count 10"},
      {11, 14, "native node payload length 11 does not match graph node count 10"},
  };
  for (const Case& c : cases) {
    const std::vector<EmptyRecord> nodes(c.nodes);
    const std::vector<WeightEdge> edges(c.edges);
    auto store = EagerGraphStore<EmptyRecord, WeightEdge>::create(
        OwnerHandle<Graph>::borrowed(graph), OwnerHandle<std::vector<EmptyRecord>>::borrowed(nodes),
        OwnerHandle<std::vector<WeightEdge>>::borrowed(edges));
    EXPECT_EQ(error_text(store), c.message);
  }
}

TEST_F(NativeTest, ShortPathsCarryOwnedIdsAndStates) {
  const Graph graph(expect_ok(Repo::from_tables(grid_nodes(), grid_edges())));
  RunOptions options;
  options.start_nodes = {OwnedGraphId::u64(105)};
  options.intermediate_states = true;
  const OwnedSearchResult result =
      expect_ok(run_typed_eager(graph, grid_kernel<EdgeOnlyKernel>(), options));
  ASSERT_EQ(result.paths.size(), 1u);
  const OwnedGraphPath& path = result.paths[0];
  EXPECT_EQ(path.nodes, (std::vector<OwnedGraphId>{OwnedGraphId::u64(105), OwnedGraphId::u64(109)}));
  EXPECT_EQ(path.edges, (std::vector<OwnedGraphId>{OwnedGraphId::u64(208)}));
  EXPECT_EQ(describe(path.state), "steps=U64(1) total=U64(8) ");
  ASSERT_TRUE(path.intermediate_states.has_value());
  ASSERT_EQ(path.intermediate_states->size(), 2u);
  EXPECT_EQ(describe((*path.intermediate_states)[0]), "steps=U64(0) total=U64(0) ");
  EXPECT_EQ(describe((*path.intermediate_states)[1]), describe(path.state));
  // Typed runs are serial whatever the options say.
  EXPECT_EQ(result.stats.parallel_edges, 0u);
}

// --- the typed payload cache ---

TEST_F(NativeTest, CacheDecodesOncePerKey) {
  const RandomGraph g = random_graph(30, 90, false, 3);
  const Graph graph(expect_ok(Repo::from_tables(g.nodes, g.edges)));
  RunOptions options;
  options.start_nodes = start_ids(graph, {0, 1, 2});
  options.max_depth = 3;
  TypedPayloadCache cache;

  const std::uint64_t before = edge_decodes.load();
  const OwnedSearchResult first = expect_ok(run_typed_eager_cached(graph, cache, EdgeOnlyKernel{}, options));
  const OwnedSearchResult second = expect_ok(run_typed_eager_cached(graph, cache, EdgeOnlyKernel{}, options));
  EXPECT_EQ(edge_decodes.load() - before, 90u);
  EXPECT_EQ(describe(first), describe(second));
  EXPECT_EQ(cache.size(), 1u);
  // Equal keys share one slot and one set of records.
  auto slot_a = payload_slot(cache, EdgeOnlyKernel{});
  auto slot_b = payload_slot(cache, EdgeOnlyKernel{});
  EXPECT_EQ(slot_a, slot_b);
  ASSERT_NE(slot_a->get(), nullptr);

  // Another source column is another key: a second entry, decoded once more.
  EdgeOnlyKernel other;
  other.weight_col = "weight_b";
  expect_ok(run_typed_eager_cached(graph, cache, other, options));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(edge_decodes.load() - before, 180u);
  // So is another node record type over the same edge fields.
  expect_ok(run_typed_eager_cached(graph, cache, ColorKernel{}, options));
  EXPECT_EQ(cache.size(), 3u);

  // Without the cache every run decodes again.
  const std::uint64_t mid = edge_decodes.load();
  expect_ok(run_typed_eager(graph, EdgeOnlyKernel{}, options));
  expect_ok(run_typed_eager(graph, EdgeOnlyKernel{}, options));
  EXPECT_EQ(edge_decodes.load() - mid, 180u);
}

TEST_F(NativeTest, ReplacedPayloadsAreDecodedAgain) {
  Graph graph(expect_ok(Repo::from_tables(grid_nodes(), grid_edges())));
  RunOptions options;
  options.start_nodes = {OwnedGraphId::u64(105)};
  TypedPayloadCache& cache = graph.repo().derived_cache();
  auto kernel = grid_kernel<EdgeOnlyKernel>();

  // A weight column of floats cannot be decoded: the error comes back and the slot stays empty.
  auto float_edges = batch({{"weight", f64_array(std::vector<double>(14, 1.0))}});
  auto node_payloads = batch({}, 10);
  ASSERT_TRUE(graph.mutable_repo().set_payloads(node_payloads, float_edges).ok());
  EXPECT_EQ(error_text(run_typed_eager_cached(graph, cache, kernel, options)),
            "\"weight\" must be an integer column, got \"Float64\"");
  EXPECT_EQ(payload_slot(cache, kernel)->get(), nullptr);

  // Records decoded from old tables go with them (the graph's set_payloads empties its cache):
  // each run gives the weights of the tables it sees.
  for (std::uint64_t weight : {2, 4}) {
    auto int_edges =
        batch({{"weight", u64_array(std::vector<std::optional<std::uint64_t>>(14, weight))}});
    ASSERT_TRUE(graph.mutable_repo().set_payloads(node_payloads, int_edges).ok());
    EXPECT_EQ(cache.size(), 0u);
    const OwnedSearchResult result = expect_ok(run_typed_eager_cached(graph, cache, kernel, options));
    ASSERT_EQ(result.paths.size(), 1u);
    EXPECT_EQ(describe(result.paths[0].state),
              "steps=U64(1) total=U64(" + std::to_string(weight) + ") ");
  }
}

// --- files changed under a lazy graph ---

TEST_F(NativeTest, LazyRunsRefuseFilesChangedSinceTheGraphWasLoaded) {
  const ParquetPaths paths =
      expect_ok(stamp_parquet_paths(write_graph(grid_nodes(), grid_edges(), 4)));
  const Graph graph = expect_ok(graph_from_parquet_topology(paths));
  RunOptions options;
  options.start_nodes = {OwnedGraphId::u64(102)};
  options.max_depth = 2;
  const auto kernel = grid_kernel<EdgeOnlyKernel>();
  ASSERT_EQ(expect_ok(run_typed_parquet_lazy(graph, paths, kernel, options)).paths.size(), 2u);

  // A store that opened the file while it was the graph's, then finds it truncated in place,
  // refuses to read more from it.
  auto store = expect_ok(ParquetGraphStore<EmptyRecord, WeightEdge>::from_owner(
      OwnerHandle<Graph>::borrowed(graph), paths, {}, {PayloadField("weight")}));
  graph.repo().derived_cache().clear();
  fs::resize_file(paths.edges, fs::file_size(paths.edges) / 2);
  EXPECT_EQ(error_text(store.edge(0)).rfind("failed to read parquet data from " +
                                                paths.edges.string() +
                                                ": file changed since the graph was loaded (size ",
                                            0),
            0u)
      << error_text(store.edge(0));
  // The next run does not open it.
  EXPECT_EQ(error_text(run_typed_parquet_lazy(graph, paths, kernel, options))
                .rfind("failed to open " + paths.edges.string() +
                           ": file changed since the graph was loaded (size ",
                       0),
            0u);
}

// --- decoding and file messages ---

TEST_F(NativeTest, DecodingAndFileMessages) {
  const ParquetPaths paths = write_graph(grid_nodes(), grid_edges(), 4);
  const Graph eager = expect_ok(graph_from_parquet(paths));
  const Graph lazy = expect_ok(graph_from_parquet_topology(paths));
  RunOptions options;
  options.start_nodes = {OwnedGraphId::u64(100)};
  EdgeOnlyKernel missing = grid_kernel<EdgeOnlyKernel>();
  missing.weight_col = "cost";

  EXPECT_EQ(error_text(run_typed_eager(eager, missing, options)).rfind(
                "missing payload column \"cost\": ", 0),
            0u);
  EXPECT_EQ(error_text(run_typed_parquet_lazy(lazy, paths, missing, options))
                .rfind("missing parquet column \"cost\": ", 0),
            0u);
  ParquetPaths no_edges = paths;
  no_edges.edges = dir_ / "absent.parquet";
  EXPECT_EQ(error_text(run_typed_parquet_lazy(lazy, no_edges, grid_kernel<EdgeOnlyKernel>(), options))
                .rfind("failed to open " + no_edges.edges.string(), 0),
            0u);

  // A record type naming a column its batch lacks.
  auto rows = batch({{"other", u64_array({1})}});
  EXPECT_EQ(error_text(decode_all<WeightEdge>(*rows)).rfind("missing payload column \"weight\": ", 0),
            0u);
  EXPECT_EQ(error_text(ArrowRow(*rows, 0).column("weight")),
            error_text(decode_all<WeightEdge>(*rows)));

  // No rows read nothing.
  auto file = expect_ok(ParquetPayloadFile::open(paths.edges));
  std::vector<PayloadField> fields = {PayloadField("weight")};
  EXPECT_TRUE(expect_ok(read_many<WeightEdge>(file, fields, {})).empty());
  EXPECT_EQ(file.counters().read_calls, 0u);
  auto read = expect_ok(read_many<WeightEdge>(file, fields, {3, 12}));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].first, 12u);
  EXPECT_EQ(read[1].second.weight, 12u);
}

}  // namespace
}  // namespace qv
