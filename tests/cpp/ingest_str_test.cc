// String ids: the column reader over the three Arrow layouts, the node index filled from several
// threads, and ingestion of tables large enough to be split over the worker pool, whose result
// must be the row-order one and whose failures must name the first offending row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/worker_pool.h"
#include "graph/repo.h"
#include "graph/str_index.h"
#include "test_tables.h"

namespace qv {
namespace {

using namespace qv::testing;

enum class Layout { Utf8, Large, View };
constexpr Layout kLayouts[] = {Layout::Utf8, Layout::Large, Layout::View};
const char* name(Layout l) { return l == Layout::Utf8 ? "utf8" : l == Layout::Large ? "large_utf8" : "utf8_view"; }

// The strings as a column of `layout`; with `sliced`, a slice of a longer array (rows before and
// after it), so that reading must honour the array's offset.
std::shared_ptr<arrow::Array> column(const std::vector<std::optional<std::string>>& v, Layout layout,
                                     bool sliced = false) {
  auto fill = [&](auto& b) {
    auto add = [&](const std::optional<std::string>& s) {
      EXPECT_TRUE((s ? b.Append(*s) : b.AppendNull()).ok());
    };
    if (sliced) {
      for (const char* pad : {"pad-before-0", "pad-before-1 longer than twelve bytes", ""}) add(pad);
    }
    for (const auto& s : v) add(s);
    if (sliced) add(std::string("pad-after"));
    std::shared_ptr<arrow::Array> out = b.Finish().ValueOrDie();
    return sliced ? out->Slice(3, static_cast<std::int64_t>(v.size())) : out;
  };
  if (layout == Layout::Utf8) {
    arrow::StringBuilder b;
    return fill(b);
  }
  if (layout == Layout::Large) {
    arrow::LargeStringBuilder b;
    return fill(b);
  }
  arrow::StringViewBuilder b;
  return fill(b);
}

std::shared_ptr<arrow::Array> column(const std::vector<std::string>& v, Layout layout, bool sliced = false) {
  return column(std::vector<std::optional<std::string>>(v.begin(), v.end()), layout, sliced);
}

TEST(StrIds, ReadsEveryLayoutAndSlice) {
  const std::vector<std::optional<std::string>> v = {
      "a", "", std::nullopt, "exactly12by", "a string longer than twelve bytes", std::string("\0x", 2)};
  for (Layout layout : kLayouts) {
    for (bool sliced : {false, true}) {
      StrIds ids(column(v, layout, sliced));
      ASSERT_EQ(ids.size(), v.size());
      EXPECT_TRUE(ids.has_nulls());
      for (std::size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(ids.is_null(i), !v[i].has_value()) << name(layout) << " " << sliced << " " << i;
        if (v[i]) EXPECT_EQ(ids[i], *v[i]) << name(layout) << " " << sliced << " " << i;
      }
    }
  }
}

// Every id inserted from several threads at once, with hashes made to collide: few home slots and
// one tag for all, so that probe chains are long and the tag never tells ids apart. Each distinct
// id must be inserted exactly once, repeats refused, and every id found at a row that holds it.
TEST(IngestParallel, StrIndexConcurrentInsertsWithCollidingHashes) {
  constexpr std::size_t kDistinct = 3000, kCopies = 3;
  std::vector<std::string> v;
  for (std::size_t c = 0; c < kCopies; ++c) {
    for (std::size_t i = 0; i < kDistinct; ++i) v.push_back(i == 0 ? "" : "id" + std::to_string(i));
  }
  std::shuffle(v.begin(), v.end(), std::mt19937_64(3));
  for (auto weak_hash : std::vector<std::function<std::uint64_t(std::string_view)>>{
           [](std::string_view s) { return str_hash(s) & 63; },  // one tag, 64 homes
           [](std::string_view) { return std::uint64_t{0}; },    // every id on one chain
           [](std::string_view s) { return str_hash(s); }}) {
    StrIds ids(column(v, Layout::Utf8));
    StrIndex index(ids, v.size());
    std::atomic<std::size_t> inserted{0};
    const std::size_t tasks = 8, per = (v.size() + tasks - 1) / tasks;
    run_on_pool(tasks, [&](std::size_t t) {
      for (std::size_t j = t * per; j < std::min(v.size(), (t + 1) * per); ++j) {
        if (index.insert(static_cast<std::uint32_t>(j), weak_hash(v[j]))) ++inserted;
      }
      return true;
    });
    EXPECT_EQ(inserted.load(), kDistinct);
    for (std::size_t j = 0; j < v.size(); ++j) {
      auto row = index.find(v[j], weak_hash(v[j]));
      ASSERT_TRUE(row.has_value()) << v[j];
      EXPECT_EQ(v[*row], v[j]);
    }
    EXPECT_EQ(index.find("absent", weak_hash("absent")), std::nullopt);
    EXPECT_EQ(index.find("id", weak_hash("id")), std::nullopt);  // a prefix of ids present
  }
}

constexpr std::uint64_t kNodes = 80'000;
constexpr std::uint64_t kEdges = 200'000;

struct Tables {
  std::vector<std::string> nodes, ids, src, dest;
  Layout layout = Layout::Utf8;
  bool sliced = false;

