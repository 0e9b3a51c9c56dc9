// The kernel registry, weighted_budget on both paths, and the stream wrappers.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "examples/kernels.h"
#include "graph/graph.h"
#include "test_tables.h"
#include "traversal/registry.h"

namespace qv {
namespace {

using namespace qv::testing;
using json = nlohmann::json;

// Two plain entries of one name, told apart by their builder's error: the later one must win.
Result<std::unique_ptr<RunKernel>> first_dup(const json&) { return Error("first"); }
Result<std::unique_ptr<RunKernel>> second_dup(const json&) { return Error("second"); }
const KernelEntry dup_first("registry_test_dup", &first_dup);
// Both entries are namespace-scope objects in one translation unit, so they are constructed top to
// bottom and dup_second registers after dup_first; swapping the two lines would flip
// LastRegisteredEntryWins.
const KernelEntry dup_second("registry_test_dup", &second_dup);

// On budget_graph these params admit exactly the plain path 0 1 5, spending 4 + 6 = 10, which
// several tests below expect.
const json kParams = {{"weight_col", "w"}, {"budget", 10}, {"target", 5}};

// A kernel on the plain path only, and one whose typed builder fails while its plain one builds.
Result<std::unique_ptr<RunKernel>> plain_budget(const json& params) {
  // Delegates by name to the registered weighted_budget builder, so both entries below build the
  // same plain kernel as weighted_budget itself.
  return try_build_kernel("weighted_budget", params);
}
Result<std::unique_ptr<RunTypedKernel>> failing_typed(const json&) { return Error("typed says no"); }
const KernelEntry plain_only("registry_test_plain_only", &plain_budget);
const KernelEntry both_plain("registry_test_both", &plain_budget);
// With a typed entry present, choose_runner tries it even when the graph is not file-backed, and
// its failure is reported instead of falling back to both_plain; ChoiceOfPath expects "typed says
// no" for this name.
const TypedKernelEntry both_typed("registry_test_both", &failing_typed);

// Walks the singly linked list from typed_kernel_entries() through next until null, comparing
// names exactly; an empty list gives false.
bool has_typed(std::string_view name) {
  for (const TypedKernelEntry* e = typed_kernel_entries(); e != nullptr; e = e->next) {
    if (e->name == name) return true;
  }
  return false;
}

TEST(Registry, NamesMatchByteForByte) {
  examples::link_example_kernels();
  auto built = try_build_kernel("weighted_budget", kParams);
  ASSERT_TRUE(built.ok());
  EXPECT_NE(*built, nullptr);
  EXPECT_TRUE(has_typed("weighted_budget"));
  for (std::string_view name : {"Weighted_budget", "weighted_budget ", "", "weighted"}) {
    // An unknown name is not an error for try_build_kernel: it returns ok holding a null kernel,
    // which is how the checks tell a missing name from a failing builder.
    auto none = try_build_kernel(name, kParams);
    ASSERT_TRUE(none.ok()) << name;
    EXPECT_EQ(*none, nullptr) << name;
    EXPECT_FALSE(has_typed(name)) << name;
  }
}

TEST(Registry, LastRegisteredEntryWins) {
  // Both dup builders ignore their params, so an empty object is enough; only the error text shows
  // which entry was used.
  auto built = try_build_kernel("registry_test_dup", json::object());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().display(), "second");
}

TEST(Registry, ChoiceOfPath) {
  using W = UnknownKernelWording;
  auto typed = expect_ok(choose_runner("weighted_budget", kParams, true, W::Search));
  EXPECT_TRUE(typed.typed && !typed.plain);
  auto plain = expect_ok(choose_runner("registry_test_plain_only", kParams, false, W::Search));
  EXPECT_TRUE(plain.plain && !plain.typed);
  // Each tuple is name, file_backed, wording and expected text. The wording changes only the
  // unknown-kernel message, where Search adds the clause about legacy and typed kernels. The name
  // is quoted with an inner quote escaped, as no"pe shows.
  const std::vector<std::tuple<std::string, bool, W, std::string>> failures = {
      {"registry_test_plain_only", true, W::Batches,
       "file-backed graph search requires a typed native kernel; \"registry_test_plain_only\" is "
       "not registered as typed"},
      {"registry_test_both", false, W::Search, "typed says no"},
      // A name registered nowhere is unknown on a file-backed graph too.
      {"nope", true, W::Search,
       "unknown kernel \"nope\"; no legacy or typed native kernel is registered with that name"},
      {"nope", true, W::Batches, "unknown kernel \"nope\""},
      {"no\"pe", false, W::Search,
       "unknown kernel \"no\\\"pe\"; no legacy or typed native kernel is registered with that name"},
      {"nope", false, W::Batches, "unknown kernel \"nope\""},
  };
  for (const auto& [name, file_backed, wording, message] : failures) {
    EXPECT_EQ(error_text(choose_runner(name, kParams, file_backed, wording)), message) << name;
  }
  // A builder's error passes unchanged, and nothing is looked up further.
  EXPECT_EQ(error_text(choose_runner("weighted_budget", json::object(), false, W::Search)),
            "weighted_budget: missing string param 'weight_col'");
}

TEST(WeightedBudget, ParameterMessagesInOrder) {
  const std::string weight = "weighted_budget: missing string param 'weight_col'";
  const std::string budget = "weighted_budget: missing u64 param 'budget'";
  const std::string number = "weighted_budget: 'target' number must be a u64";
  const std::string kind = "weighted_budget: 'target' must be a u64 or string node id";
  // Checks run weight_col, then budget, then target, and the first failure names the message, so
  // params that are an array, or a bad budget without weight_col, still report weight_col. budget
  // accepts only an unsigned integer (-1, 1.5, 10.0 and "10" fail). A negative or floating target
  // fails as a number; a target that is neither number nor string, absent or null fails on kind.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), weight},
      {{{"budget", -1}, {"target", true}}, weight},
      {{{"weight_col", 3}, {"budget", 1}, {"target", 1}}, weight},
      {{{"weight_col", "w"}, {"budget", -1}, {"target", 1}}, budget},
      {{{"weight_col", "w"}, {"budget", 1.5}, {"target", 1}}, budget},
      {{{"weight_col", "w"}, {"budget", 10.0}, {"target", 1}}, budget},
      {{{"weight_col", "w"}, {"budget", "10"}, {"target", 1}}, budget},
      {{{"weight_col", "w"}, {"target", 1}}, budget},
      {{{"weight_col", "w"}, {"budget", 1}, {"target", -3}}, number},
      {{{"weight_col", "w"}, {"budget", 1}, {"target", 2.0}}, number},
      {{{"weight_col", "w"}, {"budget", 1}, {"target", true}}, kind},
      {{{"weight_col", "w"}, {"budget", 1}}, kind},
      {{{"weight_col", "w"}, {"budget", 1}, {"target", nullptr}}, kind},
  };
  for (const auto& [params, message] : cases) {
    auto kernel = examples::WeightedBudget::from_params(params);
    ASSERT_FALSE(kernel.ok()) << params.dump();
    EXPECT_EQ(kernel.error().display(), message) << params.dump();
  }
  // Unknown keys such as extra are ignored, the largest u64 is a valid budget, and a string target
  // is kept as a string id.
  auto ok = examples::WeightedBudget::from_params(
      {{"weight_col", "w"}, {"budget", 18446744073709551615ULL}, {"target", "x"}, {"extra", 1}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->budget(), 18446744073709551615ULL);
  EXPECT_EQ(ok->target(), OwnedGraphId::str("x"));
}

// 0 -> 1 (w 4) -> 5 (w 6); 0 -> 2 (w null) -> 5 (w 1); 5 -> 3 (w 0); 1 -> 4 (w 2^64 - 1) -> 5.
std::shared_ptr<Graph> budget_graph() {
  auto nodes = u64_nodes({0, 1, 2, 3, 4, 5});
  auto edges = u64_edges({{10, 0, 1}, {11, 1, 5}, {12, 0, 2}, {13, 2, 5}, {14, 5, 3},
                          {15, 1, 4}, {16, 4, 5}});
  // Keeps the id, src and dest columns of u64_edges (columns 0, 1, 2) and appends w in the same
  // edge order, so each weight lines up with the edge listed in the comment above.
  edges = batch({{"id", edges->column(0)},
                 {"src", edges->column(1)},
                 {"dest", edges->column(2)},
                 {"w", u64_array({4, 6, std::nullopt, 1, 0, 18446744073709551615ULL, 1})}});
  return std::make_shared<Graph>(expect_ok(Repo::from_tables(nodes, edges)));
}

// Every run and stream here starts from node 0 with parallel off, so results of runs, cached runs
// and streams are compared under the same options.
RunOptions from_zero() {
  RunOptions options;
  options.start_nodes = {OwnedGraphId::u64(0)};
  options.parallel = false;
  return options;
}

// Nodes are joined with trailing spaces, then each state entry is appended as name=debug text with
// no separator, giving for example "0 1 5 spent=U64(10)".
std::vector<std::string> describe(const std::vector<OwnedGraphPath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string s;
    for (const auto& n : p.nodes) s += n.display() + " ";
    for (const auto& [name, value] : p.state) s += name + "=" + value.debug();
    out.push_back(s);
  }
  return out;
}

