// What a path search finds and in which order: the depth-first and breadth-first steps through
// whole serial searches.
#include <gtest/gtest.h>

#include "engine_adapter.h"
#include "test_tables.h"
#include "traversal/engine/cursor.h"

namespace qv {
namespace {

using namespace qv::testing;
using Lists = std::vector<std::vector<std::uint64_t>>;

// Wraps the graph and kernel in a TestAdapter and runs the whole search serially, returning all
// paths and statistics or the error.
template <class K>
Result<SearchResult<typename K::State>> run(const Graph& g, const K& kernel, RunOptions options) {
  return search_serial(TestAdapter<K>(g, kernel), std::move(options));
}

// Every other option keeps its default, including one visit per node and no depth or path limit.
RunOptions opts(Strategy strategy, std::vector<OwnedGraphId> starts) {
  RunOptions o;
  o.strategy = strategy;
  o.start_nodes = std::move(starts);
  return o;
}

// Each start node and each accepted edge adds one path entry. Each evaluated edge is either
// accepted or rejected. A serial search counts no parallel edges.
void expect_invariants(const SearchStats& s, std::size_t paths) {
  EXPECT_EQ(s.path_entries, s.start_nodes + s.accepted_edges);
  EXPECT_EQ(s.accepted_edges + s.rejected_edges, s.evaluated_edges);
  EXPECT_EQ(s.stopped_paths, paths);
  EXPECT_EQ(s.parallel_edges, 0u);
}

// 0->1 (e0), 0->3 (e1), 1->3 (e2), 1->2 (e3), 2->3 (e4); paths end on arriving at node 3.
TEST(EngineSearch, ResultOrderDepthFirstAndBreadthFirst) {
  auto g = make_graph(4, {{0, 1}, {0, 3}, {1, 3}, {1, 2}, {2, 3}});
  StopAtNode kernel{3};
  struct Case {
    Strategy strategy;
    Lists nodes;
  };
  // Depth-first follows e0 to node 1 and all its continuations before e1, so {0, 3} comes last;
  // breadth-first yields the paths by length.
  for (const Case& c : {Case{Strategy::Dfs, {{0, 1, 3}, {0, 1, 2, 3}, {0, 3}}},
                        Case{Strategy::Bfs, {{0, 3}, {0, 1, 3}, {0, 1, 2, 3}}}}) {
    RunOptions o = opts(c.strategy, ids({0}));
    o.intermediate_states = true;
    auto r = expect_ok(run(*g, kernel, o));
    EXPECT_EQ(node_lists(r.paths), c.nodes);
    // The path 0-1-2-3 is second depth-first and third breadth-first.
    const auto& longest = c.strategy == Strategy::Dfs ? r.paths[1] : r.paths[2];
    ASSERT_EQ(longest.edges.size(), 3u);
    // Its middle edge is e3 (1->2).
    EXPECT_EQ(longest.edges[1].as_u64(), 3u);
    EXPECT_EQ(longest.state, 3u);
    // With StopAtNode, the recorded states equal the path's nodes, starting with the start node's
    // state.
    EXPECT_EQ(longest.intermediate_states, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    expect_invariants(r.stats, 3);
    EXPECT_EQ(r.stats.start_nodes, 1u);
    // Each of the five edges is evaluated exactly once: e0 and e1 from node 0, e2 and e3 from node
    // 1, and e4 from node 2.
    EXPECT_EQ(r.stats.evaluated_edges, 5u);
    EXPECT_EQ(r.stats.max_depth, 3u);

    o.intermediate_states = false;
    auto plain = expect_ok(run(*g, kernel, o));
    // With the option off, a path has no state list at all rather than an empty one.
    EXPECT_FALSE(plain.paths[0].intermediate_states.has_value());
  }
}

// Self-loop and cycles under max_visits_per_node, answered by visit counters (depth-first) and
// by the parent chain (breadth-first); both must agree.
TEST(EngineSearch, VisitLimitWithSelfLoopsAndCycles) {
  auto loop = make_graph(2, {{0, 0}, {0, 1}});  // e0 self-loop on the start node, e1 0->1
  auto triangle = make_graph(3, {{0, 1}, {1, 2}, {2, 0}});
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    RunOptions o = opts(strategy, ids({0}));

    // Under the default limit of one visit, the self-loop would revisit node 0. It is skipped
    // before the kernel sees it, so only e1 is evaluated.
    auto once = expect_ok(run(*loop, StopEveryEdge{}, o));
    EXPECT_EQ(node_lists(once.paths), (Lists{{0, 1}}));
    EXPECT_EQ(once.stats.skipped_revisits, 1u);
    EXPECT_EQ(once.stats.evaluated_edges, 1u);

    // Two visits allow the loop once. From the first visit e0 and e1 are evaluated, from the
    // second only e1 (its e0 would be a third visit and is skipped), which makes 3. Depth-first
    // takes e0 first, so {0, 0, 1} comes before {0, 1}.
    o.max_visits_per_node = 2;
    auto twice = expect_ok(run(*loop, StopAtNode{1}, o));
    Lists want = strategy == Strategy::Dfs ? Lists{{0, 0, 1}, {0, 1}} : Lists{{0, 1}, {0, 0, 1}};
    EXPECT_EQ(node_lists(twice.paths), want);
    EXPECT_EQ(twice.stats.evaluated_edges, 3u);
    EXPECT_EQ(twice.stats.skipped_revisits, 1u);
    expect_invariants(twice.stats, 2);

    struct Cycle {
      std::uint64_t visits;
      std::uint32_t depth;
      Lists want;
    };
    // Around the triangle, v visits of node 0 allow depth 3v - 1 at most. With v = 1, depth 2
    // reaches 0,1,2, while depth 3 would need a second visit of 0 and yields nothing. With v = 2,
    // the limits are depth 5 and depth 6.
    for (const Cycle& c : {Cycle{1, 2, {{0, 1, 2}}}, Cycle{1, 3, {}},
                           Cycle{2, 5, {{0, 1, 2, 0, 1, 2}}}, Cycle{2, 6, {}},
                           Cycle{3, 8, {{0, 1, 2, 0, 1, 2, 0, 1, 2}}}}) {
      o.max_visits_per_node = c.visits;
      auto r = expect_ok(run(*triangle, StopAtDepth{c.depth}, o));
      EXPECT_EQ(node_lists(r.paths), c.want) << c.visits << " " << c.depth;
      // A skip happens only when the walk is forced back onto node 0 beyond its limit. A found
      // path stops before that happens.
      EXPECT_EQ(r.stats.skipped_revisits, c.want.empty() ? 1u : 0u);
    }
  }
}

TEST(EngineSearch, DepthAndPathLimits) {
  // 0 has ten edges to 1..10 (e0..e9); 1->11->12 continues below.
  std::vector<Edge> edges;
  for (std::uint64_t d = 1; d <= 10; ++d) edges.push_back({0, d});
  edges.push_back({1, 11});
  edges.push_back({11, 12});
  auto g = make_graph(13, edges);
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    RunOptions o = opts(strategy, ids({0}));
    // Every edge stops a path, so the search ends as soon as the third path appears, after
    // evaluating only three edges, in both orders.
    o.max_paths = 3;
    auto three = expect_ok(run(*g, StopEveryEdge{}, o));
    EXPECT_EQ(node_lists(three.paths), (Lists{{0, 1}, {0, 2}, {0, 3}}));
    EXPECT_EQ(three.stats.evaluated_edges, 3u);

    o.max_paths.reset();
    // Nodes at the depth limit are not expanded, so the kernel wanting depth 3 never gets there.
    o.max_depth = 2;
    auto shallow = expect_ok(run(*g, StopAtDepth{3}, o));
    EXPECT_TRUE(shallow.paths.empty());
    EXPECT_EQ(shallow.stats.max_depth, 2u);
    EXPECT_EQ(shallow.stats.evaluated_edges, 11u);  // 0's ten edges and 1->11, never 11->12
    o.max_depth = 3;
    // Raising the limit to 3 lets the single three-edge chain 0-1-11-12 through.
    EXPECT_EQ(node_lists(expect_ok(run(*g, StopAtDepth{3}, o)).paths), (Lists{{0, 1, 11, 12}}));

    // With depth 0, both starts are entered as path entries but no edge is expanded.
    o.max_depth = 0;
    o.start_nodes = ids({0, 1});
    auto none = expect_ok(run(*g, StopEveryEdge{}, o));
    EXPECT_TRUE(none.paths.empty());
    EXPECT_EQ(none.stats.evaluated_edges, 0u);
    EXPECT_EQ(none.stats.start_nodes, 2u);
    EXPECT_EQ(none.stats.path_entries, 2u);
  }
}

// Even start_nodes stays zero when max_paths is 0, so that limit is checked before any start node
// is entered.
TEST(EngineSearch, NothingToSearchGivesZeroStatistics) {
  auto g = make_graph(2, {{0, 1}});
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    RunOptions zero = opts(strategy, ids({0}));
    zero.max_paths = 0;
    RunOptions empty = opts(strategy, {});
    for (const RunOptions& o : {zero, empty}) {
      auto r = expect_ok(run(*g, StopEveryEdge{}, o));
      EXPECT_TRUE(r.paths.empty());
      EXPECT_EQ(r.stats, SearchStats{});
    }
  }
}