  std::shared_ptr<arrow::RecordBatch> node_batch() const { return batch({{"id", column(nodes, layout, sliced)}}); }
  std::shared_ptr<arrow::RecordBatch> edge_batch() const {
    return batch({{"id", column(ids, layout, sliced)},
                  {"src", column(src, layout, sliced)},
                  {"dest", column(dest, layout, sliced)}});
  }
};

// Node ids of mixed lengths (the empty string among them, long ones that Utf8View keeps out of
// line), shuffled; edge ids likewise; endpoints drawn at random (parallel edges and self-loops).
Tables make_tables(Layout layout, bool sliced) {
  std::mt19937_64 rng(11);
  Tables t;
  t.layout = layout;
  t.sliced = sliced;
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    t.nodes.push_back(i == 0 ? "" : i % 3 == 0 ? "node/with/a/long/path/" + std::to_string(i) : "n" + std::to_string(i));
  }
  std::shuffle(t.nodes.begin(), t.nodes.end(), rng);
  for (std::uint64_t k = 0; k < kEdges; ++k) t.ids.push_back((k % 2 ? "edge-" : "e") + std::to_string(k * 7 + 1));
  std::shuffle(t.ids.begin(), t.ids.end(), rng);
  for (std::uint64_t k = 0; k < kEdges; ++k) {
    t.src.push_back(t.nodes[rng() % kNodes]);
    t.dest.push_back(t.nodes[rng() % kNodes]);
  }
  return t;
}

TEST(IngestParallel, StringGraphsMatchTheRowOrderBuild) {
  for (Layout layout : kLayouts) {
    for (bool sliced : {false, true}) {
      SCOPED_TRACE(std::string(name(layout)) + (sliced ? " sliced" : ""));
      Tables t = make_tables(layout, sliced);
      std::unordered_map<std::string, std::uint32_t> row_of;
      for (std::uint32_t j = 0; j < kNodes; ++j) row_of[t.nodes[j]] = j;
      // The tables are dropped once ingested: the graph alone must keep the id buffers alive.
      Repo r = expect_ok(Repo::from_tables(t.node_batch(), t.edge_batch()));
      ASSERT_EQ(r.id_kind(), IdKind::Str);
      std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> runs(kNodes);
      for (std::uint32_t k = 0; k < kEdges; ++k) runs[row_of.at(t.src[k])].emplace_back(k, row_of.at(t.dest[k]));
      const Csr& csr = r.csr();
      std::uint32_t slot = 0;
      bool same = csr.offsets.size() == kNodes + 1;
      for (std::uint32_t u = 0; same && u < kNodes; ++u) {
        same = csr.offsets[u] == slot;
        for (auto [edge, target] : runs[u]) {
          same = same && csr.edge_ids[slot] == edge && csr.targets[slot] == target;
          ++slot;
        }
      }
      EXPECT_TRUE(same);
      for (std::uint32_t j = 0; j < kNodes; j += 97) {
        EXPECT_EQ(r.internal_node(GraphId::str(t.nodes[j])), j);
        EXPECT_EQ(r.external_node(j)->as_str(), t.nodes[j]);
      }
      EXPECT_EQ(r.internal_node(GraphId::str("")), row_of.at(""));
      for (std::uint32_t k = 0; k < kEdges; k += 101) EXPECT_EQ(r.external_edge(k)->as_str(), t.ids[k]);
      EXPECT_EQ(r.internal_node(GraphId::str("pad-after")), std::nullopt);
      EXPECT_EQ(r.internal_node(GraphId::str("n")), std::nullopt);
      EXPECT_EQ(r.internal_node(GraphId::u64(1)), std::nullopt);
    }
  }
}

TEST(IngestParallel, StringIdErrorsNameTheFirstOffendingRow) {
  struct Case {
    const char* name;
    std::function<void(Tables&)> spoil;
    std::function<std::string(const Tables&)> message;
  };
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  std::vector<Case> cases = {
      {"duplicate edge ids late and early",
       [](Tables& t) { t.ids[190'000] = t.ids[150'000]; t.ids[30'000] = t.ids[10]; },
       [&](const Tables& t) { return "duplicate edge id " + quoted(t.ids[10]); }},
      {"duplicate whose first copy is late", [](Tables& t) { t.ids[20'000] = t.ids[199'999]; },
       [&](const Tables& t) { return "duplicate edge id " + quoted(t.ids[199'999]); }},
      {"every edge id twice, in every chunk",
       [](Tables& t) { for (std::uint64_t k = 0; k < kEdges; ++k) t.ids[k] = t.ids[k % 1000]; },
       [&](const Tables& t) { return "duplicate edge id " + quoted(t.ids[0]); }},
      {"empty edge id twice", [](Tables& t) { t.ids[150'000] = ""; t.ids[160'000] = ""; },
       [](const Tables&) { return std::string("duplicate edge id \"\""); }},
      {"missing src early, duplicate late",
       [](Tables& t) { t.src[50'000] = "nowhere"; t.ids[180'000] = t.ids[0]; },
       [](const Tables&) { return std::string("edge row 50000 references missing src \"nowhere\""); }},
      {"duplicate early, missing dest late",
       [](Tables& t) { t.ids[60'000] = t.ids[3]; t.dest[150'000] = "nowhere"; },
       [&](const Tables& t) { return "duplicate edge id " + quoted(t.ids[3]); }},
      {"missing dest and src in one row, more later",
       [](Tables& t) { t.dest[120'000] = "x"; t.src[120'000] = "y"; t.src[199'000] = "z"; },
       [](const Tables&) { return std::string("edge row 120000 references missing src \"y\""); }},
      {"missing endpoint that is a prefix of a node id",
       [](Tables& t) { t.dest[170'000] = "n"; },
       [](const Tables&) { return std::string("edge row 170000 references missing dest \"n\""); }},
      {"duplicate node ids late and early",
       [](Tables& t) { t.nodes[70'000] = t.nodes[60'000]; t.nodes[20'000] = t.nodes[1]; },
       [&](const Tables& t) { return "duplicate node id " + quoted(t.nodes[1]); }},
      {"every node id twice", [](Tables& t) { for (std::uint64_t j = kNodes / 2; j < kNodes; ++j) t.nodes[j] = t.nodes[j - kNodes / 2]; },
       [&](const Tables& t) { return "duplicate node id " + quoted(t.nodes[0]); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Tables t = make_tables(kLayouts[i % 3], i % 2 == 1);
    c.spoil(t);
    EXPECT_EQ(error_text(Repo::from_tables(t.node_batch(), t.edge_batch())), c.message(t))
        << c.name << " (" << name(t.layout) << ")";
  }
}

// Bytes that are not UTF-8 in an edge column: the endpoint columns are not checked in full up
// front (an endpoint that names a node has a checked node id's bytes), yet the message stays the
// full check's, for the first faulty column, before any row's fault; in large tables (the split
// attempt) and small ones (row order), in every layout.
TEST(IngestParallel, EdgeColumnsThatAreNotUtf8KeepTheirMessage) {
  const std::string bad = "n\xff\xfe";  // not UTF-8, and no node id
  const std::string bad_long = "a long id, then \xc3(";  // an overlong view, a broken sequence
  struct Case {
    const char* name;
    std::function<void(Tables&)> spoil;
    const char* column;  // the column whose full check must fail first
  };
  const std::vector<Case> cases = {
      {"src late", [&](Tables& t) { t.src[t.src.size() - 3] = bad; }, "src"},
      {"dest early, after a duplicate edge id",
       [&](Tables& t) { t.ids[7] = t.ids[2]; t.dest[11] = bad_long; }, "dest"},
      {"dest, after a missing src", [&](Tables& t) { t.src[1] = "nowhere"; t.dest[5] = bad; }, "dest"},
      {"edge id", [&](Tables& t) { t.ids[t.ids.size() / 2] = bad_long; }, "id"},
      {"dest and an edge id", [&](Tables& t) { t.dest[3] = bad; t.ids[t.ids.size() - 1] = bad; }, "id"},
      {"src and dest", [&](Tables& t) { t.dest[2] = bad; t.src[t.src.size() - 1] = bad_long; }, "src"},
  };
  for (bool large : {true, false}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Tables t = make_tables(kLayouts[i % 3], i % 2 == 1);
      if (!large) {  // too small to split: the row-order pass alone
        t.nodes.resize(1000);
        t.ids.resize(20);
        t.src.resize(20);
        t.dest.resize(20);
        for (std::size_t k = 0; k < 20; ++k) {
          t.src[k] = t.nodes[k * 37 % 1000];
          t.dest[k] = t.nodes[k * 53 % 1000];
        }
      }
      c.spoil(t);
      auto edges = t.edge_batch();
      const auto verdict = edges->GetColumnByName(c.column)->ValidateFull();
      ASSERT_FALSE(verdict.ok()) << c.name;
      EXPECT_EQ(error_text(Repo::from_tables(t.node_batch(), edges)),
                "validation failed for edges table: invalid Arrow data in column '" +
                    std::string(c.column) + "': " + verdict.message())
          << c.name << " (" << name(t.layout) << (large ? ", large" : ", small") << ")";
    }
  }
  // A node id that is not UTF-8 is refused for the node table, whatever the edges hold.
  Tables t = make_tables(Layout::Utf8, false);
  t.nodes[5] = bad;
  t.src[9] = bad;
  EXPECT_EQ(error_text(Repo::from_tables(t.node_batch(), t.edge_batch())).rfind(
                "validation failed for nodes table: invalid Arrow data in column 'id': ", 0),
            0u);
}

// Nulls in a large table: the row-order checks answer, null before duplicate in row order.
TEST(IngestParallel, NullStringIdsInLargeTables) {
  Tables t = make_tables(Layout::View, false);
  t.ids[100'000] = t.ids[5];
  auto src = column(std::vector<std::optional<std::string>>(t.src.begin(), t.src.end()), t.layout);
  std::vector<std::optional<std::string>> dest(t.dest.begin(), t.dest.end());
  dest[90'000] = std::nullopt;
  auto edges = batch({{"id", column(t.ids, t.layout)}, {"src", src}, {"dest", column(dest, t.layout)}});
  EXPECT_EQ(error_text(Repo::from_tables(t.node_batch(), edges)), "edges row 90000 has null dest");
}

}  // namespace
}  // namespace qv