TEST(WeightedBudget, PlainAndTypedDifferOnlyOnNullWeights) {
  auto graph = budget_graph();
  // Budget 10 admits 0 1 5 exactly (4 + 6 = 10) and budget 9 drops it; 0 2 5 costs 0 + 1 = 1 in
  // the typed form under either budget.
  for (std::uint64_t budget : {10, 9}) {
    json params = {{"weight_col", "w"}, {"budget", budget}, {"target", 5}};
    auto plain = expect_ok(try_build_kernel("weighted_budget", params));
    auto plain_result = expect_ok(plain->run(*graph, from_zero()));
    std::vector<OwnedGraphPath> plain_paths = owned_paths(std::move(plain_result.paths));

    // Requires weighted_budget to be in the typed list: the walk stops only on a matching name.
    const TypedKernelEntry* entry = typed_kernel_entries();
    while (entry->name != "weighted_budget") entry = entry->next;
    auto typed = expect_ok(entry->build(params));
    TypedPayloadCache cache;
    auto typed_result = expect_ok(typed->run_eager_cached(*graph, cache, from_zero()));
    auto uncached = expect_ok(typed->run_eager(*graph, from_zero()));
    // A run through a fresh payload cache must give the same paths, in the same order, as a run
    // without one.
    EXPECT_EQ(describe(uncached.paths), describe(typed_result.paths));

    // The saturated 0 -> 1 -> 4 edge is over any budget; the target ends paths (5 -> 3 unused).
    // The null weight of 0 -> 2 rejects in the plain form and counts 0 in the typed form.
    if (budget == 10) {
      EXPECT_EQ(describe(plain_paths), (std::vector<std::string>{"0 1 5 spent=U64(10)"}));
      EXPECT_EQ(describe(typed_result.paths),
                (std::vector<std::string>{"0 1 5 spent=U64(10)", "0 2 5 spent=U64(1)"}));
    } else {
      EXPECT_TRUE(plain_paths.empty());
      EXPECT_EQ(describe(typed_result.paths), (std::vector<std::string>{"0 2 5 spent=U64(1)"}));
    }
  }
}

