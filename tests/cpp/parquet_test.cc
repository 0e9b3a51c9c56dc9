/*
 * Tests the parquet payload layer at three levels: in-memory batch helpers, whole-file reads, and
 * lazy row selection through ParquetPayloadFile. The batch helpers alias, project and concatenate
 * columns and read cells as u64. The whole-file reads cover projected payloads and graph topology.
 * The ParquetTest fixture writes fresh files into a per-test directory, often with small row
 * groups so that reads cross group boundaries. Each reader's output is compared with the in-memory
 * batch the file was written from, including from several threads sharing one opened file, and
 * each unreadable-file case must give the same message prefix from every entry point.
 */
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "test_tables.h"
#include "traversal/typed/parquet_files.h"
#include "traversal/typed/parquet_payload_file.h"
#include "traversal/typed/payload_batch.h"

namespace qv {
namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

// Builds a Float64 array with no nulls; a failed append is reported through EXPECT rather than
// aborting, while a failed Finish aborts through ValueOrDie.
std::shared_ptr<arrow::Array> f64_array(const std::vector<double>& v) {
  arrow::DoubleBuilder b;
  EXPECT_TRUE(b.AppendValues(v).ok());
  return b.Finish().ValueOrDie();
}

// Builds an Int32 array in which each nullopt becomes a null slot, e.g. {-1, 7, nullopt} gives
// length 3 with a null at index 2.
std::shared_ptr<arrow::Array> i32_array(const std::vector<std::optional<std::int32_t>>& v) {
  arrow::Int32Builder b;
  // The conditional picks Append or AppendNull per element, so both branches yield a Status
  // checked by the same EXPECT.
  for (auto x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

// Returns n consecutive values starting at from, e.g. iota_u64(3, 100) is {100, 101, 102}; n = 0
// gives an empty vector.
std::vector<std::uint64_t> iota_u64(std::uint64_t n, std::uint64_t from = 0) {
  std::vector<std::uint64_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

// Wraps every value in an engaged optional, so u64_array builds a UInt64 column with no nulls.
std::shared_ptr<arrow::Array> u64s(const std::vector<std::uint64_t>& v) {
  return u64_array(std::vector<std::optional<std::uint64_t>>(v.begin(), v.end()));
}

// A temporary directory per test, removed afterwards.
class ParquetTest : public ::testing::Test {
 protected:
  // Naming the directory after the process id and the running test's name keeps separate test
  // processes and separate tests out of each other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarvel_parquet_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // remove_all deletes the directory together with every file the test wrote into it.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes one record batch as a parquet file in the test directory, split into row groups of at
  // most row_group_rows rows; the default of 1 << 20 (1048576) keeps every batch in these tests in
  // a single group.
  fs::path write(const std::string& name, const std::shared_ptr<arrow::RecordBatch>& batch,
                 std::int64_t row_group_rows = 1 << 20) {
    fs::path path = dir_ / name;
    // WriteTable takes a Table, so the single batch is wrapped first.
    auto table = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
    auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
    auto status = parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, row_group_rows);
    EXPECT_TRUE(status.ok()) << status.ToString();
    // Closing flushes and releases the stream so that the reads that follow see the complete file.
    EXPECT_TRUE(out->Close().ok());
    return path;
  }
  // Writes the given bytes unchanged, used to create files that are not valid parquet.
  fs::path write_bytes(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Set in SetUp and distinct per test, so the file names used inside it can repeat across tests.
  fs::path dir_;
};

// --- record batch operations ---

TEST(PayloadBatch, AliasAndProjectShareColumns) {
  // A two-column batch used to check that aliasing renames and reorders columns without copying
  // their data.
  auto b = batch({{"a", i64_array({1, 2})}, {"b", str_array({"x", "y"})}});
  // A plain string converts to an unaliased field; aliased("b", "bee") reads column b under the
  // name bee, so the result order is bee, a.
  const PayloadField fields[] = {PayloadField::aliased("b", "bee"), "a"};
  auto aliased = expect_ok(alias_batch(b, fields));
  EXPECT_EQ(aliased->schema()->field(0)->name(), "bee");
  EXPECT_EQ(aliased->schema()->field(1)->name(), "a");
  EXPECT_EQ(aliased->column_data(0).get(), b->column_data(1).get());  // shared, not copied

  // Projecting with only the first field selects column b, and again the result points at the same
  // column data.
  auto projected = expect_ok(project_batch(*b, std::span<const PayloadField>(fields, 1)));
  EXPECT_EQ(projected->num_columns(), 1);
  EXPECT_EQ(projected->column_data(0).get(), b->column_data(1).get());

  // An empty field list keeps the row count, giving a batch with 2 rows and 0 columns.
  auto none = expect_ok(project_batch(*b, {}));
  EXPECT_EQ(none->num_columns(), 0);
  EXPECT_EQ(none->num_rows(), 2);

  // An unknown name fails both operations with the same inner message listing the available
  // fields, each under its own prefix.
  const PayloadField missing[] = {"zz"};
  EXPECT_EQ(error_text(alias_batch(b, missing)),
            "failed to alias parquet batch: no field named \"zz\" (fields: [\"a\", \"b\"])");
  EXPECT_EQ(error_text(project_batch(*b, missing)),
            "missing payload column \"zz\": no field named \"zz\" (fields: [\"a\", \"b\"])");
}

TEST(PayloadBatch, ConcatBatches) {
  // Concatenating no batches yields a batch with no columns and no rows.
  auto zero = expect_ok(concat_batches({}));
  EXPECT_EQ(zero->num_columns(), 0);
  EXPECT_EQ(zero->num_rows(), 0);

  auto one = batch({{"a", i64_array({1})}});
  // A single batch comes back as the very same object.
  EXPECT_EQ(expect_ok(concat_batches({one})).get(), one.get());

  // Rows join in argument order: 1, then 2 and 3, then 1 again.
  auto joined = expect_ok(concat_batches({one, batch({{"a", i64_array({2, 3})}}), one}));
  EXPECT_TRUE(joined->Equals(*batch({{"a", i64_array({1, 2, 3, 1})}})));

  // A column whose type differs from the first batch's is refused; only the message prefix is
  // checked here.
  EXPECT_TRUE(error_text(concat_batches({one, batch({{"a", str_array({"x"})}})}))
                  .starts_with("failed to concatenate parquet batches: "));
  // A column count mismatch names the offending batch by its index counted from 0, here 1, along
  // with both counts.
  EXPECT_EQ(error_text(concat_batches({one, batch({{"a", i64_array({1})}, {"b", i64_array({1})}})})),
            "failed to concatenate parquet batches: batch 1 has 2 columns, expected 1");

  // empty_batch gives rows without columns, the same shape as a zero-field projection; a negative
  // count is refused.
  auto empty = expect_ok(empty_batch(7));
  EXPECT_EQ(empty->num_rows(), 7);
  EXPECT_EQ(empty->num_columns(), 0);
  EXPECT_EQ(error_text(empty_batch(-1)), "failed to build empty payload batch: negative row count -1");
}

TEST(PayloadBatch, ReadU64) {
  using Opt = std::optional<std::uint64_t>;
  // One signed column covers the three outcomes: a negative cell fails, a positive one converts,
  // and a null gives an empty optional.
  auto i32 = i32_array({-1, 7, std::nullopt});
  // The column name does not appear in the negative-value message, only in the type error further
  // down.
  EXPECT_EQ(error_text(read_u64(*i32, 0, "w")), "cannot read negative value -1 as u64");
  EXPECT_EQ(expect_ok(read_u64(*i32, 1, "w")), Opt(7));
  EXPECT_EQ(expect_ok(read_u64(*i32, 2, "w")), Opt());
  // The largest u64 value must come back unchanged.
  auto big = u64_array({UINT64_MAX});
  EXPECT_EQ(expect_ok(read_u64(*big, 0, "w")), Opt(UINT64_MAX));
  // Slice(1) leaves an array offset of 1, so row 0 of the slice is the underlying 5; this checks
  // that the reader honours offsets.
  auto sliced = i64_array({-5, 5})->Slice(1);
  EXPECT_EQ(expect_ok(read_u64(*sliced, 0, "w")), Opt(5));
  // A float column is refused by its type, and the message quotes the column name that was passed
  // in.
  EXPECT_EQ(error_text(read_u64(*f64_array({1.0}), 0, "weight")),
            "\"weight\" must be an integer column, got \"Float64\"");
}

// Whole columns read at once give, cell for cell, what reading each cell gives, and the first
// failing cell's error.
TEST(PayloadBatch, EachU64AgreesWithReadU64) {
  // Covers nulls, a negative after valid cells, the u64 maximum, offset slices, a float column
  // that fails on its first cell, and an empty float column with no cells; for the empty float
  // column, each_u64 must succeed even though the type is wrong.
  const std::vector<std::shared_ptr<arrow::Array>> columns = {
      i32_array({3, std::nullopt, 7}),
      i32_array({4, 2, -1, -6}),
      u64_array({UINT64_MAX, 0}),
      i64_array({-5, 5, 6})->Slice(1),
      i32_array({std::nullopt, 1, -2, 4})->Slice(1, 2),
      f64_array({1.0}),
      f64_array({}),
  };
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // Labels any failure with the index of the column being checked.
    SCOPED_TRACE(c);
    const arrow::Array& column = *columns[c];
    std::vector<std::optional<std::uint64_t>> expected;
    std::optional<std::string> expected_error;
    // Reading cell by cell stops at the first error, so expected holds only the cells before it,
    // e.g. {4, 2} for the column containing -1.
    for (std::int64_t row = 0; row < column.length() && !expected_error; ++row) {
      auto cell = read_u64(column, row, "w");
      if (cell.ok()) {
        expected.push_back(*cell);
      } else {
        expected_error = error_text(std::move(cell));
      }
    }
    std::vector<std::optional<std::uint64_t>> got;
    // The callback records cells in the order each_u64 delivers them, so got can be compared with
    // expected directly.
    Status status = each_u64(column, "w", [&](std::optional<std::uint64_t> v) { got.push_back(v); });
    if (expected_error) {
      EXPECT_EQ(error_text(std::move(status)), *expected_error);
      EXPECT_EQ(got, expected);  // the cells before the failing one
    } else {
      EXPECT_TRUE(status.ok());
      EXPECT_EQ(got, expected);
    }
  }
}

// --- whole-file reads ---

TEST_F(ParquetTest, ProjectedReadAcrossRowGroups) {
  const std::uint64_t n = 2500;  // three 1024-row batches, five row groups
  std::vector<double> w(n);
  // Weights i / 2 are distinct per row, e.g. row 3 holds 1.5, so rows from a misplaced group would
  // not compare equal.
  for (std::uint64_t i = 0; i < n; ++i) w[i] = static_cast<double>(i) / 2;
  // Row groups of 600 rows split the 2500 rows into 600, 600, 600, 600 and 100.
  auto path = write("n.parquet", batch({{"id", u64s(iota_u64(n))}, {"w", f64_array(w)}}), 600);

  // The alias renames w to weight and places it before id, the reverse of the file's column order.
  const PayloadField fields[] = {PayloadField::aliased("w", "weight"), "id"};
  auto b = expect_ok(read_projected_parquet(path, fields));
  EXPECT_EQ(b->num_rows(), static_cast<std::int64_t>(n));
  EXPECT_EQ(b->schema()->field(0)->name(), "weight");
  EXPECT_TRUE(b->column(0)->Equals(*f64_array(w)));
  EXPECT_TRUE(b->column(1)->Equals(*u64s(iota_u64(n))));

  // With no fields, only the row count is taken from the file.
  auto none = expect_ok(read_projected_parquet(path, {}));
  EXPECT_EQ(none->num_columns(), 0);
  EXPECT_EQ(none->num_rows(), static_cast<std::int64_t>(n));

  // One missing name fails the whole read, even though id exists.
  const PayloadField missing[] = {"id", "nope"};
  EXPECT_TRUE(error_text(read_projected_parquet(path, missing))
                  .starts_with("missing parquet column \"nope\": no field named \"nope\""));
  // parquet_schema reports the file's own names and order, unaffected by any aliasing done at read
  // time.
  EXPECT_EQ(expect_ok(parquet_schema(path))->field(1)->name(), "w");
}

TEST_F(ParquetTest, EmptyFileKeepsItsColumns) {
  // All three columns are empty, and the same file serves as both the nodes file and the edges
  // file.
  auto path = write("e.parquet", batch({{"id", u64s({})}, {"src", u64s({})}, {"dest", u64s({})}}));
  auto tables = expect_ok(read_parquet_topology({path, path}));
  EXPECT_EQ(tables.edges->num_rows(), 0);
  EXPECT_EQ(tables.edges->schema()->field(2)->name(), "dest");
  // With no rows to look at, the column types must come from the file's schema, so dest stays
  // UInt64.
  EXPECT_EQ(tables.edges->column(2)->type_id(), arrow::Type::UINT64);
}

TEST_F(ParquetTest, EdgeEndpointColumnsAreChosenAndRenamed) {
  auto nodes = write("n.parquet", batch({{"id", u64s({0, 1})}, {"kind", str_array({"a", "b"})}}));
  auto ids = u64s({5, 6});
  // Each case gives the edge file's columns and either the eager reader's expected column names or
  // an expected error.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns;
    std::vector<std::string> eager_names;  // or the error
    std::string error;
  };
  // In the first case the plain src column is dropped, and src_id, renamed to src, keeps its own
  // position between id and w; the last two cases show that the source column is checked before
  // the target.
  std::vector<Case> cases = {
      {"both spellings: _id wins, plain dropped",
       {{"src", u64s({9, 9})}, {"id", ids}, {"src_id", u64s({0, 1})}, {"w", i64_array({1, 2})},
        {"dest", u64s({1, 0})}},
       {"id", "src", "w", "dest"}, ""},
      {"src with dest_id", {{"id", ids}, {"src", u64s({0, 1})}, {"dest_id", u64s({1, 0})}},
       {"id", "src", "dest"}, ""},
      {"no source (and no target)", {{"id", ids}, {"w", i64_array({1, 2})}}, {},
       "edges parquet must contain 'src_id' or 'src'"},
      {"no target", {{"id", ids}, {"src", u64s({0, 1})}}, {}, "edges parquet must contain 'dest_id' or 'dest'"},
  };
  int k = 0;
  for (const auto& c : cases) {
    auto edges = write("e" + std::to_string(k++) + ".parquet", batch(c.columns));
    // Both readers run on the same files so that their choice of endpoints and their errors can be
    // compared.
    auto eager = read_parquet_tables({nodes, edges});
    auto topo = read_parquet_topology({nodes, edges});
    // In an error case, both readers must give the identical message.
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(eager), c.error) << c.name;
      EXPECT_EQ(error_text(topo), c.error) << c.name;
      continue;
    }
    auto t = expect_ok(std::move(eager));
    EXPECT_EQ(t.nodes->schema()->field_names(), (std::vector<std::string>{"id", "kind"}));
    EXPECT_EQ(t.edges->schema()->field_names(), c.eager_names) << c.name;
    EXPECT_TRUE(t.edges->GetColumnByName("src")->Equals(*u64s({0, 1}))) << c.name;
    EXPECT_TRUE(t.edges->GetColumnByName("dest")->Equals(*u64s({1, 0}))) << c.name;
    // The topology read keeps only id for nodes and id, src, dest for edges, whatever else the
    // files hold.
    auto g = expect_ok(std::move(topo));
    EXPECT_EQ(g.nodes->schema()->field_names(), (std::vector<std::string>{"id"}));
    EXPECT_EQ(g.edges->schema()->field_names(), (std::vector<std::string>{"id", "src", "dest"}));
    EXPECT_TRUE(g.edges->GetColumnByName("src")->Equals(*u64s({0, 1}))) << c.name;
  }
}

