/*
 * Checks that scalar values convert to unsigned 64-bit ids, with or without an error, and that an
 * edge context reads an edge column through a worker's payload cache, giving the same conversion
 * errors.
 */
#include "traversal/edge_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph/graph.h"
#include "test_tables.h"

namespace qv {
namespace {

using namespace qv::testing;

TEST(AsU64, TableOfCases) {
  struct Case {
    Value in;
    std::optional<std::uint64_t> out;
    std::string error;
  };
  const double nan = std::nan("");
  // Null gives no value rather than an error. Floats pass only when whole and non-negative, and
  // -0.0 reads as 0. 2^64 as a double gives the u64 maximum. Booleans and strings are refused even
  // when their text looks numeric.
  for (const auto& c : std::vector<Case>{
           {Value::null(), std::nullopt, ""},
           {Value::u64(7), 7, ""},
           {Value::i64(0), 0, ""},
           {Value::i64(-5), std::nullopt, "cannot read negative value -5 as u64"},
           {Value::f64(3.0), 3, ""},
           {Value::f64(-0.0), 0, ""},
           {Value::f64(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max(), ""},
           {Value::f64(3.5), std::nullopt, "cannot read f64 3.5 as u64 without loss"},
           {Value::f64(-1.0), std::nullopt, "cannot read f64 -1 as u64 without loss"},
           {Value::f64(nan), std::nullopt, "cannot read f64 NaN as u64 without loss"},
           {Value::f64(INFINITY), std::nullopt, "cannot read f64 inf as u64 without loss"},
           {Value::boolean(true), std::nullopt, "expected an integer value, got Bool(true)"},
           {Value::str("1"), std::nullopt, "expected an integer value, got Str(\"1\")"},
       }) {
    auto r = as_u64(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in.debug() << ": " << r.error().display();
      EXPECT_EQ(*r, c.out) << c.in.debug();
    } else {
      ASSERT_FALSE(r.ok()) << c.in.debug();
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// The context needs a kernel state type, but reading edge columns does not touch it, so an empty
// one is enough.
struct NoKernelState {};

TEST(EdgeU64, ReadsThroughTheWorkerCache) {
  auto edges = batch({{"id", u64_array({0, 1})},
                      {"src", u64_array({0, 1})},
                      {"dest", u64_array({1, 0})},
                      {"w", i64_array({4, -1})}});
  Graph graph(expect_ok(Repo::from_tables(u64_nodes({0, 1}), edges)));
  PayloadCache cache;
  NoKernelState state;
  // The braces hold src, dst and edge after the cache: edge row 0 runs from node 0 to node 1 and
  // carries w = 4.
  EdgeCtx<NoKernelState, PayloadCache> first{graph, state, cache, 0, 1, 0};
  EXPECT_EQ(*expect_ok(first.edge_u64("w")), 4u);
  // Both contexts share one cache, so this second read goes through the same PayloadCache as the
  // first.
  EdgeCtx<NoKernelState, PayloadCache> second{graph, state, cache, 1, 0, 1};
  EXPECT_EQ(error_text(second.edge_u64("w")), "cannot read negative value -1 as u64");
  // A column the edge table lacks is an error, not a null.
  EXPECT_FALSE(first.edge_u64("missing").ok());
}

}  // namespace
}  // namespace qv
