/*
 * Tests Repo::from_tables, which builds a graph from an Arrow nodes table and an edges table. Each
 * test builds its tables with the test_tables.h helpers, then either unwraps the result with
 * expect_ok or checks the exact error text with error_text. The tests cover how the identity
 * scheme is chosen, the order in which ingestion errors are reported, how payloads are replaced,
 * how the lazily built degree caches behave under concurrent first use, and how slot order of
 * edges is detected.
 */
#include "graph/repo.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_tables.h"

namespace qv {
namespace {

using namespace qv::testing;
using OptU = std::optional<std::uint64_t>;
using OptS = std::optional<std::string>;

TEST(Repo, DenseU64AndStrIdentities) {
  // Node ids 0,1,2 in row order with edge ids 0,1 give the dense identity, where an external id is
  // its own internal slot.
  Repo dense = expect_ok(Repo::from_tables(u64_nodes({0, 1, 2}), u64_edges({{0, 0, 1}, {1, 1, 2}})));
  EXPECT_TRUE(std::holds_alternative<DenseIdentity>(dense.identity()));
  EXPECT_EQ(dense.internal_node(GraphId::u64(2)), 2u);
  // With three nodes, id 3 is past the end and has no slot. A string id never matches in a
  // u64-keyed repo.
  EXPECT_EQ(dense.internal_node(GraphId::u64(3)), std::nullopt);
  EXPECT_EQ(dense.internal_node(GraphId::str("1")), std::nullopt);

  // Same ids out of order, a gap, or dense nodes with non-dense edges: a U64 map.
  for (auto [nodes, edges] : std::vector<std::pair<std::vector<std::uint64_t>, std::vector<EdgeRow>>>{
           {{1, 0, 2}, {{0, 0, 1}}}, {{0, 1, 5}, {{0, 0, 1}}}, {{0, 1, 2}, {{7, 0, 1}}}}) {
    // The three cases are a permutation, a gap (5) and dense nodes with edge id 7. Each forces a
    // U64 map, which maps every id to its row index, so the third row's id maps to slot 2.
    Repo r = expect_ok(Repo::from_tables(u64_nodes(nodes), u64_edges(edges)));
    ASSERT_TRUE(std::holds_alternative<U64Identity>(r.identity()));
    EXPECT_EQ(r.internal_node(GraphId::u64(nodes[2])), 2u);
    EXPECT_EQ(r.external_node(0)->as_u64(), nodes[0]);
    EXPECT_EQ(r.external_edge(0)->as_u64(), edges[0].id);
    // Slots run 0..2, so slot 3 has no external id.
    EXPECT_EQ(r.external_node(3), std::nullopt);
  }

  // The empty string is an ordinary id here, taking row 2. The "w" column is the only non-id node
  // column.
  auto nodes = batch({{"id", str_array({"a", "b", ""})}, {"w", i64_array({1, 2, 3})}});
  auto edges = batch({{"id", str_array({"e1"})}, {"src", str_array({"b"})}, {"dest", str_array({""})}});
  Repo s = expect_ok(Repo::from_tables(nodes, edges));
  EXPECT_EQ(s.id_kind(), IdKind::Str);
  // "" resolves to slot 2, its row index, and is not treated as missing.
  EXPECT_EQ(s.internal_node(GraphId::str("")), 2u);
  EXPECT_EQ(s.internal_node(GraphId::u64(0)), std::nullopt);
  EXPECT_EQ(s.external_edge(0)->as_str(), "e1");
  // The single edge goes from "b" (slot 1) to "" (slot 2), so the CSR target list holds just 2.
  EXPECT_EQ(s.csr().targets, (U32Vector{2}));
  // The id column is dropped from node payloads, which leaves only "w".
  EXPECT_EQ(s.node_payloads()->num_columns(), 1);
  EXPECT_EQ(s.edge_payloads()->num_columns(), 0);
  // The edges table has only id/src/dest, so its payload batch keeps no columns but still keeps
  // the edge count as rows.
  EXPECT_EQ(s.edge_payloads()->num_rows(), 1);  // no columns, still one row per edge
}

// Large string, string view and plain string columns all count as the same Str id kind, so they
// can be mixed across id, src and dest.
TEST(Repo, MixedStringLayoutsAreOneKind) {
  arrow::LargeStringBuilder large;
  ASSERT_TRUE(large.AppendValues({"a", "b"}).ok());
  arrow::StringViewBuilder view;
  ASSERT_TRUE(view.Append("b").ok());
  auto nodes = batch({{"id", str_array({"a", "b"})}});
  // src is the first element of the large array, "a" (slot 0). dest is "b" (slot 1), so the only
  // target is 1.
  auto edges = batch({{"id", view.Finish().ValueOrDie()},
                      {"src", large.Finish().ValueOrDie()->Slice(0, 1)},
                      {"dest", str_array({"b"})}});
  Repo r = expect_ok(Repo::from_tables(nodes, edges));
  EXPECT_EQ(r.csr().targets, (U32Vector{1}));
}

// Each case is built to trip one check while passing every earlier one. The expected messages
// therefore pin the order: 'type' columns, then required columns and id kinds, then null ids, then
// duplicates, then dangling src/dest references.
TEST(Repo, IngestionErrorsInOrder) {
  auto ids = [](std::vector<OptU> v) { return u64_array(v); };
  auto strs = [](std::vector<OptS> v) { return str_array(v); };
  struct Case {
    const char* name;
    std::shared_ptr<arrow::RecordBatch> nodes, edges;
    std::string message;
  };
  auto good_edges = u64_edges({{0, 0, 1}});
  // The "wide id range" case (1<<62 = 4611686018427387904) checks that duplicates are still found
  // among sparse, huge ids. "empty nodes" checks that src is reported before dest.
  std::vector<Case> cases = {
      {"type not string (before ids)",
       batch({{"id", i64_array({0})}, {"type", i64_array({1})}}), good_edges,
       "validation failed for nodes table: 'type' must be a string when present"},
      {"edge type not string",
       u64_nodes({0, 1}), batch({{"id", ids({0})}, {"src", ids({0})}, {"dest", ids({1})}, {"type", i64_array({1})}}),
       "validation failed for edges table: 'type' must be a string when present"},
      {"node id missing", batch({{"w", i64_array({0})}}), good_edges,
       "validation failed for nodes table: Missing the 'id' column"},
      {"node id Int64", batch({{"id", i64_array({0})}}), good_edges,
       "validation failed for nodes table: 'id' must be UInt64 or string (actual type: Int64)"},
      {"edge dest missing", u64_nodes({0, 1}), batch({{"id", ids({0})}, {"src", ids({0})}}),
       "validation failed for edges table: Missing the 'dest' column"},
      {"edge id kind differs", u64_nodes({0, 1}),
       batch({{"id", strs({"x"})}, {"src", ids({0})}, {"dest", ids({1})}}),
       "validation failed for edges table: 'id' must use the same ID type as nodes.id"},
      {"null node id", batch({{"id", ids({0, std::nullopt})}}), good_edges, "nodes row 1 has null id"},
      {"duplicate node", u64_nodes({5, 5}), good_edges, "duplicate node id 5"},
      {"duplicate str node", batch({{"id", strs({"a", "a"})}}),
       batch({{"id", strs({})}, {"src", strs({})}, {"dest", strs({})}}), "duplicate node id \"a\""},
      {"null edge id", u64_nodes({0, 1}),
       batch({{"id", ids({std::nullopt})}, {"src", ids({std::nullopt})}, {"dest", ids({1})}}),
       "edges row 0 has null id"},
      {"null src", u64_nodes({0, 1}),
       batch({{"id", ids({0, 1})}, {"src", ids({0, std::nullopt})}, {"dest", ids({1, 1})}}),
       "edges row 1 has null src"},
      {"null dest", u64_nodes({0, 1}),
       batch({{"id", ids({0})}, {"src", ids({0})}, {"dest", ids({std::nullopt})}}), "edges row 0 has null dest"},
      {"duplicate edge before missing src", u64_nodes({0, 1}), u64_edges({{4, 0, 1}, {4, 9, 1}}),
       "duplicate edge id 4"},
      {"duplicate edge id over a wide id range", u64_nodes({0, 1}),
       u64_edges({{1ULL << 62, 0, 1}, {5, 1, 0}, {1ULL << 62, 0, 0}}), "duplicate edge id 4611686018427387904"},
      {"missing src", u64_nodes({0, 1}), u64_edges({{0, 0, 1}, {1, 9, 1}}), "edge row 1 references missing src 9"},
      {"missing dest", u64_nodes({0, 1}), u64_edges({{0, 0, 8}}), "edge row 0 references missing dest 8"},
      {"empty nodes", u64_nodes({}), u64_edges({{0, 3, 4}}), "edge row 0 references missing src 3"},
      {"missing str dest", batch({{"id", strs({"a"})}}),
       batch({{"id", strs({"e"})}, {"src", strs({"a"})}, {"dest", strs({"q\""})}}),
       "edge row 0 references missing dest \"q\\\"\""},
  };
  for (const auto& c : cases) {
    // error_text also fails the case if from_tables succeeds, returning "<ok>" so the mismatch is
    // visible.
    EXPECT_EQ(error_text(Repo::from_tables(c.nodes, c.edges)), c.message) << c.name;
  }
}

// Zero nodes and zero edges still give a dense identity. The CSR offsets array has node_count+1
// entries, here the single 0.
TEST(Repo, EmptyTablesGiveDenseGraph) {
  Repo r = expect_ok(Repo::from_tables(u64_nodes({}), u64_edges({})));
  EXPECT_TRUE(std::holds_alternative<DenseIdentity>(r.identity()));
  EXPECT_EQ(r.node_count(), 0u);
  EXPECT_EQ(r.csr().offsets, (U32Vector{0}));
  EXPECT_TRUE(r.degrees().empty());
}

// set_payloads checks the node row count before the edge row count. When a check fails, the
// previous payloads stay in place.
TEST(Repo, SetPayloadsChecksRowsAndKeepsOldOnFailure) {
  Repo r = expect_ok(Repo::from_tables(batch({{"id", u64_array({0, 1})}, {"w", i64_array({1, 2})}}),
                                       u64_edges({{0, 0, 1}})));
  auto old_nodes = r.node_payloads();
  auto bad_nodes = r.set_payloads(batch({{"x", i64_array({1, 2, 3})}}), batch({{"y", i64_array({1})}}));
  ASSERT_FALSE(bad_nodes.ok());
  EXPECT_EQ(bad_nodes.error().display(), "projected nodes table has 3 rows but topology expects 2");
  // The payload is compared as a pointer: the very same batch object is still held.
  EXPECT_EQ(r.node_payloads(), old_nodes);
  // An explicit row count of 0 is passed, giving an edge batch with 0 rows against 1 edge.
  auto bad_edges = r.set_payloads(batch({{"x", i64_array({1, 2})}}), batch({{"y", i64_array({})}}, 0));
  ASSERT_FALSE(bad_edges.ok());
  EXPECT_EQ(bad_edges.error().display(), "projected edges table has 0 rows but topology expects 1");

  ASSERT_TRUE(r.set_payloads(batch({{"id", u64_array({0, 1})}, {"x", i64_array({1, 2})}}),
                             batch({{"y", i64_array({7})}}))
                  .ok());
  EXPECT_EQ(r.node_payloads()->schema()->field_names(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(r.edge_payloads()->schema()->field_names(), (std::vector<std::string>{"y"}));
}

// Four threads race on the first degrees() call. All four must get the same vector address, which
// shows the cache is built once and then shared.
TEST(Repo, LazyCachesBuildOnceUnderConcurrentFirstUse) {
  Repo r = expect_ok(Repo::from_tables(u64_nodes({0, 1, 2}), u64_edges({{0, 0, 1}, {1, 0, 0}, {2, 2, 1}})));
  const std::vector<std::uint64_t>* seen[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &r.degrees(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // The edges are 0→1, 0→0 and 2→1. Node 0 has out 2 and in 1 (the self-loop counts on both
  // sides), giving 3. Node 1 has in 2, giving 2. Node 2 has out 1, giving 1.
  EXPECT_EQ(*seen[0], (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(r.in_degrees(), (std::vector<std::uint64_t>{1, 2, 0}));
  EXPECT_EQ(r.out_degrees(), (std::vector<std::uint64_t>{2, 0, 1}));
  // Incoming edges are grouped by destination. Dest 0 has source 0, and dest 1 has sources 0 and
  // 2, giving {0,0,2}.
  EXPECT_EQ(r.incoming().sources, (U32Vector{0, 0, 2}));
}

// edges_in_slot_order is true only when edge rows have non-decreasing source slots. No edges
// counts as ordered, and a single drop anywhere (even in the last row) makes it false.
TEST(Repo, EdgesInSlotOrderOnlyWhenEdgeRowsAreSortedBySource) {
  struct Case {
    const char* name;
    std::vector<EdgeRow> edges;
    bool in_order;
  };
  const std::vector<Case> cases = {
      {"no edges", {}, true},
      {"sorted by source", {{0, 0, 1}, {1, 0, 2}, {2, 1, 0}, {3, 2, 2}}, true},
      {"a later source first", {{0, 1, 0}, {1, 0, 2}}, false},
      {"sorted but for the last row", {{0, 0, 1}, {1, 2, 0}, {2, 1, 1}}, false},
  };
  for (const auto& c : cases) {
    Repo r = expect_ok(Repo::from_tables(u64_nodes({0, 1, 2}), u64_edges(c.edges)));
    EXPECT_EQ(r.edges_in_slot_order(), c.in_order) << c.name;
  }
}

}  // namespace
}  // namespace qv
