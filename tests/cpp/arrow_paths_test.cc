// What the Python tests cannot reach: owned paths whose states disagree on their variables,
// batches typed across a stream, and sizes that do not match the paths.
#include "traversal/arrow_paths.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "test_tables.h"

namespace qv {
namespace {

OwnedGraphPath owned(std::vector<std::uint64_t> nodes, NamedState state,
                     std::optional<std::vector<NamedState>> steps = std::nullopt) {
  OwnedGraphPath path;
  for (std::uint64_t n : nodes) path.nodes.push_back(OwnedGraphId::u64(n));
  for (std::size_t k = 1; k < nodes.size(); ++k) path.edges.push_back(OwnedGraphId::u64(100 + k));
  path.state = std::move(state);
  path.intermediate_states = std::move(steps);
  return path;
}

// The display form of the array `text` (Arrow's JSON notation) makes, to compare columns with.
std::string array_text(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  return arrow::json::ArrayFromJSONString(type, text).ValueOrDie()->ToString();
}

std::shared_ptr<arrow::RecordBatch> build_all(PathArrowBuilder& builder,
                                              const std::vector<OwnedGraphPath>& paths) {
  for (const auto& p : paths) builder.observe(p);
  const std::span<const OwnedGraphPath> parts[] = {paths};
  auto batch = builder.build(parts);
  EXPECT_TRUE(batch.ok()) << (batch.ok() ? "" : batch.error().display());
  return batch.ok() ? *batch : nullptr;
}

TEST(ArrowPaths, OwnedStatesJoinTheirVariablesByName) {
  // Variables in another order, missing ones, new ones, and a name given twice (the later wins,
  // as in the dict the state becomes in Python).
  std::vector<OwnedGraphPath> paths = {
      owned({1, 2}, {{"b", Value::i64(1)}, {"a", Value::str("x")}}),
      owned({1, 3}, {{"a", Value::str("y")}, {"c", Value::boolean(true)}}),
      owned({2, 3}, {{"b", Value::i64(2)}, {"b", Value::i64(3)}}),
  };
  PathArrowBuilder builder(IdKind::U64, {}, false);
  auto batch = build_all(builder, paths);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->schema()->ToString(),
            arrow::schema({arrow::field("start", arrow::uint64(), false),
                           arrow::field("nodes", arrow::large_list(arrow::field("item", arrow::uint64(), false)), false),
                           arrow::field("edges", arrow::large_list(arrow::field("item", arrow::uint64(), false)), false),
                           arrow::field("b", arrow::int64()), arrow::field("a", arrow::large_utf8()),
                           arrow::field("c", arrow::boolean())})
                ->ToString());
  EXPECT_EQ(batch->GetColumnByName("b")->ToString(), array_text(arrow::int64(), "[1, null, 3]"));
  EXPECT_EQ(batch->GetColumnByName("a")->ToString(),
            array_text(arrow::large_utf8(), R"(["x", "y", null])"));
}

TEST(ArrowPaths, StreamBatchesOnlyWiden) {
  PathArrowBuilder builder(IdKind::U64, {"v"}, false);
  struct Step {
    Value value;
    std::shared_ptr<arrow::DataType> type;
  };
  // Each batch is typed by every value so far: null, then int64, then float64 (an integer
  // among floats), then JSON text once a string arrives; an all-null batch keeps the last type.
  const std::vector<Step> steps = {
      {Value(), arrow::null()},
      {Value::u64(5), arrow::int64()},
      {Value::f64(0.5), arrow::float64()},
      {Value(), arrow::float64()},
      {Value::str("s"), arrow::large_utf8()},
  };
  for (const Step& step : steps) {
    std::vector<OwnedGraphPath> batch_paths = {owned({1, 2}, {{"v", step.value}})};
    auto batch = build_all(builder, batch_paths);
    ASSERT_NE(batch, nullptr);
    EXPECT_TRUE(batch->schema()->GetFieldByName("v")->type()->Equals(step.type))
        << step.value.debug() << " gave " << batch->schema()->GetFieldByName("v")->type()->ToString();
  }
  // The JSON form: a string is written with its quotes, so it reads back as a string.
  std::vector<OwnedGraphPath> last = {owned({1, 2}, {{"v", Value::str("t")}}),
                                      owned({1, 2}, {{"v", Value::u64(7)}})};
  auto batch = build_all(builder, last);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->GetColumnByName("v")->ToString(),
            array_text(arrow::large_utf8(), R"(["\"t\"", "7"])"));
}

TEST(ArrowPaths, CompactStatesWiderThanTheirNamesKeepTheNamedPart) {
  // Ids are rows of the string id columns.
  auto ids = std::make_shared<const CompactIds>(StrIds(testing::str_array({"a", "b"})),
                                                StrIds(testing::str_array({"e"})));
  CompactBatchBuilder packer(ids, false, 8);
  CompactPath path;
  path.ids = {0, 1, 0};
  path.state = {Value::i64(-1), Value::str("extra")};
  ASSERT_TRUE(packer.add(std::move(path)).ok());
  const std::vector<CompactBatchPtr> packed = packer.finish();
  ASSERT_EQ(packed.size(), 1u);
  PathArrowBuilder builder(IdKind::Str, {"n"}, false);
  builder.observe(CompactPathRef{packed[0].get(), 0});
  const CompactSlice parts[] = {CompactSlice(*packed[0])};
  auto batch = builder.build(parts);
  ASSERT_TRUE(batch.ok()) << batch.error().display();
  EXPECT_EQ((*batch)->num_columns(), 4);
  EXPECT_EQ((*batch)->GetColumnByName("start")->ToString(),
            array_text(arrow::large_utf8(), R"(["a"])"));
  EXPECT_EQ((*batch)->GetColumnByName("edges")->ToString(),
            array_text(arrow::large_list(arrow::field("item", arrow::large_utf8(), false)), R"([["e"]])"));
}

TEST(ArrowPaths, SizesShortOfThePathsAreAnErrorNotAnOverrun) {
  std::vector<OwnedGraphPath> paths = {owned({1, 2, 3}, {}), owned({1, 2}, {})};
  PathArrowBuilder builder(IdKind::U64, {}, false);
  for (const auto& p : paths) builder.observe(p);
  const std::span<const OwnedGraphPath> parts[] = {paths};
  struct Case {
    const char* name;
    PathBatchSizes sizes;
  };
  const std::vector<Case> cases = {
      {"rows", {.rows = 1, .nodes = 5, .edges = 3}},
      {"nodes", {.rows = 2, .nodes = 4, .edges = 3}},
      {"edges", {.rows = 2, .nodes = 5, .edges = 2}},
  };
  for (const Case& c : cases) {
    auto batch = builder.build(parts, &c.sizes);
    ASSERT_FALSE(batch.ok()) << c.name;
    EXPECT_EQ(batch.error().kind(), ErrorKind::Internal) << c.name;
  }
  const PathBatchSizes exact{.rows = 2, .nodes = 5, .edges = 3};
  EXPECT_TRUE(builder.build(parts, &exact).ok());
}

}  // namespace
}  // namespace qv
