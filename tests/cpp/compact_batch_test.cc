// Packed result paths read back as they went in: the offsets of ids and intermediate states are
// worked out from the path lengths, so paths of mixed lengths (start-only paths included) across
// batch boundaries are where a wrong offset would show.
#include "traversal/compact_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_tables.h"

namespace qv {
namespace {

// A path as a test writes it: nodes and edges as id words, one state, one step per node.
struct Plain {
  // nodes and edges are raw id words. state holds one Value per slot. steps holds one vector per
  // node, each as wide as state.
  std::vector<std::uint64_t> nodes, edges;
  std::vector<Value> state;
  std::vector<std::vector<Value>> steps;
};

// Node ids come first and edge ids follow them, so a path of n nodes gives 2n-1 ids; {1,2,3} with
// edges {102,103} becomes {1,2,3,102,103}. Steps are laid end to end, with no per-step lengths.
CompactPath compact(const Plain& p) {
  CompactPath path;
  path.ids.assign(p.nodes.begin(), p.nodes.end());
  path.ids.insert(path.ids.end(), p.edges.begin(), p.edges.end());
  path.state.assign(p.state.begin(), p.state.end());
  for (const auto& step : p.steps) path.steps.insert(path.steps.end(), step.begin(), step.end());
  return path;
}

// Each value encodes its path and position, so a wrong offset reads back as a visible mismatch.
// For example, plain({1,2,3}, 2, 2, true) gives edges {102,103}, state {20,21} and steps
// {"2/0","2/0"}, {"2/1","2/1"}, {"2/2","2/2"}.
Plain plain(std::vector<std::uint64_t> nodes, std::int64_t tag, std::size_t width, bool steps) {
  Plain p;
  p.nodes = std::move(nodes);
  // Starting at 1 gives n-1 edges for n nodes, so a one-node path has none. Edge ids are 100 plus
  // the node they lead to, so no edge id equals a node id.
  for (std::size_t k = 1; k < p.nodes.size(); ++k) p.edges.push_back(100 + p.nodes[k]);
  for (std::size_t i = 0; i < width; ++i) p.state.push_back(Value::i64(tag * 10 + std::int64_t(i)));
  if (steps) {
    for (std::size_t k = 0; k < p.nodes.size(); ++k) {
      std::vector<Value> step;
      for (std::size_t i = 0; i < width; ++i) step.push_back(Value::str(std::to_string(tag) + "/" + std::to_string(k)));
      p.steps.push_back(std::move(step));
    }
  }
  return p;
}

// Values in their debug form, which tells kinds apart (Value has no ==).
std::vector<std::string> debug(std::span<const Value> values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(v.debug());
  return out;
}

TEST(CompactBatch, PathsOfMixedLengthsReadBackAcrossBatches) {
  struct Case {
    std::size_t batch_paths, width;
    bool steps;
  };
  // Batch sizes 1, 2, 3, 4 and 1024 against six paths split them at different boundaries. Width 0
  // leaves the state empty, and steps false stores no steps at all.
  for (const Case c : {Case{2, 2, true}, Case{1, 1, true}, Case{4, 0, true}, Case{3, 1, false},
                       Case{1024, 3, true}}) {
    SCOPED_TRACE(::testing::Message() << "batch " << c.batch_paths << " width " << c.width
                                      << " steps " << c.steps);
    // Path lengths 1, 3, 2, 7, 1, 2 mix start-only paths with long ones, and they are tagged 1 to
    // 6.
    const std::vector<Plain> want = {
        plain({7}, 1, c.width, c.steps),       plain({1, 2, 3}, 2, c.width, c.steps),
        plain({4, 5}, 3, c.width, c.steps),    plain({9, 8, 7, 6, 5, 4, 3}, 4, c.width, c.steps),
        plain({2}, 5, c.width, c.steps),       plain({3, 1}, 6, c.width, c.steps),
    };
    // With the default CompactIds the id words are read back as u64 graph ids, as the checks below
    // compare.
    CompactBatchBuilder packer(std::make_shared<const CompactIds>(), c.steps, c.batch_paths);
    for (const Plain& p : want) ASSERT_TRUE(packer.add(compact(p)).ok());
    EXPECT_EQ(packer.path_count(), want.size());
    const std::vector<CompactBatchPtr> batches = packer.finish();
    // Ceiling division: six paths in batches of 4 give (6+3)/4 = 2 batches, and a batch of 1024
    // holds them all in one.
    ASSERT_EQ(batches.size(), (want.size() + c.batch_paths - 1) / c.batch_paths);
    // at runs across batches, so the checks also require batches to keep paths in the order they
    // were added.
    std::size_t at = 0;
    for (const CompactBatchPtr& batch : batches) {
      EXPECT_EQ(batch->has_steps(), c.steps);
      EXPECT_EQ(batch->width(), c.width);
      for (std::size_t i = 0; i < batch->size(); ++i, ++at) {
        const Plain& p = want[at];
        ASSERT_EQ(batch->node_count(i), p.nodes.size()) << at;
        ASSERT_EQ(batch->edge_count(i), p.edges.size()) << at;
        for (std::size_t k = 0; k < p.nodes.size(); ++k) EXPECT_EQ(batch->node(i, k), GraphId::u64(p.nodes[k]));
        for (std::size_t k = 0; k < p.edges.size(); ++k) EXPECT_EQ(batch->edge(i, k), GraphId::u64(p.edges[k]));
        const auto u64_nodes = batch->u64_nodes(i);
        const auto u64_edges = batch->u64_edges(i);
        EXPECT_EQ(std::vector<std::uint64_t>(u64_nodes.begin(), u64_nodes.end()), p.nodes) << at;
        EXPECT_EQ(std::vector<std::uint64_t>(u64_edges.begin(), u64_edges.end()), p.edges) << at;
        EXPECT_EQ(debug(batch->state(i)), debug(p.state)) << at;
        // This loop is empty when steps were not kept.
        for (std::size_t k = 0; k < p.steps.size(); ++k) EXPECT_EQ(debug(batch->step(i, k)), debug(p.steps[k])) << at;
      }
    }
    EXPECT_EQ(at, want.size());
  }
}

TEST(CompactBatch, StringIdsAreReadThroughColumnsTheBatchHolds) {
  std::shared_ptr<arrow::Array> nodes = testing::str_array({"a", "bb", "ccc"});
  std::shared_ptr<arrow::Array> edges = testing::str_array({"ab", "bc"});
  CompactBatchBuilder packer(std::make_shared<const CompactIds>(StrIds(nodes), StrIds(edges)),
                             false, 8);
  // The ids are row numbers into the string columns. {0,1,2,0,1} splits into nodes a, bb, ccc and
  // edges ab, bc, and {1,2,1} into nodes bb, ccc and edge bc.
  const std::vector<std::vector<std::uint64_t>> paths = {{0, 1, 2, 0, 1}, {1, 2, 1}};
  for (const auto& ids : paths) {
    CompactPath rows;
    rows.ids.assign(ids.begin(), ids.end());
    rows.state = {Value::null()};
    ASSERT_TRUE(packer.add(std::move(rows)).ok());
  }
  std::vector<CompactBatchPtr> batches = packer.finish();
  // Dropping the test's own handles leaves the batch as the only holder of the columns, so the
  // reads below depend on it keeping them alive.
  nodes.reset();
  edges.reset();
  ASSERT_EQ(batches.size(), 1u);
  const CompactPathBatch& batch = *batches[0];
  EXPECT_EQ(batch.id_kind(), IdKind::Str);
  EXPECT_EQ(batch.node(1, 0), GraphId::str("bb"));
  EXPECT_EQ(batch.node(1, 1), GraphId::str("ccc"));
  EXPECT_EQ(batch.edge(1, 0), GraphId::str("bc"));
  EXPECT_EQ(batch.edge(0, 1), GraphId::str("bc"));
  // String ids take one 32-bit row each, besides the two ends and the two states.
  EXPECT_EQ(batch.bytes(), 2 * sizeof(std::uint32_t) + 8 * sizeof(std::uint32_t) + 2 * sizeof(Value));
}

// The first accepted path fixes the state width for the builder; later paths must match it.
TEST(CompactBatch, PathsThatDoNotFitTheLayoutAreRefused) {
  CompactBatchBuilder packer(std::make_shared<const CompactIds>(), false, 8);
  ASSERT_TRUE(packer.add(compact(plain({1, 2}, 1, 2, false))).ok());
  // Same ids, but one state slot against the two already fixed, so the builder refuses it as an
  // Internal error.
  const Status narrower = packer.add(compact(plain({1, 2}, 1, 1, false)));
  ASSERT_FALSE(narrower.ok());
  EXPECT_EQ(narrower.error().kind(), ErrorKind::Internal);
  // The width matches, but two ids cannot split into n nodes and n-1 edges.
  CompactPath even;
  even.ids = {1, 2};
  even.state = {Value::null(), Value::null()};
  ASSERT_FALSE(packer.add(std::move(even)).ok());
  // Refused paths leave nothing behind, so only the first path is packed.
  EXPECT_EQ(packer.finish().size(), 1u);
}

}  // namespace
}  // namespace qv