TEST_F(ParquetTest, TopologyReadIgnoresColumnOrder) {
  // Columns are written out of the topology order, and the nodes file carries an extra w column.
  auto nodes = write("n.parquet", batch({{"w", i64_array({1, 2, 3})}, {"id", u64s({0, 1, 2})}}));
  auto edges = write("e.parquet", batch({{"dest", u64s({2, 0})}, {"src", u64s({1, 2})}, {"id", u64s({7, 8})}}));
  auto t = expect_ok(read_parquet_topology({nodes, edges}));
  // Nodes come back as id alone, with w dropped.
  EXPECT_TRUE(t.nodes->Equals(*batch({{"id", u64s({0, 1, 2})}})));
  // Edges come back as id, src, dest, although the file stores dest, src, id.
  EXPECT_TRUE(t.edges->Equals(*batch({{"id", u64s({7, 8})}, {"src", u64s({1, 2})}, {"dest", u64s({2, 0})}})));

  // An edges file without an id column fails with the shared missing-column prefix.
  auto no_id = write("x.parquet", batch({{"src", u64s({1})}, {"dest", u64s({1})}}));
  EXPECT_TRUE(error_text(read_parquet_topology({nodes, no_id})).starts_with("missing parquet column \"id\": "));
}

TEST_F(ParquetTest, BadFilesGetTheirMessages) {
  // A valid file whose bytes are read back to build a truncated copy for one of the cases.
  auto good = write("good.parquet", batch({{"id", u64s(iota_u64(100))}}));
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    // Reads the whole file into a string through stream iterators.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    fs::path path;
    std::string prefix;
  };
  // Each case is a path that cannot be opened or cannot be read as parquet. Open failures include
  // the operating system's error text, while metadata failures are checked only up to the colon.
  std::vector<Case> cases = {
      {"missing", dir_ / "nope.parquet", "failed to open " + (dir_ / "nope.parquet").string() +
                                             ": No such file or directory (errno 2)"},
      {"directory", dir_, "failed to open " + dir_.string() + ": Is a directory"},
      {"NUL in the path", fs::path(good.string() + std::string(1, '\0') + "x"),
       "failed to open " + good.string() + std::string(1, '\0') + "x: embedded null byte"},
      {"not parquet", write_bytes("text.parquet", "id,src,dest\n1,2,3\n"),
       "failed to read parquet metadata from " + (dir_ / "text.parquet").string() + ": "},
      {"truncated footer", write_bytes("cut.parquet", bytes.substr(0, bytes.size() - 9)),
       "failed to read parquet metadata from " + (dir_ / "cut.parquet").string() + ": "},
      {"empty", write_bytes("empty.parquet", ""),
       "failed to read parquet metadata from " + (dir_ / "empty.parquet").string() + ": "},
  };
  // All four entry points must give the same prefix; read_parquet_tables gets a valid nodes file,
  // so its failure comes from the bad edges path.
  for (const auto& c : cases) {
    const PayloadField id[] = {"id"};
    EXPECT_TRUE(error_text(parquet_schema(c.path)).starts_with(c.prefix)) << c.name;
    EXPECT_TRUE(error_text(read_projected_parquet(c.path, id)).starts_with(c.prefix)) << c.name;
    EXPECT_TRUE(error_text(ParquetPayloadFile::open(c.path)).starts_with(c.prefix)) << c.name;
    EXPECT_TRUE(error_text(read_parquet_tables({good, c.path})).starts_with(c.prefix)) << c.name;
  }
}