TEST(EngineSearch, StopAndContinueEverywhere) {
  // Random graph of 9 nodes and 24 edges with seed 7, plus a self-loop on node 3.
  auto edges = random_edges(9, 24, 7);
  edges.push_back({3, 3});
  auto g = make_graph(9, edges);
  std::vector<OwnedGraphId> starts = ids({3, 0, 3});  // a duplicate start produces its paths twice
  std::size_t expected = 0;
  for (const auto& start : starts) {
    // Counts the non-loop out-edges of each start, counting node 3 twice. Its self-loop is skipped
    // as a revisit under the default limit.
    for (const Edge& e : edges) expected += (e.src == start.as_u64() && e.dest != e.src);
  }
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    auto stop = expect_ok(run(*g, StopEveryEdge{}, opts(strategy, starts)));
    EXPECT_EQ(stop.paths.size(), expected);
    for (const auto& p : stop.paths) EXPECT_EQ(p.nodes.size(), 2u);
    EXPECT_EQ(stop.stats.path_entries, starts.size() + expected);
    expect_invariants(stop.stats, expected);

    // ContinueEveryEdge never stops a path, so nothing is returned. The visit limit of 2 keeps the
    // walk finite.
    RunOptions o = opts(strategy, ids({0, 1, 2, 3, 4, 5, 6, 7, 8}));
    o.max_visits_per_node = 2;
    auto go_on = expect_ok(run(*g, ContinueEveryEdge{}, o));
    EXPECT_TRUE(go_on.paths.empty());
    EXPECT_GT(go_on.stats.accepted_edges, 0u);
    expect_invariants(go_on.stats, 0);
  }
}