// Declared ahead so the test below can use it; the definition follows that test.
const TypedKernelEntry& typed_budget();

// The target is an external id: it matches the node with that id, of the same kind, whichever
// row that node has. Both paths, the typed one through a run and a stream.
TEST(WeightedBudget, TargetMatchesTheExternalIdOfTheSameKind) {
  auto str_graph = std::make_shared<const Graph>(expect_ok(Repo::from_tables(
      batch({{"id", str_array({"a", "5"})}}),
      batch({{"id", str_array({"e"})}, {"src", str_array({"a"})}, {"dest", str_array({"5"})},
             {"w", u64_array({1})}}))));
  // Node 0 has row 1 and node 7 row 0: a row index mistaken for an id would match the wrong node.
  auto u64_graph = std::make_shared<const Graph>(expect_ok(Repo::from_tables(
      batch({{"id", u64_array({7, 0})}}),
      batch({{"id", u64_array({0})}, {"src", u64_array({7})}, {"dest", u64_array({0})},
             {"w", u64_array({1})}}))));
  struct Case {
    const char* name;
    std::shared_ptr<const Graph> graph;
    OwnedGraphId start;
    json target;
    std::size_t paths;
  };
  const std::vector<Case> cases = {
      {"u64 target, string ids", str_graph, OwnedGraphId::str("a"), 5, 0},
      {"string target, string ids", str_graph, OwnedGraphId::str("a"), "5", 1},
      {"u64 target by id", u64_graph, OwnedGraphId::u64(7), 0, 1},
      {"u64 target equal to a row, not an id", u64_graph, OwnedGraphId::u64(7), 1, 0},
      {"string target, u64 ids", u64_graph, OwnedGraphId::u64(7), "0", 0},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.start_nodes = {c.start};
    const json params = {{"weight_col", "w"}, {"budget", 5}, {"target", c.target}};
    auto plain = expect_ok(try_build_kernel("weighted_budget", params));
    auto plain_result = expect_ok(plain->run(*c.graph, options));
    EXPECT_EQ(plain_result.paths.size(), c.paths) << c.name;
    // The single edge weighs 1, within budget 5, so it is accepted in every case; only the path
    // count depends on whether the target matches.
    EXPECT_EQ(plain_result.stats.accepted_edges, 1u) << c.name;

    auto typed = expect_ok(typed_budget().build(params));
    auto typed_result = expect_ok(typed->run_eager(*c.graph, options));
    EXPECT_EQ(typed_result.paths.size(), c.paths) << c.name;
    EXPECT_EQ(typed_result.stats.accepted_edges, 1u) << c.name;
    TypedPayloadCache cache;
    auto stream = expect_ok(typed->stream_eager_cached(c.graph, cache, options));
    std::size_t streamed = 0;
    while (auto got = expect_ok(stream->next_batch(4))) streamed += got->paths.size();
    EXPECT_EQ(streamed, c.paths) << c.name;
  }
}