// --- rows read lazily ---

TEST_F(ParquetTest, ReadSelectedReadsOnlyTheGroupsOfTheRows) {
  const std::uint64_t n = 3000;  // groups of 700: 0, 700, 1400, 2100, 2800, 3000
  // Ids start at 100, so row r holds r + 100.
  auto path = write("e.parquet", batch({{"id", u64s(iota_u64(n, 100))}, {"w", i64_array(std::vector<std::int64_t>(n, 4))}}), 700);
  auto file = expect_ok(ParquetPayloadFile::open(path));
  // The offsets list each group's first row followed by the total row count, so group g covers
  // offsets[g] up to offsets[g + 1].
  EXPECT_EQ(std::vector<std::uint64_t>(file.row_group_offsets().begin(), file.row_group_offsets().end()),
            (std::vector<std::uint64_t>{0, 700, 1400, 2100, 2800, 3000}));

  const PayloadField fields[] = {PayloadField::aliased("id", "key")};
  // The first and last rows fall in the first and last row groups.
  const std::uint64_t first_last[] = {0, n - 1};
  auto b = expect_ok(file.read_selected(fields, first_last));
  EXPECT_TRUE(b->Equals(*batch({{"key", u64s({100, 100 + n - 1})}})));
  auto c = file.counters();
  EXPECT_EQ(c.read_calls, 1u);
  EXPECT_EQ(c.requested_rows, 2u);
  // selected_rows counts the rows of every group decoded: 700 for group 0 and 200 for the last
  // group (2800 to 3000), though only 2 rows were asked for.
  EXPECT_EQ(c.selected_rows, 700u + 200u);
  EXPECT_EQ(c.row_groups, 2u);

  // No fields: only the row count, nothing read or counted.
  auto none = expect_ok(file.read_selected({}, first_last));
  EXPECT_EQ(none->num_rows(), 2);
  EXPECT_EQ(none->num_columns(), 0);
  // read_calls stays at 1, so the zero-field call was not counted.
  EXPECT_EQ(file.counters().read_calls, 1u);

  // n is one past the last row, so 3000 is reported out of range even though 5 is valid.
  const std::uint64_t past[] = {5, n};
  EXPECT_EQ(error_text(file.read_selected(fields, past)),
            "row 3000 is out of range for " + path.string());
  // Out-of-order rows are refused, and the message names both rows of the offending pair.
  const std::uint64_t unsorted[] = {9, 5};
  EXPECT_EQ(error_text(file.read_selected(fields, unsorted)),
            "row 5 follows row 9: rows must be strictly ascending");
  const PayloadField missing[] = {"nope"};
  EXPECT_TRUE(error_text(file.read_selected(missing, first_last)).starts_with("missing parquet column \"nope\""));
  // An empty row list succeeds with zero rows.
  auto empty = expect_ok(file.read_selected(fields, std::span<const std::uint64_t>()));
  EXPECT_EQ(empty->num_rows(), 0);
}

