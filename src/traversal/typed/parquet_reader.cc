#include "traversal/typed/parquet_reader.h"

#include <arrow/io/file.h>
#include <parquet/arrow/schema.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "arrow/arrow_status.h"
#include "base/debug_str.h"

namespace qv {

namespace {

Error system_error(int err) {
  return Error(std::generic_category().message(err) + " (errno " + std::to_string(err) + ")");
}

// Runs a call into Parquet C++, turning a thrown exception into an error.
template <class F>
auto guarded(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

parquet::ArrowReaderProperties reader_properties() {
  parquet::ArrowReaderProperties props;
  props.set_batch_size(kParquetBatchRows);
  // Without pre-buffering the reader holds one column chunk at a time instead of every selected
  // chunk of the file, which keeps the memory of a whole-file read close to the decoded data.
  props.set_pre_buffer(false);
  return props;
}

void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.is_leaf()) out.push_back(field.column_index);
  for (const auto& child : field.children) collect_leaves(child, out);
}

}  // namespace

Result<FileHandle> FileHandle::open(const std::filesystem::path& path) {
  const std::string context = "failed to open " + path.string();
  // open(2) would stop at the first NUL and open another file.
  if (path.native().find('\0') != std::string::npos) return Error("embedded null byte").context(context);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error(errno).context(context);
  FileHandle handle(fd);
  // A directory opens read-only too, but can never be read as a file.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_error(errno).context(context);
  if (S_ISDIR(info.st_mode)) return system_error(EISDIR).context(context);
  return handle;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> FileHandle::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return system_error(errno);
  return FileHandle(fd);
}

Result<std::shared_ptr<arrow::io::RandomAccessFile>> FileHandle::into_arrow_file() && {
  // Arrow's ReadAt reads with pread, so readers on descriptors of one open file never move a
  // shared file position.
  int fd = std::exchange(fd_, -1);
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return from_arrow(file.status());
  }
  return std::shared_ptr<arrow::io::RandomAccessFile>(std::move(file).ValueUnsafe());
}

Result<OpenParquet> open_parquet(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                 const std::filesystem::path& path) {
  auto opened = guarded([&]() -> Result<OpenParquet> {
    parquet::arrow::FileReaderBuilder builder;
    QV_ARROW_TRY(builder.Open(std::move(file)));
    builder.properties(reader_properties());
    OpenParquet out;
    out.metadata.footer = builder.raw_reader()->metadata();
    QV_ARROW_ASSIGN_OR_RETURN(out.reader, builder.Build());
    QV_ARROW_TRY(out.reader->GetSchema(&out.metadata.schema));
    return out;
  });
  return std::move(opened).context("failed to read parquet metadata from " + path.string());
}

Result<std::unique_ptr<parquet::arrow::FileReader>> reader_from_metadata(
    std::shared_ptr<arrow::io::RandomAccessFile> file, const ParquetMetadata& metadata,
    const std::filesystem::path& path) {
  auto reader = guarded([&]() -> Result<std::unique_ptr<parquet::arrow::FileReader>> {
    parquet::arrow::FileReaderBuilder builder;
    QV_ARROW_TRY(builder.Open(std::move(file), parquet::default_reader_properties(),
                              metadata.footer));
    builder.properties(reader_properties());
    return to_result(builder.Build());
  });
  return std::move(reader).context("failed to build parquet reader for " + path.string());
}

Result<std::vector<int>> resolve_fields(const arrow::Schema& schema,
                                        std::span<const PayloadField> fields) {
  std::vector<int> indices;
  indices.reserve(fields.size());
  for (const auto& field : fields) {
    QV_ASSIGN_OR_RETURN(int index, find_column(schema, field.source)
                                       .context("missing parquet column " + debug_str(field.source)));
    indices.push_back(index);
  }
  return indices;
}

Result<std::unique_ptr<arrow::RecordBatchReader>> decode_row_groups(
    parquet::arrow::FileReader& reader, const std::vector<int>& row_groups,
    const std::vector<int>& field_indices, const std::filesystem::path& path) {
  auto decoder = guarded([&]() -> Result<std::unique_ptr<arrow::RecordBatchReader>> {
    // The decoder takes leaf columns: every leaf under each wanted top-level field, in file order
    // (which also puts the decoded columns in file order). A field named twice is decoded once.
    const auto& manifest = reader.manifest();
    std::vector<int> leaves;
    for (int index : field_indices) {
      if (index < 0 || static_cast<std::size_t>(index) >= manifest.schema_fields.size()) {
        return Error("field index " + std::to_string(index) + " is out of range");
      }
      collect_leaves(manifest.schema_fields[static_cast<std::size_t>(index)], leaves);
    }
    std::sort(leaves.begin(), leaves.end());
    leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
    return to_result(reader.GetRecordBatchReader(row_groups, leaves));
  });
  return std::move(decoder).context("failed to build parquet reader for " + path.string());
}

Result<BatchPtr> next_batch(arrow::RecordBatchReader& decoder) {
  return guarded([&]() -> Result<BatchPtr> {
    BatchPtr batch;
    QV_ARROW_TRY(decoder.ReadNext(&batch));
    return batch;
  });
}

Result<BatchPtr> read_all(arrow::RecordBatchReader& decoder) {
  std::vector<BatchPtr> batches;
  while (true) {
    QV_ASSIGN_OR_RETURN(BatchPtr batch, next_batch(decoder));
    if (!batch) break;
    batches.push_back(std::move(batch));
  }
  // No rows at all: keep the columns, so that an empty file reads as an empty table.
  if (batches.empty()) return to_result(arrow::RecordBatch::MakeEmpty(decoder.schema()));
  return concat_batches(std::move(batches));
}

}  // namespace qv
