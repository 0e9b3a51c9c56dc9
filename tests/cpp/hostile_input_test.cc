// Input built to break the module: values and column types nested past the limit, Arrow arrays
// whose offsets lie, files that are not regular files, paths that are not UTF-8, repeated
// topology columns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "arrow/schema_check.h"
#include "dsl/arrow_value.h"
#include "dsl/value.h"
#include "graph/repo.h"
#include "test_tables.h"
#include "traversal/typed/parquet_reader.h"

namespace qv {
namespace {

using namespace qv::testing;

// Wraps an i64 leaf in `depth` single-element lists: depth 0 gives the bare integer and depth 2
// gives [[1]].
Value nested_list(int depth) {
  Value v = Value::i64(1);
  for (int i = 0; i < depth; ++i) {
    ValueList items;
    items.push_back(std::move(v));
    v = Value::list(std::move(items));
  }
  return v;
}

// A scalar counts as depth 0 and an empty list as depth 1, so nested_deeper_than(v, n) holds
// exactly when v's depth exceeds n.
TEST(HostileInput, NestingIsMeasuredWithoutWalkingPastTheLimit) {
  EXPECT_FALSE(nested_deeper_than(Value::str("x"), 0));
  EXPECT_TRUE(nested_deeper_than(Value::list({}), 0));
  EXPECT_FALSE(nested_deeper_than(Value::list({}), 1));
  // Each depth is checked both at its own bound, which must not count as deeper, and one below it,
  // which must. kMaxNesting itself is included, so the limit value passes.
  for (int depth : {1, 7, kMaxNesting}) {
    const Value v = nested_list(depth);
    EXPECT_FALSE(nested_deeper_than(v, depth)) << depth;
    EXPECT_TRUE(nested_deeper_than(v, depth - 1)) << depth;
  }
  // The deepest branch counts, wherever it sits.
  StructFields fields;
  fields.emplace_back("flat", Value::i64(1));
  // The list holding an empty list is two levels deep, and the struct around it adds a third. That
  // makes the whole value deeper than 2 even though the "flat" field is shallow.
  fields.emplace_back("deep", Value::list({Value::list({})}));
  EXPECT_TRUE(nested_deeper_than(Value::struct_(std::move(fields)), 2));
  // A value three times past the limit must still report as deeper than kMaxNesting.
  EXPECT_TRUE(nested_deeper_than(nested_list(3 * kMaxNesting), kMaxNesting));
}

TEST(HostileInput, ColumnTypesNestedPastTheLimitAreRefused) {
  // Wraps an empty i64 array in `depth` list layers. Each layer's offsets buffer holds the single
  // offset 0, so every layer is an empty list array over the one below.
  auto make = [](int depth) {
    std::shared_ptr<arrow::Array> array = i64_array({});
    auto offsets = arrow::Int32Array(1, arrow::Buffer::FromString(std::string(4, '\0')));
    for (int i = 0; i < depth; ++i) {
      array = arrow::ListArray::FromArrays(offsets, *array).ValueOrDie();
    }
    return array;
  };
  // The limit itself is accepted. One more level is refused, and the message names the column and
  // the limit.
  EXPECT_TRUE(ColumnReader::from_array(make(kMaxNesting), "ok").ok());
  auto refused = ColumnReader::from_array(make(kMaxNesting + 1), "deep");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "column \"deep\" nests lists and structs deeper than " + std::to_string(kMaxNesting) + " levels");
}

// A Utf8 array straight from buffers, as a foreign producer may hand it over.
std::shared_ptr<arrow::Array> utf8(std::vector<std::int32_t> offsets, std::string data) {
  // There is one fewer row than offsets, and row i spans data[offsets[i], offsets[i+1]). For
  // example, {0, 2, 1, 3} gives three rows, and the second row runs backwards from 2 to 1.
  const auto rows = static_cast<std::int64_t>(offsets.size()) - 1;
  std::string raw(reinterpret_cast<const char*>(offsets.data()), offsets.size() * sizeof(std::int32_t));
  auto array = std::make_shared<arrow::StringArray>(rows, arrow::Buffer::FromString(std::move(raw)),
                                                    arrow::Buffer::FromString(std::move(data)));
  // The array passes Arrow's structural Validate but fails ValidateFull, which checks the offsets.
  // Code that only runs the cheaper check would accept it.
  EXPECT_TRUE(array->Validate().ok());
  EXPECT_FALSE(array->ValidateFull().ok());
  return array;
}

TEST(HostileInput, InvalidOffsetsInIdColumnsAreRefusedAtIngestion) {
  // The offsets decrease at the second row.
  auto nodes = batch({{"id", utf8({0, 2, 1, 3}, "abc")}});
  auto edges = batch({{"id", str_array({})}, {"src", str_array({})}, {"dest", str_array({})}});
  // The context lines name the table first, then the column.
  auto refused = Repo::from_tables(nodes, edges);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().context_lines(),
            (std::vector<std::string>{"validation failed for nodes table", "invalid Arrow data in column 'id'"}));

