// The parallel cursors: the choice of variant, ParallelDfs turns and quotas, and parallel
// breadth-first search returning exactly the serial paths in the serial order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>

#include "engine_adapter.h"
#include "engine_progress_capture.h"
#include "test_tables.h"
#include "traversal/engine/cursor/parallel.h"

namespace qv {
namespace {

using namespace qv::testing;
using Lists = std::vector<std::vector<std::uint64_t>>;

RunOptions opts(Strategy strategy, std::vector<OwnedGraphId> starts, bool parallel = true) {
  RunOptions o;
  o.strategy = strategy;
  o.start_nodes = std::move(starts);
  o.parallel = parallel;
  return o;
}

std::vector<OwnedGraphId> id_range(std::uint64_t first, std::uint64_t count) {
  std::vector<OwnedGraphId> out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(OwnedGraphId::u64(first + i));
  return out;
}

// A whole search through a GraphCursor shaped for `threads` threads, `batch_size` at a time.
template <class K>
Result<SearchResult<typename K::State>> run(const Graph& g, const K& kernel, RunOptions options,
                                            std::size_t threads, std::size_t batch_size = 1024,
                                            CursorVariant* variant = nullptr) {
  using S = typename K::State;
  TestAdapter<K> adapter(g, kernel);
  QV_ASSIGN_OR_RETURN(auto cursor, (GraphCursor<S, TestCache>::create(std::move(options), threads,
                                                                     Progress::disabled())));
  if (variant) *variant = cursor.variant();
  SearchResult<S> result;
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto batch, cursor.next_batch(adapter, batch_size));
    if (!batch) break;
    EXPECT_LE(batch->size(), batch_size);
    for (auto& p : *batch) result.paths.push_back(std::move(p));
  }
  result.stats = cursor.stats();
  return result;
}

// A path as plain values, comparable and sortable.
template <class S>
using Flat = std::tuple<std::vector<std::uint64_t>, std::vector<std::uint64_t>, S,
                        std::optional<std::vector<S>>>;
template <class S>
std::vector<Flat<S>> flatten(const std::vector<GraphPath<S>>& paths) {
  std::vector<Flat<S>> out;
  for (const auto& p : paths) {
    std::vector<std::uint64_t> nodes, edges;
    for (const GraphId& id : p.nodes) nodes.push_back(id.as_u64());
    for (const GraphId& id : p.edges) edges.push_back(id.as_u64());
    out.emplace_back(std::move(nodes), std::move(edges), p.state, p.intermediate_states);
  }
  return out;
}

TEST(EngineParallel, ChoiceOfVariant) {
  struct Case {
    bool parallel;
    Strategy strategy;
    std::optional<std::uint64_t> max_paths;
    std::uint64_t starts;
    CursorVariant want;
  };
  const std::size_t threads = 4;
  for (const Case& c : {
           Case{true, Strategy::Dfs, std::nullopt, 3, CursorVariant::Serial},
           Case{true, Strategy::Dfs, std::nullopt, 4, CursorVariant::ParallelDfs},
           Case{true, Strategy::Dfs, 63, 8, CursorVariant::Serial},
           Case{true, Strategy::Dfs, 64, 8, CursorVariant::ParallelDfs},
           Case{false, Strategy::Dfs, std::nullopt, 8, CursorVariant::Serial},
           Case{true, Strategy::Bfs, 1, 0, CursorVariant::ParallelBfs},
           Case{false, Strategy::Bfs, std::nullopt, 8, CursorVariant::Serial},
       }) {
    RunOptions o = opts(c.strategy, id_range(0, c.starts), c.parallel);
    o.max_paths = c.max_paths;
    EXPECT_EQ(choose_cursor_variant(o, threads), c.want) << c.starts << " " << c.parallel;
    auto cursor = expect_ok(
        GraphCursor<std::uint32_t, TestCache>::create(o, threads, Progress::disabled()));
    EXPECT_EQ(cursor.variant(), c.want);
  }
  RunOptions bad = opts(Strategy::Bfs, id_range(0, 8));
  bad.max_visits_per_node = 0;
  EXPECT_EQ(error_text(GraphCursor<std::uint32_t, TestCache>::create(bad)),
            "max_visits_per_node must be at least 1");
}

