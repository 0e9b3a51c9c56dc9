// Results, statistics and the node filter shared by all searches.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_tables.h"
#include "traversal/engine/node_filter.h"
#include "traversal/search_result.h"

namespace qv {
namespace {

using qv::testing::error_text;
using qv::testing::expect_ok;

// Two one-edge paths from node 1, with final states 1 and 2. The intermediate states [0, 1] and
// [0, 2] are present only on request. The counters are set so a test can check that the statistics
// pass through unchanged.
SearchResult<int> two_paths(bool intermediate) {
  SearchResult<int> r;
  auto steps = [&](std::vector<int> v) {
    return intermediate ? std::optional<std::vector<int>>(std::move(v)) : std::nullopt;
  };
  r.paths.push_back({{GraphId::u64(1), GraphId::u64(2)}, {GraphId::u64(10)}, 1, steps({0, 1})});
  r.paths.push_back({{GraphId::u64(1), GraphId::u64(3)}, {GraphId::u64(11)}, 2, steps({0, 2})});
  r.stats.stopped_paths = 2;
  r.stats.lazy_payload_row_groups = 5;
  return r;
}

TEST(EngineVocabulary, TryMapStateVisitsFinalThenIntermediateStates) {
  std::vector<int> seen;
  auto mapped = expect_ok(two_paths(true).try_map_state([&](int s) -> Result<std::string> {
    seen.push_back(s);
    return std::to_string(s * 10);
  }));
  // For each path the final state is mapped first, then each intermediate state in order: 1, 0, 1,
  // then 2, 0, 2.
  EXPECT_EQ(seen, (std::vector<int>{1, 0, 1, 2, 0, 2}));
  ASSERT_EQ(mapped.paths.size(), 2u);
  EXPECT_EQ(mapped.paths[1].state, "20");
  EXPECT_EQ(mapped.paths[1].intermediate_states, (std::vector<std::string>{"0", "20"}));
  EXPECT_EQ(mapped.paths[1].edges[0].as_u64(), 11u);
  EXPECT_EQ(mapped.stats, two_paths(true).stats);

  // The state type may change, here from int to long, and absent intermediate states stay absent.
  auto plain = expect_ok(two_paths(false).try_map_state([](int s) -> Result<long> { return s; }));
  EXPECT_FALSE(plain.paths[0].intermediate_states.has_value());

  // Fails at the second path's final state, and the mapper's error comes back unchanged.
  auto failed = two_paths(false).try_map_state([](int s) -> Result<int> {
    if (s == 2) return Error("cannot map state 2");
    return s;
  });
  EXPECT_EQ(error_text(failed), "cannot map state 2");
}

TEST(EngineVocabulary, StatisticsMergeSumsAndKeepsTheDeepest) {
  SearchStats a, b;
  a.evaluated_edges = 3;
  a.max_depth = 7;
  a.materialized_edge_payloads = 1;
  b.evaluated_edges = 4;
  b.max_depth = 2;
  b.materialized_edge_payloads = 5;
  a.add(b);
  EXPECT_EQ(a.evaluated_edges, 7u);
  // max_depth keeps the larger value while counters are summed: 7 and 2 give 7, but 3 + 4 gives 7
  // edges.
  EXPECT_EQ(a.max_depth, 7u);
  EXPECT_EQ(a.materialized_edge_payloads, 6u);
}

TEST(EngineVocabulary, NodeFilterBitsAndNoFalseNegatives) {
  // Node n sets bit n mod 256 and bit (n * 0x9E3779B1 mod 2^32) >> 24.
  struct Case {
    std::uint32_t node;
    std::array<std::uint64_t, 4> words;
  };
  // Node 1 sets bit 1 (word 0 = 2), and 0x9E3779B1 >> 24 = 158, which is bit 30 of word 2. For
  // node 300, 300 mod 256 = 44 is in word 0. Node 0 sets bit 0 twice.
  for (const Case& c : {Case{0, {1, 0, 0, 0}},
                        Case{1, {2, 0, std::uint64_t{1} << 30, 0}},
                        Case{300, {std::uint64_t{1} << 44, std::uint64_t{1} << 41, 0, 0}}}) {
    EXPECT_EQ(NodeFilter::of(c.node).words(), c.words) << c.node;
  }
  std::mt19937 rng(11);
  NodeFilter f;
  std::vector<std::uint32_t> added;
  for (int i = 0; i < 40; ++i) {
    added.push_back(rng());
    f.add(added.back());
  }
  for (std::uint32_t n : added) EXPECT_TRUE(f.may_contain(n));
  // Node 1 needs bits 1 and 158, and a filter of node 0 sets only bit 0, so this membership test
  // is a definite no.
  EXPECT_FALSE(NodeFilter::of(0).may_contain(1));
}

}  // namespace
}  // namespace qv
