// The batch protocol of the resumable cursor.
#include <gtest/gtest.h>

#include "engine_adapter.h"
#include "engine_progress_capture.h"
#include "test_tables.h"
#include "traversal/engine/cursor.h"

namespace qv {
namespace {

using namespace qv::testing;
using CursorT = Cursor<std::uint32_t, TestCache>;
using Lists = std::vector<std::vector<std::uint64_t>>;

RunOptions opts(Strategy strategy, std::vector<OwnedGraphId> starts) {
  RunOptions o;
  o.strategy = strategy;
  o.start_nodes = std::move(starts);
  return o;
}

// Node 0 with `n` edges to nodes 1..n.
std::shared_ptr<Graph> star(std::uint64_t n) {
  std::vector<Edge> edges;
  for (std::uint64_t d = 1; d <= n; ++d) edges.push_back({0, d});
  return make_graph(n + 1, edges);
}

// A full batch is returned at once; the step does not look further, so only the call after the
// last path finds the search over, closes the cursor (final progress line) and reports finished.
TEST(EngineCursor, BatchOfOneThenFinished) {
  auto g = star(3);
  auto big = star(5);
  StopEveryEdge kernel;
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(3)}) {
      SCOPED_TRACE(static_cast<int>(strategy));
      ProgressCapture capture;
      // With a path limit, the graph has more paths than the limit lets out.
      TestAdapter<StopEveryEdge> adapter(limit ? *big : *g, kernel);
      RunOptions o = opts(strategy, ids({0}));
      o.max_paths = limit;
      CursorT c = expect_ok(CursorT::create(o, capture.progress(false)));
      for (std::uint64_t i = 1; i <= 3; ++i) {
        auto batch = expect_ok(c.next_batch(adapter, 1));
        ASSERT_TRUE(batch);
        EXPECT_EQ(node_lists(*batch), (Lists{{0, i}}));
        EXPECT_FALSE(c.done());
      }
      EXPECT_FALSE(expect_ok(c.next_batch(adapter, 1)).has_value());
      EXPECT_TRUE(c.done());
      c.close();  // a second close prints nothing more
      const std::string text = capture.text();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
      EXPECT_NE(text.find("quarvel search: 0.0s  edges 1  accepted 1  paths 1\n"), std::string::npos);
      EXPECT_NE(text.find("quarvel search done: 0.0s  edges 3  accepted 3  paths 3\n"),
                std::string::npos);
    }
  }
}

TEST(EngineCursor, SearchEndingInItsFirstStepStillReports) {
  auto g = star(3);
  StopEveryEdge kernel;
  TestAdapter<StopEveryEdge> adapter(*g, kernel);
  ProgressCapture capture;
  CursorT c = expect_ok(CursorT::create(opts(Strategy::Bfs, ids({0})), capture.progress(false)));
  EXPECT_EQ(expect_ok(c.next_batch(adapter, 1024))->size(), 3u);
  EXPECT_TRUE(c.done());  // closed with its last batch
  EXPECT_EQ(capture.text(),
            "quarvel search: 0.0s  edges 3  accepted 3  paths 3\n"
            "quarvel search done: 0.0s  edges 3  accepted 3  paths 3\n");
}

TEST(EngineCursor, BatchesFillBeforeTheyReturn) {
  auto g = star(5);
  StopEveryEdge kernel;
  TestAdapter<StopEveryEdge> adapter(*g, kernel);
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    CursorT c = expect_ok(CursorT::create(opts(strategy, ids({0}))));
    std::vector<std::size_t> sizes;
    while (auto batch = expect_ok(c.next_batch(adapter, 2))) sizes.push_back(batch->size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
    // A batch that is not full means the search was over: the cursor closed right away.
    EXPECT_TRUE(c.done());
    EXPECT_EQ(c.stats().stopped_paths, 5u);
  }
}