TEST(EngineParallel, StartNodesAreDealtRoundRobin) {
  auto cursor = expect_ok(GraphCursor<std::uint32_t, TestCache>::create(
      opts(Strategy::Dfs, id_range(0, 9)), 4, Progress::disabled()));
  const auto& members = cursor.parallel_dfs()->members();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].options().start_nodes, ids({0, 4, 8}));
  EXPECT_EQ(members[3].options().start_nodes, ids({3, 7}));
  EXPECT_FALSE(members[0].options().max_paths.has_value());
}

TEST(EngineParallel, DepthFirstQuotas) {
  struct Case {
    std::uint64_t q;
    std::size_t active;
    std::vector<std::uint64_t> want;
  };
  for (const Case& c : {Case{10, 4, {3, 3, 2, 2}}, Case{3, 4, {1, 1, 1, 0}},
                        Case{8, 4, {2, 2, 2, 2}}, Case{1024, 1, {1024}}}) {
    EXPECT_EQ(dfs_quotas(c.q, c.active), c.want);
  }

  // Start nodes 0..3 with five paths each: the first turn of 10 takes 3, 3, 2 and 2 paths from
  // the members, in member order; the later turns share among the members still running.
  std::vector<Edge> edges;
  for (std::uint64_t s = 0; s < 4; ++s) {
    for (std::uint64_t k = 0; k < 5; ++k) edges.push_back({s, 4 + s * 5 + k});
  }
  auto g = make_graph(24, edges);
  StopEveryEdge kernel;
  TestAdapter<StopEveryEdge> adapter(*g, kernel);
  auto cursor = expect_ok(GraphCursor<std::uint32_t, TestCache>::create(
      opts(Strategy::Dfs, id_range(0, 4)), 4, Progress::disabled()));
  auto first = expect_ok(cursor.next_batch(adapter, 10));
  ASSERT_TRUE(first);
  EXPECT_EQ(node_lists(*first), (Lists{{0, 4}, {0, 5}, {0, 6}, {1, 9}, {1, 10}, {1, 11}, {2, 14},
                                       {2, 15}, {3, 19}, {3, 20}}));
  // Members 0 and 1 have two paths left each and members 2 and 3 three: 2 + 2 + 2 + 2, then the
  // last two members' remaining path each.
  std::vector<std::size_t> sizes;
  for (int turn = 0; turn < 2; ++turn) sizes.push_back(expect_ok(cursor.next_batch(adapter, 10))->size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 2}));
  EXPECT_FALSE(expect_ok(cursor.next_batch(adapter, 10)).has_value());
  EXPECT_EQ(cursor.stats().stopped_paths, 20u);
  EXPECT_EQ(cursor.stats().parallel_edges, cursor.stats().evaluated_edges);
}

