// Ingestion of tables large enough to be split over the worker pool: the result must be the one
// a single ordered pass gives, and a failure must name the first offending row even when several
// chunks find problems.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "graph/repo.h"
#include "test_tables.h"

namespace qv {
namespace {

using namespace qv::testing;

// These sizes are large enough for ingestion to split the tables over the worker pool.
constexpr std::uint64_t kNodes = 80'000;
constexpr std::uint64_t kEdges = 200'000;

// The columns are kept as plain vectors so that a case can spoil rows before the batches are
// built. column() turns a vector into a u64 Arrow array with no nulls.
struct Tables {
  std::vector<std::uint64_t> nodes, ids, src, dest;

  std::shared_ptr<arrow::RecordBatch> node_batch() const { return batch({{"id", column(nodes)}}); }
  std::shared_ptr<arrow::RecordBatch> edge_batch() const {
    return batch({{"id", column(ids)}, {"src", column(src)}, {"dest", column(dest)}});
  }
  static std::shared_ptr<arrow::Array> column(const std::vector<std::uint64_t>& v) {
    return u64_array(std::vector<std::optional<std::uint64_t>>(v.begin(), v.end()));
  }
};

// Compact uses k*3+1, shuffled. Wide uses (k<<40)+11, which spreads ids over most of the u64
// range. Rows makes each id equal to its row.
enum class EdgeIds { Compact, Wide, Rows };

// Shuffled node ids with a stride, or the rows; edge ids either compact (a shuffled stride),
// spread over the whole u64 range, or the rows; endpoints drawn at random (with parallel edges
// and self-loops).
Tables make_tables(bool dense_nodes, EdgeIds edge_ids) {
  // The fixed seed makes the tables the same on every run, so expected messages can name exact
  // rows and ids.
  std::mt19937_64 rng(7);
  Tables t;
  t.nodes.resize(kNodes);
  std::iota(t.nodes.begin(), t.nodes.end(), 0);
  if (!dense_nodes) {
    // Sparse ids are 7i+3 (3, 10, …, 559,996), shuffled. Dense ids stay 0..kNodes-1 in order, so
    // each id equals its row.
    for (auto& id : t.nodes) id = id * 7 + 3;
    std::shuffle(t.nodes.begin(), t.nodes.end(), rng);
  }
  t.ids.resize(kEdges);
  for (std::uint64_t k = 0; k < kEdges; ++k) {
    // For k = 2: Wide gives 2,199,023,255,563, Compact gives 7, and Rows gives 2.
    t.ids[k] = edge_ids == EdgeIds::Wide ? (k << 40) + 11 : edge_ids == EdgeIds::Rows ? k : k * 3 + 1;
  }
  // Rows ids stay unshuffled so that id k sits at row k.
  if (edge_ids != EdgeIds::Rows) std::shuffle(t.ids.begin(), t.ids.end(), rng);
  for (std::uint64_t k = 0; k < kEdges; ++k) {
    // Endpoints are drawn independently, so parallel edges and self-loops occur.
    t.src.push_back(t.nodes[rng() % kNodes]);
    t.dest.push_back(t.nodes[rng() % kNodes]);
  }
  return t;
}

TEST(IngestParallel, LargeGraphsMatchTheRowOrderBuild) {
  for (auto [dense_nodes, ids] : {std::pair{false, EdgeIds::Compact}, {false, EdgeIds::Wide},
                                  {true, EdgeIds::Compact}, {true, EdgeIds::Rows}}) {
    Tables t = make_tables(dense_nodes, ids);
    Repo r = expect_ok(Repo::from_tables(t.node_batch(), t.edge_batch()));
    // Reference: each node's run lists its edges in row order.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> runs(kNodes);
    for (std::uint32_t k = 0; k < kEdges; ++k) {
      // Both endpoints must resolve, and the internal index must map back to the same external id.
      auto s = r.internal_node(GraphId::u64(t.src[k]));
      auto d = r.internal_node(GraphId::u64(t.dest[k]));
      ASSERT_TRUE(s && d);
      ASSERT_EQ(r.external_node(*s)->as_u64(), t.src[k]);
      // Rows are visited in ascending k, so each run lists edges in the order a single row-order
      // pass would append them.
      runs[*s].emplace_back(k, *d);
    }
    const Csr& csr = r.csr();
    std::uint32_t slot = 0;
    // offsets has kNodes+1 entries, and offsets[u] is where node u's slots begin in the parallel
    // edge_ids and targets arrays. The first mismatch stops the walk.
    bool same = csr.offsets.size() == kNodes + 1;
    for (std::uint32_t u = 0; same && u < kNodes; ++u) {
      same = csr.offsets[u] == slot;
      for (auto [edge, target] : runs[u]) {
        same = same && csr.edge_ids[slot] == edge && csr.targets[slot] == target;
        ++slot;
      }
    }
    // The final offset must equal the edge count, so no slot is left over.
    EXPECT_TRUE(same && csr.offsets[kNodes] == kEdges) << "dense nodes " << dense_nodes << ", edge ids " << static_cast<int>(ids);
    // Internal edge numbers are rows, so the last internal edge maps back to the last row's id.
    EXPECT_EQ(r.external_edge(kEdges - 1)->as_u64(), t.ids[kEdges - 1]);
    // Dense ids end at kNodes-1, and 1 is not of the form 7i+3, so neither lookup should find a
    // node.
    EXPECT_EQ(r.internal_node(GraphId::u64(dense_nodes ? kNodes : 1)), std::nullopt);
  }
}

// Each case spoils rows that fall in different chunks. The error must be the one a row-order scan
// meets first.
TEST(IngestParallel, FirstOffendingRowWinsAcrossChunks) {
  // absent lies above every node id under either id scheme.
  const std::uint64_t absent = 999'999'999;
  struct Case {
    const char* name;
    bool dense_nodes;
    EdgeIds ids;
    std::function<void(Tables&)> spoil;
    std::function<std::string(const Tables&)> message;
  };
  // In the first case, the copy at row 30,000 comes before the one at row 190,000, so the message
  // names ids[10]. Where one row lacks both endpoints, src is reported before dest.
  std::vector<Case> cases = {
      {"duplicate edge ids late and early", false, EdgeIds::Compact,
       [](Tables& t) { t.ids[190'000] = t.ids[150'000]; t.ids[30'000] = t.ids[10]; },
       [](const Tables& t) { return "duplicate edge id " + std::to_string(t.ids[10]); }},
      {"duplicate wide edge ids late and early", false, EdgeIds::Wide,
       [](Tables& t) { t.ids[190'000] = t.ids[150'000]; t.ids[30'000] = t.ids[10]; },
       [](const Tables& t) { return "duplicate edge id " + std::to_string(t.ids[10]); }},
      {"duplicate whose first copy is late", false, EdgeIds::Compact,
       [](Tables& t) { t.ids[20'000] = t.ids[199'999]; },
       [](const Tables& t) { return "duplicate edge id " + std::to_string(t.ids[199'999]); }},
      {"missing src early, duplicate late", false, EdgeIds::Compact,
       [&](Tables& t) { t.src[50'000] = absent; t.ids[180'000] = t.ids[0]; },
       [](const Tables&) { return std::string("edge row 50000 references missing src 999999999"); }},
      {"duplicate early, missing dest late", false, EdgeIds::Compact,
       [&](Tables& t) { t.ids[60'000] = t.ids[3]; t.dest[150'000] = absent; },
       [](const Tables& t) { return "duplicate edge id " + std::to_string(t.ids[3]); }},
      {"missing dest and src in one row, more later", false, EdgeIds::Compact,
       [&](Tables& t) { t.dest[120'000] = absent; t.src[120'000] = absent + 1; t.src[199'000] = absent; },
       [](const Tables&) { return std::string("edge row 120000 references missing src 1000000000"); }},
      {"dense nodes: endpoints out of range late and early", true, EdgeIds::Compact,
       [&](Tables& t) { t.src[190'000] = kNodes; t.dest[60'000] = kNodes + 5; },
       [](const Tables&) { return std::string("edge row 60000 references missing dest 80005"); }},
      // Dense node and edge ids: the endpoint bound is checked by the adjacency build.
      {"rows as ids: dest out of range early, src late", true, EdgeIds::Rows,
       [&](Tables& t) { t.src[190'000] = kNodes; t.dest[60'000] = kNodes + 5; },
       [](const Tables&) { return std::string("edge row 60000 references missing dest 80005"); }},
      {"rows as ids: src out of range early, dest late", true, EdgeIds::Rows,
       [&](Tables& t) { t.src[100'000] = kNodes + 1; t.dest[150'000] = absent; },
       [](const Tables&) { return std::string("edge row 100000 references missing src 80001"); }},
      {"duplicate node ids late and early", false, EdgeIds::Compact,
       [](Tables& t) { t.nodes[70'000] = t.nodes[60'000]; t.nodes[20'000] = t.nodes[1]; },
       [](const Tables& t) { return "duplicate node id " + std::to_string(t.nodes[1]); }},
  };
  // Each case builds fresh tables, because spoil changes them.
  for (const auto& c : cases) {
    Tables t = make_tables(c.dense_nodes, c.ids);
    c.spoil(t);
    // message is computed from the spoiled tables, so ids moved by the spoil are read back
    // correctly.
    EXPECT_EQ(error_text(Repo::from_tables(t.node_batch(), t.edge_batch())), c.message(t)) << c.name;
  }
}

}  // namespace
}  // namespace qv