TEST_F(ParquetTest, ReadSelectedMatchesTheWholeFileFromManyThreads) {
  // Groups of 333 split the 5000 rows into 16 groups, the last holding 5000 - 15 * 333 = 5 rows.
  const std::uint64_t n = 5000;
  // Nullable and nested columns: a list and a struct, with nulls.
  arrow::ListBuilder list(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  auto& items = static_cast<arrow::Int64Builder&>(*list.value_builder());
  std::vector<std::optional<std::int32_t>> maybe(n);
  std::vector<std::optional<std::string>> names(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Every seventh row is a null list; the others hold i % 4 items, so some lists are empty.
    if (i % 7 == 0) {
      ASSERT_TRUE(list.AppendNull().ok());
    } else {
      ASSERT_TRUE(list.Append().ok());
      for (std::uint64_t k = 0; k < i % 4; ++k) ASSERT_TRUE(items.Append(static_cast<std::int64_t>(i * k)).ok());
    }
    // maybe is null on multiples of 3 and names on multiples of 5, which puts nulls both inside
    // the struct and in a top-level column.
    if (i % 3 != 0) maybe[i] = static_cast<std::int32_t>(i);
    if (i % 5 != 0) names[i] = "n" + std::to_string(i);
  }
  auto lists = list.Finish().ValueOrDie();
  auto structs = arrow::StructArray::Make({i32_array(maybe), str_array(names)},
                                          std::vector<std::string>{"x", "name"})
                     .ValueOrDie();
  auto full = batch({{"id", u64s(iota_u64(n))}, {"l", lists}, {"s", structs}, {"m", i32_array(maybe)}});
  auto path = write("p.parquet", full, 333);
  auto file = expect_ok(ParquetPayloadFile::open(path));
  // The selection reads s, m and l but not id; the in-memory projection of the same fields is the
  // reference.
  const PayloadField fields[] = {"s", "m", "l"};
  auto projected = expect_ok(project_batch(*full, fields));

  // Each thread draws random ascending row sets from its own seed; a fresh stride each round
  // bounds the gaps, so the sets range from dense to sparse.
  auto check = [&](std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 10; ++round) {
      std::vector<std::uint64_t> rows;
      const std::uint64_t stride = 1 + rng() % 400;
      // The first row is below the stride, and each step advances by 1 to stride rows, so the rows
      // stay strictly ascending.
      for (std::uint64_t r = rng() % stride; r < n; r += 1 + rng() % stride) {
        rows.push_back(r);
        // Sometimes also takes the next row; the ++r advances the loop variable too, so ascending
        // order holds.
        if (rng() % 3 == 0 && r + 1 < n) rows.push_back(++r);  // runs of neighbours too
      }
      auto got = file.read_selected(fields, rows);
      ASSERT_TRUE(got.ok()) << got.error().display();
      ASSERT_EQ((*got)->num_rows(), static_cast<std::int64_t>(rows.size()));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each result row is compared with the reference row it was selected from, as one-row
        // slices.
        ASSERT_TRUE((*got)->Slice(static_cast<std::int64_t>(i), 1)->Equals(
            *projected->Slice(static_cast<std::int64_t>(rows[i]), 1)))
            << "row " << rows[i];
      }
    }
  };
  std::vector<std::thread> threads;
  // Four threads share one opened file, so read_selected and its counters are exercised
  // concurrently.
  for (std::uint64_t t = 0; t < 4; ++t) threads.emplace_back(check, t);
  for (auto& t : threads) t.join();
  // 4 threads times 10 rounds each gives 40 counted calls.
  EXPECT_EQ(file.counters().read_calls, 40u);
}

}  // namespace
}  // namespace qv
