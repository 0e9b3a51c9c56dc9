/*
 * Wraps POSIX descriptors and the Parquet C++ and Arrow readers behind Result errors. FileHandle
 * opens only regular files, duplicates descriptors, and stamps them by size and nanosecond
 * modification time; into_arrow_file hands the descriptor to Arrow. open_parquet parses the footer
 * once, and reader_from_metadata builds further readers that reuse it. Top-level field indices
 * become sorted, distinct leaf column indices before any decoding, and each Parquet call runs
 * inside guarded so that a thrown std::exception becomes an Error. display_path prints paths with
 * invalid UTF-8 bytes escaped.
 */
#include "traversal/typed/parquet_reader.h"

#include <arrow/io/file.h>
#include <arrow/memory_pool.h>
#include <arrow/table.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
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

// The message comes from the generic category, with the errno number appended, so that the raw
// value stays visible.
Error system_error(int err) {
  return Error(std::generic_category().message(err) + " (errno " + std::to_string(err) + ")");
}

// Runs a call into Parquet C++, turning a thrown exception into an error.
template <class F>
auto guarded(F&& call) -> decltype(call()) {
  // Only exceptions derived from std::exception are caught; any other kind still propagates.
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

// The length of the valid UTF-8 sequence at `i`, or 0 (overlong forms, surrogates and code points
// above U+10FFFF are invalid).
std::size_t utf8_sequence_length(const std::string& s, std::size_t i) {
  // Reads past the end give -1, which fails every range test, so a sequence cut off at the end of
  // the string has length 0.
  auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  auto cont = [](int b) { return b >= 0x80 && b <= 0xBF; };
  const int b0 = at(0);
  // b0 is never -1 here because the caller keeps i below the size.
  if (b0 < 0x80) return 1;
  // C0 and C1 would only start overlong two-byte forms, hence the range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int b1 = at(1);
    // After E0 the second byte must be at least A0 (otherwise overlong); after ED at most 9F
    // (otherwise a surrogate). Example: ED A0 80 gives 0.
    const int lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const int hi = b0 == 0xED ? 0x9F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int b1 = at(1);
    // After F0 the second byte must be at least 90 (otherwise overlong); after F4 at most 8F,
    // capping code points at U+10FFFF.
    const int lo = b0 == 0xF0 ? 0x90 : 0x80;
    const int hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
  }
  return 0;
}

// Depth-first, so the leaves of a nested field come out in their schema order.
void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.is_leaf()) out.push_back(field.column_index);
  for (const auto& child : field.children) collect_leaves(child, out);
}

