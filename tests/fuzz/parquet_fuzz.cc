// Fuzz target: the node and edge Parquet readers. The first input byte picks the file the rest
// becomes (even: the node file, odd: the edge file); the other file is a small valid one. Both
// loads run on the pair: the eager one (every column) and the lazy one (ids and endpoints), and
// after a lazy load the fuzzed file's payload rows are read as a search reads them, by row
// selection with every column.
//
// Each run writes its files under a fresh temporary directory, removed again at exit.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "traversal/typed/parquet_files.h"
#include "traversal/typed/parquet_graph.h"
#include "traversal/typed/parquet_payload_file.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

std::shared_ptr<arrow::Array> u64s(const std::vector<std::uint64_t>& values) {
  arrow::UInt64Builder b;
  (void)b.AppendValues(values);
  return b.Finish().ValueOrDie();
}

void write_parquet(const fs::path& path, const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto table = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
  auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
  if (!parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 2).ok()) std::abort();
  (void)out->Close();
}

struct Files {
  fs::path dir;
  fs::path valid_nodes;
  fs::path valid_edges;
  fs::path fuzzed;

  Files() {
    std::string pattern = (fs::temp_directory_path() / "quarvel-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    valid_nodes = dir / "nodes.parquet";
    valid_edges = dir / "edges.parquet";
    fuzzed = dir / "fuzzed.parquet";
    // Nodes 0..3 with a payload column; edges 0->1, 1->2, 2->3, 3->0.
    write_parquet(valid_nodes, arrow::RecordBatch::Make(
                                   arrow::schema({arrow::field("id", arrow::uint64()),
                                                  arrow::field("w", arrow::uint64())}),
                                   4, {u64s({0, 1, 2, 3}), u64s({5, 6, 7, 8})}));
    write_parquet(valid_edges, arrow::RecordBatch::Make(
                                   arrow::schema({arrow::field("id", arrow::uint64()),
                                                  arrow::field("src", arrow::uint64()),
                                                  arrow::field("dest", arrow::uint64())}),
                                   4, {u64s({0, 1, 2, 3}), u64s({0, 1, 2, 3}), u64s({1, 2, 3, 0})}));
  }
  ~Files() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Files files;
  if (size == 0) return 0;
  const bool fuzz_edges = data[0] % 2 == 1;
  {
    std::ofstream out(files.fuzzed, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const ParquetPaths paths = fuzz_edges ? ParquetPaths{files.valid_nodes, files.fuzzed}
                                        : ParquetPaths{files.fuzzed, files.valid_edges};
  (void)graph_from_parquet(paths);
  auto lazy = graph_from_parquet_topology(paths);
  if (!lazy.ok()) return 0;
  auto file = ParquetPayloadFile::open(files.fuzzed);
  auto schema = parquet_schema(files.fuzzed);
  if (!file.ok() || !schema.ok()) return 0;
  std::vector<PayloadField> fields;
  for (const auto& field : (*schema)->fields()) fields.emplace_back(field->name());
  const std::size_t rows = fuzz_edges ? lazy->repo().edge_count() : lazy->repo().node_count();
  std::vector<std::uint64_t> every_other;
  for (std::uint64_t row = 0; row < rows && row < 4096; row += 2) every_other.push_back(row);
  (void)file->read_selected(fields, every_other);
  return 0;
}