// A batch in parts holds the paths of the whole batch, in order. Work handed to a call runs at
// most once, beside the call's first round on the pool, and leaves the paths, their order and
// the statistics as they are: a parallel depth-first call that hands
// out a batch always has a turn; a breadth-first one has a round only for a parallel level pass;
// a serial search and a call without a round leave the work unrun.
TEST(EngineParallel, AlongsideWorkRunsAtMostOnceBesideARound) {
  auto g = make_graph(700, random_edges(700, 7000, 5));
  StopAtDepth kernel{3};
  TestAdapter<StopAtDepth> adapter(*g, kernel);
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(static_cast<int>(strategy) * 2 + parallel);
      RunOptions o = opts(strategy, id_range(0, 20), parallel);
      o.max_depth = 3;
      auto plain = expect_ok(run(*g, kernel, o, 4, 500));
      auto cursor = expect_ok(GraphCursor<std::uint32_t, TestCache>::create(
          o, 4, Progress::disabled()));
      std::atomic<int> runs{0};
      auto count = [&runs] { runs.fetch_add(1); };
      const absl::FunctionRef<void()> alongside = count;
      std::vector<GraphPath<std::uint32_t>> paths;
      for (;;) {
        const int before = runs.load();
        auto batch = expect_ok(cursor.next_parts(adapter, 500, &alongside));
        const int ran = runs.load() - before;
        if (!parallel) EXPECT_EQ(ran, 0);
        if (parallel && strategy == Strategy::Dfs) EXPECT_EQ(ran, batch ? 1 : 0);
        EXPECT_LE(ran, 1);
        if (!batch) break;
        std::size_t size = 0;
        for (auto& part : *batch) {
          EXPECT_FALSE(part.empty());
          size += part.size();
          for (auto& p : part) paths.push_back(std::move(p));
        }
        EXPECT_LE(size, 500u);
      }
      if (parallel) EXPECT_GT(runs.load(), 0);
      EXPECT_EQ(flatten(paths), flatten(plain.paths));
      EXPECT_EQ(cursor.stats(), plain.stats);
    }
  }
}

// 64 is the smallest path limit that runs in parallel, and the limit still holds exactly.
TEST(EngineParallel, PathLimitThreshold) {
  std::vector<Edge> edges;
  for (std::uint64_t s = 0; s < 8; ++s) {
    for (std::uint64_t k = 0; k < 20; ++k) edges.push_back({s, 8 + k});
  }
  auto g = make_graph(28, edges);
  StopEveryEdge kernel;
  for (std::uint64_t limit : {63, 64}) {
    for (std::size_t batch : {1, 10, 1024}) {
      RunOptions o = opts(Strategy::Dfs, id_range(0, 8));
      o.max_paths = limit;
      CursorVariant variant;
      auto r = expect_ok(run(*g, kernel, o, 4, batch, &variant));
      EXPECT_EQ(r.paths.size(), limit);
      EXPECT_EQ(variant, limit == 64 ? CursorVariant::ParallelDfs : CursorVariant::Serial);
      EXPECT_EQ(r.stats.parallel_edges, limit == 64 ? r.stats.evaluated_edges : 0u);
    }
  }
}

// Parallel depth-first search finds the serial paths, in an order fixed by threads and batch size.
TEST(EngineParallel, ParallelDepthFirstFindsTheSerialPaths) {
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    auto g = make_graph(60, random_edges(60, 240, seed));
    MixedKernel kernel{static_cast<std::uint32_t>(seed)};
    RunOptions o = opts(Strategy::Dfs, id_range(0, 12));
    o.max_depth = 5;
    o.max_visits_per_node = 1 + seed % 2;
    o.intermediate_states = true;
    o.parallel = false;
    auto serial = expect_ok(run(*g, kernel, o, 3));
    o.parallel = true;
    auto parallel = expect_ok(run(*g, kernel, o, 3, 50));
    auto again = expect_ok(run(*g, kernel, o, 3, 50));
    EXPECT_EQ(flatten(parallel.paths), flatten(again.paths));
    auto a = flatten(serial.paths), b = flatten(parallel.paths);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << seed;
    SearchStats s = parallel.stats;
    EXPECT_EQ(s.parallel_edges, s.evaluated_edges);
    s.parallel_edges = 0;
    EXPECT_EQ(s, serial.stats);
  }
}

