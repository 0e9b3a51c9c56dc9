// Opening Parquet files: read-only file handles, footers, and Arrow readers that decode chosen
// top-level columns of chosen row groups in batches of 1024 rows.
//
// Parquet C++ reports some failures by throwing; every call into it goes through these helpers,
// which turn exceptions and Arrow statuses into quarvel errors.
#pragma once

#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "traversal/typed/file_stamp.h"
#include "traversal/typed/payload_batch.h"

namespace qv {

// Rows per decoded batch: bounds the decoder's working memory whatever the row group size.
inline constexpr std::int64_t kParquetBatchRows = 1024;

// The path as messages show it: its bytes as they are where they form UTF-8, every other byte
// as \xNN. Paths come from the system as bytes; a message must stay valid text whatever they hold.
std::string display_path(const std::filesystem::path& path);

// The stamp of the file at `path` (the system's error under "failed to open <path>").
Result<FileStamp> stamp_of(const std::filesystem::path& path);

// A read-only file descriptor of a regular file, closed with the object.
class FileHandle {
 public:
  // Fails with the system's error under "failed to open <path>"; anything but a regular file
  // (a directory, a FIFO, a device) is refused before a byte is read, so that a FIFO without a
  // writer cannot block the caller.
  static Result<FileHandle> open(const std::filesystem::path& path);

  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  // A second descriptor of the same open file (the system's error, without context, on failure).
  Result<FileHandle> duplicate() const;
  // The open file's stamp now (the system's error, without context, on failure).
  Result<FileStamp> stamp() const;
  // Hands the descriptor to an Arrow file, which closes it when it goes.
  Result<std::shared_ptr<arrow::io::RandomAccessFile>> into_arrow_file() &&;

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_;
};

// A file's parsed footer and the Arrow schema derived from it.
struct ParquetMetadata {
  std::shared_ptr<parquet::FileMetaData> footer;
  std::shared_ptr<arrow::Schema> schema;
};

// An Arrow reader over a file whose footer has been parsed.
struct OpenParquet {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  ParquetMetadata metadata;
};

// Parses the footer of the file behind `file` and derives its Arrow schema. A failure is the
// Parquet reader's error under "failed to read parquet metadata from <path>".
Result<OpenParquet> open_parquet(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                 const std::filesystem::path& path);

// A reader over `file` from an already parsed footer (which is not parsed again). A failure is
// "failed to build parquet reader for <path>".
Result<std::unique_ptr<parquet::arrow::FileReader>> reader_from_metadata(
    std::shared_ptr<arrow::io::RandomAccessFile> file, const ParquetMetadata& metadata,
    const std::filesystem::path& path);

// The top-level field index of each field's source in `schema`; a missing name is
// "missing parquet column <name>".
Result<std::vector<int>> resolve_fields(const arrow::Schema& schema,
                                        std::span<const PayloadField> fields);

// A decoder of the given top-level fields of the given row groups, yielding batches of 1024 rows
// in row order whose columns keep their names in the file and come in file order. A failure is
// "failed to build parquet reader for <path>".
Result<std::unique_ptr<arrow::RecordBatchReader>> decode_row_groups(
    parquet::arrow::FileReader& reader, const std::vector<int>& row_groups,
    const std::vector<int>& field_indices, const std::filesystem::path& path);

// The given top-level fields of one row group, decoded whole into one batch whose columns keep
// their names in the file and come in file order (a decoding error has no context line).
Result<BatchPtr> read_row_group(parquet::arrow::FileReader& reader, int row_group,
                                const std::vector<int>& field_indices);

// Whether top-level field `index` is one flat 64-bit integer column (Parquet INT64, not repeated,
// read as Arrow int64 or uint64): the usual id and endpoint column, which
// read_int64_row_group can decode in place.
bool is_flat_int64_field(const parquet::arrow::FileReader& reader, const arrow::Schema& schema,
                         int index);

// Decodes such a field of one row group of `rows` rows straight into `out`. False, with `out`
// partly written, when the group holds a null or not `rows` values: the caller then decodes the
// field the general way, which reports what is wrong. A decoding error has no context line.
Result<bool> read_int64_row_group(parquet::arrow::FileReader& reader, int row_group, int index,
                                  std::int64_t rows, std::int64_t* out);

// The decoder's next batch, or null at the end (a decoding error has no context line).
Result<BatchPtr> next_batch(arrow::RecordBatchReader& decoder);

// Every batch of `decoder` joined into one (a decoding error has no context line). A file
// without rows still gives its columns, with no rows.
Result<BatchPtr> read_all(arrow::RecordBatchReader& decoder);

}  // namespace qv