TEST(EngineCursor, ZeroBatchSizeClosesTheCursor) {
  auto g = star(3);
  StopEveryEdge kernel;
  TestAdapter<StopEveryEdge> adapter(*g, kernel);
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    ProgressCapture capture;
    CursorT c = expect_ok(CursorT::create(opts(strategy, ids({0})), capture.progress(false)));
    EXPECT_EQ(error_text(c.next_batch(adapter, 0)), "batch_size must be at least 1");
    EXPECT_FALSE(expect_ok(c.next_batch(adapter, 10)).has_value());
    EXPECT_EQ(error_text(c.next_batch(adapter, 0)), "batch_size must be at least 1");
    EXPECT_EQ(c.stats(), SearchStats{});
    EXPECT_EQ(capture.text(), "quarvel search done: 0.0s  edges 0  accepted 0  paths 0\n");
  }
}

TEST(EngineCursor, CreationAndClosingWithoutSearching) {
  RunOptions bad = opts(Strategy::Dfs, ids({0}));
  bad.max_visits_per_node = 0;
  EXPECT_EQ(error_text(CursorT::create(bad)), "max_visits_per_node must be at least 1");

  auto g = star(3);
  StopEveryEdge kernel;
  TestAdapter<StopEveryEdge> adapter(*g, kernel);
  CursorT fresh = expect_ok(CursorT::create(opts(Strategy::Dfs, ids({0}))));
  fresh.close();
  fresh.close();
  EXPECT_EQ(fresh.stats(), SearchStats{});
  EXPECT_FALSE(expect_ok(fresh.next_batch(adapter, 10)).has_value());

  CursorT empty = expect_ok(CursorT::create(opts(Strategy::Bfs, {})));
  EXPECT_FALSE(expect_ok(empty.next_batch(adapter, 10)).has_value());
  EXPECT_EQ(empty.stats(), SearchStats{});
}

// Each step does at most 8,192 units of work, so a search that finds nothing still returns
// control regularly; a closed cursor holds no search storage.
TEST(EngineCursor, StepsAreBoundedAndCloseReleasesStorage) {
  struct RejectAll {
    using State = std::uint32_t;
    State initial_state() const { return 0; }
    Result<Transition<State>> transition(const EdgeCtx<State, TestCache>&) const {
      return Transition<State>::reject();
    }
  };
  auto g = star(20000);
  RejectAll kernel;
  TestAdapter<RejectAll> adapter(*g, kernel);
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    CursorT c = expect_ok(CursorT::create(opts(strategy, ids({0}))));
    std::vector<std::uint64_t> evaluated;
    while (!c.done()) {
      EXPECT_TRUE(expect_ok(c.advance(adapter, 10)).empty());
      evaluated.push_back(c.stats().evaluated_edges);
    }
    EXPECT_EQ(evaluated, (std::vector<std::uint64_t>{8192, 16384, 20000}));
    EXPECT_EQ(c.arena_size(), strategy == Strategy::Dfs ? 0u : 1u);
    c.close();
    EXPECT_EQ(c.arena_size(), 0u);
    EXPECT_EQ(c.stats().rejected_edges, 20000u);
  }
}

// Depth-first search holds only the current path, whatever the number of paths found.
TEST(EngineCursor, DepthFirstArenaHoldsOnlyTheCurrentPath) {
  auto g = make_graph(200, random_edges(200, 2000, 3));
  StopAtDepth kernel{4};
  TestAdapter<StopAtDepth> adapter(*g, kernel);
  CursorT c = expect_ok(CursorT::create(opts(Strategy::Dfs, ids({0, 1, 2}))));
  std::size_t paths = 0;
  while (auto batch = expect_ok(c.next_batch(adapter, 7))) {
    paths += batch->size();
    EXPECT_LE(c.arena_size(), 4u);  // the start entry and three Continue entries at most
  }
  EXPECT_GT(paths, 10000u);
}

}  // namespace
}  // namespace qv
