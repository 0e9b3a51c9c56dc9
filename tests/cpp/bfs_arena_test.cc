// The breadth-first arena's storage: packed expression states read back exactly as stored,
// entries and states within their byte budget, and entries at the depth limit counted but not
// kept, with the step boundaries of a search that kept them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "dsl/state_vector.h"
#include "engine_adapter.h"
#include "test_tables.h"
#include "traversal/engine/bfs_arena.h"
#include "traversal/engine/cursor.h"

namespace qv {
namespace {

using namespace qv::testing;

// Same kind and the same bits (NaN payloads and the sign of zero included).
void expect_identical(const StateVector& got, const StateVector& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    const Value& g = got[k].get();
    const Value& w = want[k].get();
    ASSERT_EQ(g.kind(), w.kind()) << k;
    EXPECT_EQ(got[k].is_shared(), want[k].is_shared()) << k;
    if (w.kind() == ValueKind::F64) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g.f64_value()), std::bit_cast<std::uint64_t>(w.f64_value()));
    } else if (w.kind() == ValueKind::Str) {
      EXPECT_EQ(g.shared_str(), w.shared_str()) << "a string is shared, not copied";
    } else {
      EXPECT_TRUE(g.eq_value(w)) << g.debug() << " vs " << w.debug();
    }
  }
}

StateVector state(std::initializer_list<Value> values) {
  StateVector s;
  for (const Value& v : values) s.emplace_back(v);
  return s;
}

std::vector<StateVector> sample_states() {
  const double nan = std::bit_cast<double>(std::uint64_t{0x7FF8'0000'0000'1234});
  return {
      state({Value(), Value::boolean(true), Value::i64(-5)}),
      state({Value::u64(std::numeric_limits<std::uint64_t>::max()), Value::f64(-0.0), Value::f64(nan)}),
      state({Value::str("abc"), Value::list({Value::i64(1), Value::str("x")}),
             Value::struct_({{"a", Value::f64(1.5)}})}),
      state({Value::boolean(false), Value::str(""), Value::i64(std::numeric_limits<std::int64_t>::min())}),
  };
}

TEST(BfsArena, PackedStatesReadBackExactly) {
  const std::vector<StateVector> states = sample_states();
  PackedStates a;
  for (const StateVector& s : states) a.push(s);
  PackedStates b;
  for (std::size_t i = states.size(); i-- > 0;) b.push(states[i]);
  a.append(std::move(b));  // b's strings and lists are renumbered after a's
  ASSERT_EQ(a.size(), 2 * states.size());
  StateVector out(1);  // any shape: a load gives it the stored one
  for (std::size_t i = 0; i < states.size(); ++i) {
    a.load(i, out);
    expect_identical(out, states[i]);
    a.load(2 * states.size() - 1 - i, out);
    expect_identical(out, states[i]);
  }
  // A state of another width: every state is kept whole from then on, and still read back.
  a.push(state({Value::i64(7)}));
  a.load(a.size() - 1, out);
  expect_identical(out, state({Value::i64(7)}));
  for (std::size_t i = 0; i < states.size(); ++i) {
    a.load(i, out);
    expect_identical(out, states[i]);
  }
  PackedStates empty_width;  // a kernel without state variables
  for (int i = 0; i < 5000; ++i) empty_width.push(StateVector());
  empty_width.load(4999, out);
  EXPECT_EQ(out.size(), 0u);
}

// An entry and its one-slot state: 16 bytes each, and blocks rather than doubling vectors, so
// a large arena stays near 32 bytes per entry (a StateVector alone is over 400).
TEST(BfsArena, OneSlotEntriesTakeAboutThirtyTwoBytes) {
  BfsArena<StateVector> arena;
  arena.push_start(0, state({Value::i64(0)}));
  const std::size_t n = 300'000;
  StateVector s = state({Value::i64(0)});
  for (std::size_t i = 1; i < n; ++i) {
    s[0].assign(Value::i64(static_cast<std::int64_t>(i)));
    arena.push(0, 1, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), s);
  }
  EXPECT_LE(static_cast<double>(arena.bytes()) / n, 36.0);
  EXPECT_EQ(arena.depth_of(0), 0u);
  EXPECT_EQ(arena.depth_of(1), 1u);
  EXPECT_EQ(arena.depth_of(n - 1), 1u);
  StateVector out;
  arena.states().load(123'456, out);
  EXPECT_EQ(out[0].get().i64_value(), 123'456);
}

// A star of 20,000 leaves at the depth limit: none is kept, yet each is dequeued as one unit of
// work, so the steps end where they ended when the leaves were kept (three steps for the edges
// and the start entry, then the 20,000 leaves over two and a half more).
TEST(BfsArena, EntriesAtTheDepthLimitAreCountedNotKept) {
  std::vector<Edge> edges;
  for (std::uint64_t k = 1; k <= 20000; ++k) edges.push_back({0, k});
  auto g = make_graph(20001, edges);
  ContinueEveryEdge kernel;
  TestAdapter<ContinueEveryEdge> adapter(*g, kernel);
  RunOptions o;
  o.strategy = Strategy::Bfs;
  o.start_nodes = ids({0});
  o.max_depth = 1;
  auto c = expect_ok(Cursor<std::uint32_t, TestCache>::create(o));
  std::vector<std::uint64_t> evaluated;
  while (!c.done()) {
    EXPECT_TRUE(expect_ok(c.advance(adapter, 10)).empty());
    evaluated.push_back(c.stats().evaluated_edges);
  }
  EXPECT_EQ(evaluated, (std::vector<std::uint64_t>{8192, 16384, 20000, 20000, 20000}));
  EXPECT_EQ(c.stats().path_entries, 20001u);
  EXPECT_EQ(c.stats().max_depth, 1u);
  EXPECT_EQ(c.arena_size(), 1u);  // the start entry only
}

}  // namespace
}  // namespace qv
