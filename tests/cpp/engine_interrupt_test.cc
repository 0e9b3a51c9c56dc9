// Searches that are abandoned on the way: an interruption requested while a search runs ends
// every variant (serial and parallel, depth- and breadth-first) with "search interrupted", and a
// kernel that throws (running out of memory) reaches the caller of every variant as the same
// exception, the pool's rounds joined first. Neither needs a search that would end by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>

#include "base/interruption.h"
#include "base/pool_team.h"
#include "engine_adapter.h"
#include "test_tables.h"
#include "traversal/engine/cursor/parallel.h"

namespace qv {
namespace {

using namespace qv::testing;

struct Variant {
  Strategy strategy;
  bool parallel;
};
constexpr Variant kVariants[] = {
    {Strategy::Dfs, false}, {Strategy::Dfs, true}, {Strategy::Bfs, false}, {Strategy::Bfs, true}};

// Every node a start node: enough for a parallel depth-first search on any pool, and a long
// enough frontier for parallel breadth-first passes. Unbounded, on simple paths: the search
// would not end in a lifetime.
RunOptions endless(Variant v) {
  RunOptions o;
  o.strategy = v.strategy;
  o.parallel = v.parallel;
  for (std::uint64_t i = 0; i < 700; ++i) o.start_nodes.push_back(OwnedGraphId::u64(i));
  return o;
}

TEST(EngineInterrupt, RequestEndsEveryVariantAndClosesIt) {
  auto g = make_graph(700, random_edges(700, 7000, 3));
  ContinueEveryEdge kernel;
  TestAdapter<ContinueEveryEdge> adapter(*g, kernel);
  for (const Variant v : kVariants) {
    SCOPED_TRACE(static_cast<int>(v.strategy) * 2 + v.parallel);
    // Stops at the 40th look of the calling thread, well into the search.
    int polls = 0;
    auto poll = [](void* context) { return ++*static_cast<int*>(context) >= 40; };
    Interruption interruption(poll, &polls, std::chrono::nanoseconds(0));
    const PoolTeam team(v.parallel);
    auto cursor = expect_ok(GraphCursor<std::uint32_t, TestCache>::create(
        endless(v), worker_thread_count(), Progress::disabled()));
    Result<BatchOutcome<GraphPath<std::uint32_t>>> outcome = BatchOutcome<GraphPath<std::uint32_t>>();
    std::uint64_t batches = 0;
    for (;;) {
      outcome = cursor.next_batch(adapter, 1024);
      if (!outcome.ok() || !*outcome) break;
      ++batches;
    }
    EXPECT_EQ(error_text(outcome), "search interrupted");
    EXPECT_EQ(polls, 40);
    EXPECT_GT(cursor.stats().evaluated_edges, 0u);
    EXPECT_FALSE(expect_ok(cursor.next_batch(adapter, 1024)).has_value());
  }
}

// Throws std::bad_alloc at the n-th transition, on whichever thread makes it.
struct ThrowAtNthEdge {
  using State = std::uint32_t;
  std::atomic<std::uint64_t>* count;
  std::uint64_t n;
  State initial_state() const { return 0; }
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    if (count->fetch_add(1, std::memory_order_relaxed) + 1 == n) throw std::bad_alloc();
    return Transition<State>::continue_with(ctx.state + 1);
  }
};

TEST(EngineInterrupt, ThrowingKernelReachesTheCallerOfEveryVariant) {
  auto g = make_graph(700, random_edges(700, 7000, 4));
  for (const Variant v : kVariants) {
    SCOPED_TRACE(static_cast<int>(v.strategy) * 2 + v.parallel);
    for (std::uint64_t n : {1u, 5000u, 60000u}) {
      SCOPED_TRACE(n);
      std::atomic<std::uint64_t> count{0};
      ThrowAtNthEdge kernel{&count, n};
      TestAdapter<ThrowAtNthEdge> adapter(*g, kernel);
      const PoolTeam team(v.parallel);
      auto cursor = expect_ok(GraphCursor<std::uint32_t, TestCache>::create(
          endless(v), worker_thread_count(), Progress::disabled()));
      EXPECT_THROW(
          {
            for (;;) {
              auto batch = cursor.next_batch(adapter, 1024);
              ASSERT_TRUE(batch.ok());
            }
          },
          std::bad_alloc);
    }
  }
}

}  // namespace
}  // namespace qv