// The property that matters most: parallel breadth-first search returns exactly the serial
// paths in the serial order, whatever the thread count, batch size, visit and path limits.
TEST(EngineParallel, ParallelBreadthFirstEqualsSerial) {
  bool some_parallel_pass = false;
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<Edge> edges = random_edges(700, 7000, seed);
    RunOptions o = opts(Strategy::Bfs, id_range(seed % 5, 3), false);
    o.max_depth = 5;
    const bool hub = seed % 3 == 0;
    if (hub) {
      // A start node whose edges alone exceed a work quantum: sliced over several tasks.
      for (std::uint64_t k = 0; k < 9000; ++k) edges.push_back({700, (k * 7919 + seed) % 700});
      o.start_nodes.insert(o.start_nodes.begin() + 1, OwnedGraphId::u64(700));
      o.max_depth = 2;
    }
    auto g = make_graph(hub ? 701 : 700, edges);
    MixedKernel kernel{static_cast<std::uint32_t>(seed * 77)};
    o.max_visits_per_node = 1 + seed % 2;
    o.intermediate_states = seed % 2 == 0;
    if (seed % 4 == 1) o.max_paths = 2000 + seed;
    auto serial = expect_ok(run(*g, kernel, o, 1));
    o.parallel = true;
    const std::size_t threads = 1 + seed % 4;
    const std::size_t batch = seed % 3 == 1 ? 7 : 1024;
    auto parallel = expect_ok(run(*g, kernel, o, threads, batch));
    ASSERT_EQ(parallel.paths.size(), serial.paths.size());
    EXPECT_TRUE(flatten(parallel.paths) == flatten(serial.paths));

    const SearchStats& p = parallel.stats;
    const SearchStats& s = serial.stats;
    EXPECT_EQ(p.stopped_paths, s.stopped_paths);
    EXPECT_EQ(p.accepted_edges, s.accepted_edges);
    EXPECT_EQ(p.path_entries, s.path_entries);
    EXPECT_EQ(p.max_depth, s.max_depth);
    EXPECT_LE(p.accepted_edges + p.rejected_edges, p.evaluated_edges);
    if (!o.max_paths) {
      EXPECT_EQ(p.evaluated_edges, s.evaluated_edges);
      EXPECT_EQ(p.rejected_edges, s.rejected_edges);
      EXPECT_EQ(p.skipped_revisits, s.skipped_revisits);
    }
    // Small early levels run serially; only the edges of parallel passes count. (The hub's first
    // pass is a full quantum, and its children make the queue long enough for every later pass.)
    if (hub) {
      EXPECT_EQ(p.parallel_edges, p.evaluated_edges);
    } else {
      EXPECT_LT(p.parallel_edges, p.evaluated_edges);
    }
    some_parallel_pass |= p.parallel_edges > 0;
    EXPECT_EQ(s.parallel_edges, 0u);
  }
  EXPECT_TRUE(some_parallel_pass);
}

// A level of more edges than one pass takes, without a path limit (a pass then covers several
// work quanta): it is evaluated in several passes, and the paths, their order and every
// statistic are still the serial search's.
TEST(EngineParallel, BreadthFirstLevelOfSeveralPasses) {
  std::vector<Edge> edges;
  const std::uint64_t fan = kBfsPassEdges / 3;  // children of the start, each with a few edges
  for (std::uint64_t k = 0; k < fan; ++k) {
    edges.push_back({0, 1 + k});
    for (std::uint64_t j = 0; j < 4; ++j) edges.push_back({1 + k, 1 + (k * 31 + j * 7919) % fan});
  }
  auto g = make_graph(fan + 1, edges);
  MixedKernel kernel{11};
  RunOptions o = opts(Strategy::Bfs, id_range(0, 1), false);
  o.max_depth = 3;
  auto serial = expect_ok(run(*g, kernel, o, 1));
  o.parallel = true;
  auto parallel = expect_ok(run(*g, kernel, o, 2, 1000));
  EXPECT_TRUE(flatten(parallel.paths) == flatten(serial.paths));
  SearchStats p = parallel.stats;
  EXPECT_GT(p.parallel_edges, 2 * kBfsPassEdges);
  p.parallel_edges = 0;
  EXPECT_EQ(p, serial.stats);
}