TEST(EngineSearch, UnknownStartNodeDepthFirstLateBreadthFirstAtOnce) {
  // The offset gives the nodes ids 100 to 102, so 42 is not a node.
  auto g = make_graph(3, {{0, 1}, {0, 2}}, /*id_offset=*/100);
  TestAdapter<StopEveryEdge> adapter(*g, StopEveryEdge{});
  using CursorT = Cursor<std::uint32_t, TestCache>;

  // Depth-first resolves each start only when it reaches it. Start 100 yields its first path
  // before 42 is ever looked up.
  RunOptions dfs = opts(Strategy::Dfs, ids({100, 42}));
  CursorT c = expect_ok(CursorT::create(dfs));
  auto first = expect_ok(c.next_batch(adapter, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(node_lists(*first), (Lists{{100, 101}}));
  // The failing step had found the second path already; it goes with the error.
  EXPECT_EQ(error_text(c.next_batch(adapter, 5)), "unknown start node 42");
  // After the error the cursor is finished: the next call succeeds with no batch.
  EXPECT_FALSE(expect_ok(c.next_batch(adapter, 5)).has_value());

  RunOptions bfs = opts(Strategy::Bfs, ids({100, 42}));
  CursorT b = expect_ok(CursorT::create(bfs));
  // Breadth-first resolves every start before searching, so it fails on the first batch with all
  // statistics still zero.
  EXPECT_EQ(error_text(b.next_batch(adapter, 5)), "unknown start node 42");
  EXPECT_EQ(b.stats(), SearchStats{});

  // A string id is reported in its quoted debug form.
  auto str_graph_error = run(*g, StopEveryEdge{}, opts(Strategy::Dfs, {OwnedGraphId::str("x")}));
  EXPECT_EQ(error_text(str_graph_error), "unknown start node \"x\"");
}

TEST(EngineSearch, KernelErrorEndsTheSearchUnchanged) {
  // Four parallel edges 0->1. The kernel fails on its third evaluation, edge index 2.
  auto g = make_graph(2, {{0, 1}, {0, 1}, {0, 1}, {0, 1}});
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    FailOnNthEdge kernel(3);
    TestAdapter<FailOnNthEdge> adapter(*g, kernel);
    auto c = expect_ok(Cursor<std::uint32_t, TestCache>::create(opts(strategy, ids({0}))));
    // The first batch holds the paths from e0 and e1. The failing call still counts e2 as
    // evaluated and leaves the cursor closed with an empty arena.
    EXPECT_EQ(expect_ok(c.next_batch(adapter, 2))->size(), 2u);
    EXPECT_EQ(error_text(c.next_batch(adapter, 2)), "kernel failed on edge 2");
    EXPECT_FALSE(expect_ok(c.next_batch(adapter, 2)).has_value());
    EXPECT_EQ(c.stats().evaluated_edges, 3u);
    EXPECT_EQ(c.arena_size(), 0u);  // closed
  }
}

// The adapter hears about nodes just before their edges are expanded: depth-first one node per
// new frame, breadth-first one run of same-depth queued entries; never at the depth limit.
TEST(EngineSearch, PrefetchBeforeExpansion) {
  auto g = make_graph(4, {{0, 1}, {0, 3}, {1, 3}, {1, 2}, {2, 3}});
  using Log = std::vector<std::vector<std::uint32_t>>;
  struct Case {
    Strategy strategy;
    std::optional<std::uint64_t> max_depth;
    Log want;
  };
  // Depth-first runs each duplicated start through 0, 1 and 2; node 3 is never expanded because
  // paths stop there. Breadth-first gets both same-depth entries of each level in one call. At the
  // limit the last level is not reported: only the starts at depth 1, and only nodes 0 and 1 at
  // depth 2.
  for (const Case& c : {Case{Strategy::Dfs, std::nullopt, {{0}, {1}, {2}, {0}, {1}, {2}}},
                        Case{Strategy::Dfs, 1, {{0}, {0}}},
                        Case{Strategy::Bfs, std::nullopt, {{0, 0}, {1, 1}, {2, 2}}},
                        Case{Strategy::Bfs, 2, {{0, 0}, {1, 1}}}}) {
    StopAtNode kernel{3};
    TestAdapter<StopAtNode> adapter(*g, kernel);
    Log log;
    adapter.log_prefetches(&log);
    RunOptions o = opts(c.strategy, ids({0, 0}));
    o.max_depth = c.max_depth;
    auto r = expect_ok(search_serial(adapter, o));
    EXPECT_EQ(log, c.want);
  }

  StopAtNode kernel{3};
  TestAdapter<StopAtNode> failing(*g, kernel);
  // A failing prefetch of node 2 ends either search with that error.
  failing.fail_prefetch_of(2);
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    EXPECT_EQ(error_text(search_serial(failing, opts(strategy, ids({0})))), "prefetch failed");
  }
}

}  // namespace
}  // namespace qv