// Same walk as in PlainAndTypedDifferOnlyOnNullWeights, with the same requirement that the entry
// exists.
const TypedKernelEntry& typed_budget() {
  const TypedKernelEntry* entry = typed_kernel_entries();
  while (entry->name != "weighted_budget") entry = entry->next;
  return *entry;
}

TEST(Streams, TypedStreamDefersItsStart) {
  auto graph = budget_graph();
  auto typed = expect_ok(typed_budget().build(kParams));
  TypedPayloadCache cache;

  // A zero batch fails without starting, and ends the stream.
  auto zero = expect_ok(typed->stream_eager_cached(graph, cache, from_zero()));
  // A zero batch size is refused with an error; the next pull then returns ok with no batch, and
  // the statistics stay at zero because the search never started.
  auto failed = zero->next_batch(0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "batch_size must be at least 1");
  auto after = zero->next_batch(10);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
  EXPECT_EQ(zero->stats(), SearchStats{});

  // Closed before the first pull: zero statistics and the graph share released at once.
  auto closed = expect_ok(typed->stream_eager_cached(graph, cache, from_zero()));
  // The open stream holds its own share of the graph, so the count is above one until close drops
  // it back to the test's single reference.
  EXPECT_GT(graph.use_count(), 1);
  closed->close();
  EXPECT_EQ(graph.use_count(), 1);
  EXPECT_EQ(closed->stats(), SearchStats{});

  // Pulled to the end: the share goes with the last pull and close changes nothing.
  auto stream = expect_ok(typed->stream_eager_cached(graph, cache, from_zero()));
  std::size_t paths = 0;
  for (;;) {
    // With batch size 1 each non-empty pull carries exactly one path; under kParams the typed
    // kernel finds two, 0 1 5 and 0 2 5, and both end at the target, matching stopped_paths of 2.
    auto batch = expect_ok(stream->next_batch(1));
    if (!batch) break;
    EXPECT_EQ(batch->paths.size(), 1u);
    paths += batch->paths.size();
  }
  EXPECT_EQ(paths, 2u);
  EXPECT_EQ(graph.use_count(), 1);
  const SearchStats final_stats = stream->stats();
  EXPECT_EQ(final_stats.stopped_paths, 2u);
  stream->close();
  // Close after the stream is exhausted leaves the statistics as they were at the last pull.
  EXPECT_EQ(stream->stats(), final_stats);
}

TEST(Streams, PlainStreamMatchesRunAndChecksOptions) {
  auto graph = budget_graph();
  auto plain = expect_ok(try_build_kernel("weighted_budget", kParams));
  RunOptions bad = from_zero();
  bad.max_visits_per_node = 0;
  // Options are checked before the stream is built, so the refusal leaves no share of the graph
  // behind.
  auto refused = plain->stream(graph, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "max_visits_per_node must be at least 1");
  EXPECT_EQ(graph.use_count(), 1);

  auto stream = expect_ok(plain->stream(graph, from_zero()));
  auto batch = expect_ok(stream->next_batch(5));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(describe(batch->paths), (std::vector<std::string>{"0 1 5 spent=U64(10)"}));
  // One pull of 5 returns the only plain path; the next pull is empty, and by then the stream has
  // released the graph.
  EXPECT_FALSE(expect_ok(stream->next_batch(5)).has_value());
  EXPECT_EQ(graph.use_count(), 1);
  // The streamed statistics must equal those of a separate run with the same options.
  EXPECT_EQ(stream->stats(), expect_ok(plain->run(*graph, from_zero())).stats);
}

}  // namespace
}  // namespace qv
