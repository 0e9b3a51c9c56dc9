// A Parquet file held open for reading chosen columns of chosen rows.
//
// The footer is parsed once, at open. Each read decodes only the row groups holding the wanted
// rows, through its own duplicate of the file handle, so concurrent reads share nothing but the
// parsed footer and four atomic counters.
//
// A file opened with an expected stamp (what it was when the graph read its topology) is checked
// against it at open and again before every read: a file changed, truncated or replaced under a
// graph gives an error instead of rows that belong to another graph.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "traversal/typed/parquet_reader.h"
#include "traversal/typed/payload_batch.h"

namespace qv {

// What the reads of one payload file have cost so far.
struct PayloadReadCounters {
  std::uint64_t read_calls = 0;      // read_selected calls that read (fields not empty)
  std::uint64_t requested_rows = 0;  // rows asked for
  std::uint64_t selected_rows = 0;   // rows of the row groups decoded for them
  std::uint64_t row_groups = 0;      // row groups decoded
};

class ParquetPayloadFile {
 public:
  // Opens the file and parses its footer ("failed to open <path>", "failed to read parquet
  // metadata from <path>"). With `expected`, a file whose stamp differs is refused under
  // "failed to open <path>".
  static Result<ParquetPayloadFile> open(std::filesystem::path path,
                                         std::optional<FileStamp> expected = std::nullopt);

  // Whole row groups (ascending, distinct), each decoded into one batch with the fields' source
  // columns under their output names: one read call, counted with `requested_rows` (the rows the
  // caller needs from them) and the groups' rows. Safe to call from several threads at once.
  Result<std::vector<BatchPtr>> read_row_groups(std::span<const PayloadField> fields,
                                                std::span<const int> row_groups,
                                                std::uint64_t requested_rows) const;

  // Exactly the given rows (row numbers of the file, strictly ascending), in that order, with the
  // fields' source columns under their output names. Safe to call from several threads at once.
  Result<BatchPtr> read_selected(std::span<const PayloadField> fields,
                                 std::span<const std::uint64_t> rows) const;
  Result<BatchPtr> read_selected(std::span<const PayloadField> fields,
                                 std::span<const std::uint32_t> rows) const;

  const std::filesystem::path& path() const { return path_; }
  // 0, then the first row of each next row group; the last entry is the file's row count.
  std::span<const std::uint64_t> row_group_offsets() const { return row_group_offsets_; }
  std::uint64_t row_count() const { return row_group_offsets_.back(); }
  const ParquetMetadata& metadata() const { return *metadata_; }
  // A snapshot of the counters.
  PayloadReadCounters counters() const;

 private:
  struct AtomicCounters {
    std::atomic<std::uint64_t> read_calls{0};
    std::atomic<std::uint64_t> requested_rows{0};
    std::atomic<std::uint64_t> selected_rows{0};
    std::atomic<std::uint64_t> row_groups{0};
  };

  ParquetPayloadFile(std::filesystem::path path, std::vector<std::uint64_t> offsets,
                     std::shared_ptr<const ParquetMetadata> metadata, FileHandle file,
                     FileStamp stamp)
      : path_(std::move(path)),
        row_group_offsets_(std::move(offsets)),
        metadata_(std::move(metadata)),
        counters_(std::make_unique<AtomicCounters>()),
        file_(std::move(file)),
        stamp_(stamp) {}

  // A reader of the file through a new duplicate of its handle, after checking that the file is
  // still what it was at open.
  Result<std::unique_ptr<parquet::arrow::FileReader>> new_reader() const;

  std::filesystem::path path_;
  std::vector<std::uint64_t> row_group_offsets_;
  std::shared_ptr<const ParquetMetadata> metadata_;
  std::unique_ptr<AtomicCounters> counters_;  // boxed: atomics cannot move with the file
  FileHandle file_;
  FileStamp stamp_;  // at open
};

}  // namespace qv