  auto good_nodes = batch({{"id", str_array({"a", "b", "c"})}});
  // The second dest row's offset, 1000, lies far past the 2-byte data buffer.
  auto bad_dest = batch({{"id", str_array({"e0", "e1"})}, {"src", str_array({"a", "b"})},
                         {"dest", utf8({0, 1000, 2}, "bc")}});
  refused = Repo::from_tables(good_nodes, bad_dest);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().context_lines(),
            (std::vector<std::string>{"validation failed for edges table", "invalid Arrow data in column 'dest'"}));
}

// Payload columns are not part of the topology. validate_payload checks one of them by name
// against a given table.
TEST(HostileInput, PayloadColumnsAreCheckedOncePerGraph) {
  auto nodes = batch({{"id", u64_array({0, 1, 2})}, {"bad", utf8({0, 1, 1000, 3}, "abc")},
                      {"good", str_array({"a", "b", "c"})}});
  Repo repo = expect_ok(Repo::from_tables(nodes, u64_edges({{0, 0, 1}})));
  // The repository's node payload table still carries the "bad" column that ingestion accepted.
  const auto& table = *repo.node_payloads();
  EXPECT_TRUE(repo.validate_payload(table, "good").ok());
  EXPECT_TRUE(repo.validate_payload(table, "missing").ok());  // binding names it
  auto first = repo.validate_payload(table, "bad");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().context_lines(),
            (std::vector<std::string>{"validation failed for nodes table", "invalid Arrow data in column 'bad'"}));
  // Asking again must give the identical error, whether or not the check is repeated.
  auto again = repo.validate_payload(table, "bad");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), first.error().display());

  // The verdicts go with the tables they were given for.
  ASSERT_TRUE(repo.set_payloads(batch({{"id", u64_array({0, 1, 2})}, {"bad", str_array({"a", "b", "c"})}}),
                                u64_edges({{0, 0, 1}}))
                  .ok());
  // After set_payloads replaces the tables, the earlier failure for "bad" must not carry over to
  // the new column, which is valid.
  EXPECT_TRUE(repo.validate_payload(*repo.node_payloads(), "bad").ok());
  // A table the repository does not hold is checked, not cached.
  auto other = batch({{"bad", utf8({0, 1, 1000, 3}, "abc")}});
  EXPECT_FALSE(repo.validate_payload(*other, "bad").ok());
  // Concurrent first binders agree.
  Repo fresh = expect_ok(Repo::from_tables(nodes, u64_edges({{0, 0, 1}})));
  // Four threads ask about "bad" at once on a repository that has not checked it yet. Every thread
  // must see the failure, so no thread may get ok while another is still checking.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (!fresh.validate_payload(*fresh.node_payloads(), "bad").ok()) failures.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 4);
}

// The schema holds "id" three times and "type" once. Only the names passed in are checked, so the
// first call passes, and the message counts every occurrence.
TEST(HostileInput, RepeatedColumnNames) {
  auto schema = arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("type", arrow::utf8()),
                               arrow::field("id", arrow::uint64()), arrow::field("id", arrow::uint64())});
  EXPECT_TRUE(refuse_repeated_columns(*schema, {"type", "src"}).ok());
  auto refused = refuse_repeated_columns(*schema, {"type", "id"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "column 'id' appears 3 times");
}

// Well-formed UTF-8 is shown unchanged. Each byte outside a valid sequence is shown as a lowercase
// \xNN escape: \xe9 followed by '-' is not a valid start, so it is escaped alone.
TEST(HostileInput, PathsShowUndecodableBytesEscaped) {
  EXPECT_EQ(display_path("/data/caf\xc3\xa9.parquet"), "/data/caf\xc3\xa9.parquet");
  EXPECT_EQ(display_path("/data/caf\xe9-\xff.parquet"), "/data/caf\\xe9-\\xff.parquet");
  // Truncated, overlong and surrogate sequences are escaped byte by byte.
  EXPECT_EQ(display_path("a\xe2\x82"), "a\\xe2\\x82");
  EXPECT_EQ(display_path("\xc0\xaf"), "\\xc0\\xaf");
  EXPECT_EQ(display_path("\xed\xa0\x80"), "\\xed\\xa0\\x80");
  // A complete four-byte sequence is kept as it is.
  EXPECT_EQ(display_path("\xf0\x9f\x99\x82"), "\xf0\x9f\x99\x82");

  // The error from opening uses the escaped form of the path.
  auto missing = FileHandle::open("/nonexistent/\xff.parquet");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().context_lines(), std::vector<std::string>{"failed to open /nonexistent/\\xff.parquet"});
}

// A FIFO, a character device (/dev/null) and a directory must each be refused with the same
// context line. The test would hang rather than fail if opening the FIFO blocked before the
// refusal.
TEST(HostileInput, OnlyRegularFilesOpen) {
  // A FIFO nobody writes to: opening it for reading in blocking mode would never return.
  char dir_template[] = "/tmp/qv_fifo_XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so dir_template then names the created directory.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const auto fifo = dir / "pipe.parquet";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/null"), dir}) {
    auto refused = FileHandle::open(path);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(refused.error().context_lines(), std::vector<std::string>{"failed to open " + path.string()});
  }
  // The full display adds the reason after the context line.
  EXPECT_EQ(FileHandle::open(fifo).error().display(), "failed to open " + fifo.string() + ": not a regular file");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