FileStamp stamp_from(const struct stat& info) {
  // Nanoseconds since the epoch in one integer, so two stamps compare as a plain pair of numbers.
  return FileStamp{static_cast<std::uint64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                       static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

// Every leaf column under the given top-level fields, ascending and each once: what the Parquet
// reader takes, and in file order, which also puts the decoded columns in file order.
Result<std::vector<int>> leaf_columns(const parquet::arrow::FileReader& reader,
                                      const std::vector<int>& field_indices) {
  // Example: fields {2, 0, 2}, with field 0 over leaves {0,1} and field 2 over leaf {3}, give
  // {0,1,3}.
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
  return leaves;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  // Example: the byte FF, which no UTF-8 sequence allows, becomes the four characters \xff, with
  // the high nibble first.
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len > 0) {
      out.append(bytes, i, len);
      i += len;
    } else {
      const auto byte = static_cast<unsigned char>(bytes[i++]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

Result<FileHandle> FileHandle::open(const std::filesystem::path& path) {
  const std::string context = "failed to open " + display_path(path);
  // open(2) would stop at the first NUL and open another file.
  if (path.native().find('\0') != std::string::npos) return Error("embedded null byte").context(context);
  // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly forever; the file type is
  // checked on the descriptor before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return system_error(errno).context(context);
  // From here the handle owns fd, so every early return below closes it.
  FileHandle handle(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_error(errno).context(context);
  // A directory opens read-only too, but can never be read as a file.
  if (S_ISDIR(info.st_mode)) return system_error(EISDIR).context(context);
  // FIFOs, sockets and devices are refused here, before anything is read from them.
  if (!S_ISREG(info.st_mode)) return Error("not a regular file").context(context);
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears O_NONBLOCK again, so that later reads block normally instead of failing with EAGAIN.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return system_error(errno).context(context);
  }
  return handle;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without the self-check, a self-move would close the descriptor and then keep it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Stats by name, so it follows whatever file the path names now, unlike FileHandle::stamp, which
// follows the file that was opened.
Result<FileStamp> stamp_of(const std::filesystem::path& path) {
  const std::string context = "failed to open " + display_path(path);
  if (path.native().find('\0') != std::string::npos) return Error("embedded null byte").context(context);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return system_error(errno).context(context);
  return stamp_from(info);
}

Result<FileStamp> FileHandle::stamp() const {
  struct stat info {};
  // No context is added; callers add their own.
  if (::fstat(fd_, &info) != 0) return system_error(errno);
  return stamp_from(info);
}

Result<FileHandle> FileHandle::duplicate() const {
  // The new descriptor is the lowest free one, with close-on-exec set, and it shares the open file
  // with fd_.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return system_error(errno);
  return FileHandle(fd);
}

Result<std::shared_ptr<arrow::io::RandomAccessFile>> FileHandle::into_arrow_file() && {
  // Arrow's ReadAt reads with pread, so readers on descriptors of one open file never move a
  // shared file position.
  int fd = std::exchange(fd_, -1);
  // fd_ is already -1, so this handle's destructor will not close a descriptor that Arrow now
  // holds.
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
    // The footer is kept before Build, so later readers can be given it and skip parsing.
    out.metadata.footer = builder.raw_reader()->metadata();
    QV_ARROW_ASSIGN_OR_RETURN(out.reader, builder.Build());
    // The Arrow schema is kept beside the footer; resolve_fields looks up columns in it.
    QV_ARROW_TRY(out.reader->GetSchema(&out.metadata.schema));
    return out;
  });
  return std::move(opened).context("failed to read parquet metadata from " + display_path(path));
}

Result<std::unique_ptr<parquet::arrow::FileReader>> reader_from_metadata(
    std::shared_ptr<arrow::io::RandomAccessFile> file, const ParquetMetadata& metadata,
    const std::filesystem::path& path) {
  auto reader = guarded([&]() -> Result<std::unique_ptr<parquet::arrow::FileReader>> {
    parquet::arrow::FileReaderBuilder builder;
    // Passing the stored footer makes the builder use it instead of reading the footer from the
    // file again.
    QV_ARROW_TRY(builder.Open(std::move(file), parquet::default_reader_properties(),
                              metadata.footer));
    builder.properties(reader_properties());
    return to_result(builder.Build());
  });
  return std::move(reader).context("failed to build parquet reader for " + display_path(path));
}

Result<std::vector<int>> resolve_fields(const arrow::Schema& schema,
                                        std::span<const PayloadField> fields) {
  // One index per field, in field order; a field named twice appears twice, and leaf_columns later
  // removes duplicates.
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
    // The decoder takes leaf columns; a field named twice is decoded once.
    QV_ASSIGN_OR_RETURN(std::vector<int> leaves, leaf_columns(reader, field_indices));
    return to_result(reader.GetRecordBatchReader(row_groups, leaves));
  });
  return std::move(decoder).context("failed to build parquet reader for " + display_path(path));
}

// True only for a top-level leaf whose Arrow type is int64 or uint64, stored as INT64 and never
// repeated; nullable columns still pass, and read_int64_row_group then finds any nulls.
bool is_flat_int64_field(const parquet::arrow::FileReader& reader, const arrow::Schema& schema,
                         int index) {
  const auto& fields = reader.manifest().schema_fields;
  if (index < 0 || static_cast<std::size_t>(index) >= fields.size() || index >= schema.num_fields()) {
    return false;
  }
  const parquet::arrow::SchemaField& field = fields[static_cast<std::size_t>(index)];
  const arrow::Type::type type = schema.field(index)->type()->id();
  if (!field.is_leaf() || (type != arrow::Type::INT64 && type != arrow::Type::UINT64)) return false;
  const parquet::ColumnDescriptor* column =
      reader.parquet_reader()->metadata()->schema()->Column(field.column_index);
  return column->physical_type() == parquet::Type::INT64 && column->max_repetition_level() == 0;
}

Result<bool> read_int64_row_group(parquet::arrow::FileReader& reader, int row_group, int index,
                                  std::int64_t rows, std::int64_t* out) {
  return guarded([&]() -> Result<bool> {
    // Assumes is_flat_int64_field held for `index`; the static_cast below relies on the column
    // being INT64.
    const int leaf = reader.manifest().schema_fields[static_cast<std::size_t>(index)].column_index;
    std::shared_ptr<parquet::ColumnReader> column =
        reader.parquet_reader()->RowGroup(row_group)->Column(leaf);
    auto& values = static_cast<parquet::Int64Reader&>(*column);
    const bool optional = column->descr()->max_definition_level() > 0;
    // Definition levels are needed only when the column can be null; `out` must have room for
    // `rows` values.
    std::vector<std::int16_t> levels(optional ? static_cast<std::size_t>(kParquetBatchRows) : 0);
    std::int64_t done = 0;
    while (done < rows && values.HasNext()) {
      std::int64_t read = 0;
      const std::int64_t slots = values.ReadBatch(std::min(kParquetBatchRows, rows - done),
                                                  optional ? levels.data() : nullptr, nullptr,
                                                  out + done, &read);
      // Example: with 5 slots and one null, ReadBatch returns 5 slots but 4 values, so the result
      // is false and the caller cannot use the flat read.
      if (read != slots) return false;  // a null
      if (slots == 0) break;
      done += slots;
    }
    // True only when exactly `rows` values were read and the column has no more values, so a count
    // mismatch either way gives false.
    return done == rows && !values.HasNext();
  });
}

Result<BatchPtr> read_row_group(parquet::arrow::FileReader& reader, int row_group,
                                const std::vector<int>& field_indices) {
  return guarded([&]() -> Result<BatchPtr> {
    QV_ASSIGN_OR_RETURN(std::vector<int> leaves, leaf_columns(reader, field_indices));
    QV_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Table> table,
                              reader.ReadRowGroup(row_group, leaves));
    // The table's chunks are combined into a single batch for the whole row group.
    return to_result(table->CombineChunksToBatch(arrow::default_memory_pool()));
  });
}

Result<BatchPtr> next_batch(arrow::RecordBatchReader& decoder) {
  return guarded([&]() -> Result<BatchPtr> {
    BatchPtr batch;
    QV_ARROW_TRY(decoder.ReadNext(&batch));
    // A null batch means the decoder is exhausted.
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
  // Concatenating gives one batch across every decoded chunk.
  return concat_batches(std::move(batches));
}

}  // namespace qv
