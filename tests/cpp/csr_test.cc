/*
 * Checks the compressed adjacency built from edge rows: per-node runs of outgoing edges kept in
 * edge-row order, the incoming index derived from those runs, the out and total degree counts,
 * graphs with no edges or no nodes, and the limit on edge count that u32 offsets impose.
 */
#include "graph/csr.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using V = U32Vector;

TEST(Csr, RunsFollowEdgeRowOrder) {
  // rows 0: a->b, 1: c->d, 2: a->e with a=0 b=1 c=2 d=3 e=4, plus a self-loop and parallel edges
  V src{0, 2, 0, 1, 3, 3};
  // Node 0 owns rows 0 and 2, so its run is offsets[0..2), holding edge ids 0 and 2 with targets 1
  // and 4, in row order. Node 3's parallel rows 4 and 5 fill offsets[4..6), and node 4 has an
  // empty run.
  V dst{1, 3, 4, 1, 4, 4};
  Csr csr = *build_csr<std::uint32_t>(5, src, dst);
  EXPECT_EQ(csr.offsets, (V{0, 2, 3, 4, 6, 6}));
  EXPECT_EQ(csr.edge_ids, (V{0, 2, 3, 1, 4, 5}));
  EXPECT_EQ(csr.targets, (V{1, 4, 1, 3, 4, 4}));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> run;
  for (auto [edge, target] : csr.out(0)) run.emplace_back(edge, target);
  EXPECT_EQ(run, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {2, 4}}));

  IncomingCsr in = build_incoming_csr(5, csr.offsets, csr.targets);
  EXPECT_EQ(in.offsets, (V{0, 0, 2, 2, 3, 6}));
  // Node 4 is reached from 0 once and from 3 twice, which gives sources 0, 3, 3 at
  // in.offsets[3..6).
  EXPECT_EQ(in.sources, (V{0, 1, 2, 0, 3, 3}));  // parallel edges 3->4 listed twice, adjacent

  auto out_deg = degrees_from_offsets(csr.offsets);
  auto total = compute_degrees(csr.offsets, in.offsets);
  EXPECT_EQ(out_deg, (std::vector<std::uint64_t>{2, 1, 1, 2, 0}));
  // Node 1 has out-degree 1 (its self-loop, row 3) and in-degree 2 (from 0 and from itself), so
  // its total is 3.
  EXPECT_EQ(total, (std::vector<std::uint64_t>{2, 3, 1, 3, 3}));  // self-loop on 1 counts twice
}

TEST(Csr, EmptyGraphs) {
  Csr none = *build_csr<std::uint32_t>(0, {}, {});
  EXPECT_EQ(none.offsets, (V{0}));
  Csr isolated = *build_csr<std::uint32_t>(3, {}, {});
  EXPECT_EQ(isolated.offsets, (V{0, 0, 0, 0}));
  EXPECT_TRUE(isolated.edge_ids.empty());
  EXPECT_EQ(degrees_from_offsets(isolated.offsets), (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(Csr, EdgeCountLimit) {
  // 2^32-1 is the largest count that still fits a u32 offset; one more edge is refused with the
  // message below.
  EXPECT_TRUE(check_csr_edge_count(4294967295ULL).ok());
  auto status = check_csr_edge_count(4294967296ULL);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "too many edges for u32 CSR offsets (4294967296 > 4294967295)");
}

}  // namespace
}  // namespace qv