struct FailOnEdge {
  using State = std::uint32_t;
  std::uint32_t edge;
  State initial_state() const { return 0; }
  Result<Transition<State>> transition(const EdgeCtx<State, TestCache>& ctx) const {
    if (ctx.edge == edge) return Error("kernel failed on edge " + std::to_string(ctx.edge));
    return Transition<State>::continue_with(ctx.state + 1);
  }
};

TEST(EngineParallel, ErrorsAndZeroBatchSizeCloseEveryVariant) {
  std::vector<Edge> edges = random_edges(700, 7000, 5);
  auto g = make_graph(700, edges);
  const std::uint32_t deep_edge = 6999;
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(static_cast<int>(strategy) * 2 + parallel);
      FailOnEdge kernel{deep_edge};
      TestAdapter<FailOnEdge> adapter(*g, kernel);
      RunOptions o = opts(strategy, id_range(0, 4), parallel);
      o.max_depth = 4;
      auto c = expect_ok(GraphCursor<std::uint32_t, TestCache>::create(o, 4, Progress::disabled()));
      EXPECT_EQ(error_text(c.next_batch(adapter, 100)), "kernel failed on edge 6999");
      EXPECT_FALSE(expect_ok(c.next_batch(adapter, 100)).has_value());

      auto z = expect_ok(GraphCursor<std::uint32_t, TestCache>::create(o, 4, Progress::disabled()));
      EXPECT_EQ(error_text(z.next_batch(adapter, 0)), "batch_size must be at least 1");
      EXPECT_FALSE(expect_ok(z.next_batch(adapter, 10)).has_value());
    }
  }
}

// A ParallelDfs reports the summed statistics itself; its members print nothing.
TEST(EngineParallel, ParallelDepthFirstProgress) {
  std::vector<Edge> edges;
  for (std::uint64_t s = 0; s < 4; ++s) edges.push_back({s, 4});
  auto g = make_graph(5, edges);
  StopEveryEdge kernel;
  TestAdapter<StopEveryEdge> adapter(*g, kernel);
  ProgressCapture capture;
  auto c = expect_ok(GraphCursor<std::uint32_t, TestCache>::create(
      opts(Strategy::Dfs, id_range(0, 4)), 4, capture.progress(false)));
  while (expect_ok(c.next_batch(adapter, 1024))) {
  }
  c.close();
  EXPECT_EQ(capture.text(),
            "quarvel search: 0.0s  edges 4  accepted 4  paths 4\n"
            "quarvel search done: 0.0s  edges 4  accepted 4  paths 4\n");
}

}  // namespace
}  // namespace qv

#if defined(__SANITIZE_THREAD__)
// libtbb is not built with ThreadSanitizer: its task objects and wait counters are written by
// one thread and read by another with the ordering kept inside the library, where the sanitizer
// cannot see it. These patterns name only TBB's own task construction and completion frames
// (anchored, so a task *body* is never matched); the fork/join ordering around our tasks is
// annotated in run_on_pool, so races in the engine's own data are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:^tbb::detail::d1::task::task()\n"
         "race:^tbb::detail::d1::task::~task()\n"
         "race:^tbb::detail::d2::task_handle_task::\n"
         "race:^tbb::detail::d2::function_task<*>::function_task<\n"
         "race:^tbb::detail::d2::function_task<*>::~function_task(\n"
         "race:^tbb::detail::d1::wait_context::\n"
         // TBB's task object pool hands a task's storage, vtable pointer included, from the
         // thread that freed it to the next thread that allocates one.
         "race:oneapi/tbb/detail/_small_object_pool.h\n"
         // libarrow and libparquet (from the pyarrow wheel) are not instrumented either: what
         // they build and read under their own locks (reader metadata, buffer pools) looks
         // unordered from outside.
         "race:libarrow.so\n"
         "race:libparquet.so\n";
}
#endif
