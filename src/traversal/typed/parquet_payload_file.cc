/*
 * Serves chosen columns of chosen rows from one Parquet file whose footer is parsed once, at open.
 * read_selected maps strictly ascending file row numbers to the row groups holding them
 * (select_row_groups), decodes only those groups, cuts the wanted rows out of the decoded batches
 * as slices (gather) and concatenates them. read_row_groups instead decodes whole groups, one
 * batch each. Every read builds its reader through new_reader, which duplicates the open
 * descriptor and compares its stamp with the one taken at open, and counters are added to with
 * relaxed atomics before decoding starts.
 */
#include "traversal/typed/parquet_payload_file.h"

#include <algorithm>
#include <string>

#include "arrow/arrow_status.h"
#include "traversal/typed/parquet_files.h"

namespace qv {

namespace {

// Where the requested rows sit among the row groups that hold them.
struct Selection {
  std::vector<int> row_groups;            // distinct, ascending
  std::vector<std::uint64_t> positions;   // per requested row, in the concatenated groups
  std::uint64_t selected_rows = 0;        // rows of those groups together
};

// Requires rows ascending and below the last offset. Example: offsets {0,10,10,25} and rows
// {3,12,14} give row_groups {0,2}, selected_rows 10+15=25 and positions {3, 10+2=12, 14}: group 1
// holds no rows and is never chosen.
Selection select_row_groups(std::span<const std::uint64_t> offsets,
                            std::span<const std::uint64_t> rows) {
  Selection out;
  out.positions.reserve(rows.size());
  // The last offset is the row count, not the first row of a group, so it is left out and no row
  // maps past the final group.
  const auto first_rows = offsets.first(offsets.size() - 1);
  std::uint64_t group_start = 0;  // of the current group, in the selection
  for (std::uint64_t row : rows) {
    // The last group whose first row is not above the row (empty groups are passed over).
    const int group =
        static_cast<int>(std::upper_bound(first_rows.begin(), first_rows.end(), row) -
                         first_rows.begin()) - 1;
    // Ascending rows reach each group in one stretch, so a group is appended only once and
    // row_groups stays distinct and ascending.
    if (out.row_groups.empty() || out.row_groups.back() != group) {
      // The new group starts after the rows of all groups chosen so far; for the first group both
      // values are 0.
      if (!out.row_groups.empty()) group_start = out.selected_rows;
      out.row_groups.push_back(group);
      out.selected_rows += offsets[group + 1] - offsets[group];
    }
    // The row's index in the concatenation of the chosen groups, which is what the decoder of
    // those groups yields.
    out.positions.push_back(group_start + (row - offsets[group]));
  }
  return out;
}

// The rows at `positions` (ascending) of the decoder's batches, as zero-copy slices: one per run
// of consecutive positions inside a batch.
Result<std::vector<BatchPtr>> gather(arrow::RecordBatchReader& decoder,
                                     std::span<const std::uint64_t> positions,
                                     std::uint64_t& gathered) {
  // Example with 4-row batches and positions {3,4,5,9}: batch [0,4) gives Slice(3,1), batch [4,8)
  // gives Slice(0,2) and batch [8,12) gives Slice(1,1). A run never crosses a batch end.
  // `gathered` is added to, not reset, so the caller starts it at 0.
  std::vector<BatchPtr> slices;
  std::size_t next = 0;
  std::uint64_t batch_start = 0;
  while (next < positions.size()) {
    QV_ASSIGN_OR_RETURN(BatchPtr batch, next_batch(decoder));
    // The decoder ran out before every position was reached; the caller finds this by comparing
    // `gathered` with the number of rows asked for.
    if (!batch) break;
    const std::uint64_t batch_end = batch_start + static_cast<std::uint64_t>(batch->num_rows());
    while (next < positions.size() && positions[next] < batch_end) {
      const std::size_t run_begin = next;
      while (next + 1 < positions.size() && positions[next + 1] == positions[next] + 1 &&
             positions[next + 1] < batch_end) {
        ++next;
      }
      ++next;
      const auto length = static_cast<std::int64_t>(next - run_begin);
      slices.push_back(
          batch->Slice(static_cast<std::int64_t>(positions[run_begin] - batch_start), length));
      gathered += static_cast<std::uint64_t>(length);
    }
    batch_start = batch_end;
  }
  return slices;
}

// Called only for stamps that differ; when the sizes match, the difference is reported as the
// modification time.
Error changed_file(const FileStamp& was, const FileStamp& now) {
  std::string what = was.size != now.size ? "size " + std::to_string(was.size) + " -> " +
                                                std::to_string(now.size) + " bytes"
                                          : "modification time changed";
  return Error("file changed since the graph was loaded (" + what + ")");
}

}  // namespace

Result<ParquetPayloadFile> ParquetPayloadFile::open(std::filesystem::path path,
                                                    std::optional<FileStamp> expected) {
  // FileHandle::open already puts "failed to open <path>" on its errors, so no context is added
  // here.
  QV_ASSIGN_OR_RETURN(FileHandle handle, FileHandle::open(path));
  QV_ASSIGN_OR_RETURN(FileStamp stamp,
                      handle.stamp().context("failed to open " + display_path(path)));
  // The stamp is read from the open descriptor, so the file compared is the one that will be read.
  if (expected && *expected != stamp) {
    return changed_file(*expected, stamp).context("failed to open " + display_path(path));
  }
  // The footer is parsed through a duplicate; the original stays open for later reads.
  QV_ASSIGN_OR_RETURN(FileHandle footer_handle,
                      handle.duplicate().context("failed to open " + display_path(path)));
  // into_arrow_file consumes the duplicate, which is why `handle` itself stays usable for
  // new_reader later.
  QV_ASSIGN_OR_RETURN(auto file, std::move(footer_handle)
                                     .into_arrow_file()
                                     .context("failed to open " + display_path(path)));
  QV_ASSIGN_OR_RETURN(OpenParquet opened, open_parquet(std::move(file), path));
  // The offsets are taken from the footer before the metadata is moved into shared storage on the
  // next line.
  auto offsets = qv::row_group_offsets(*opened.metadata.footer);
  // Shared and const so that every reader built later can reuse the parsed footer without parsing
  // it again.
  auto metadata = std::make_shared<const ParquetMetadata>(std::move(opened.metadata));
  return ParquetPayloadFile(std::move(path), std::move(offsets), std::move(metadata),
                            std::move(handle), stamp);
}

Result<std::unique_ptr<parquet::arrow::FileReader>> ParquetPayloadFile::new_reader() const {
  QV_ASSIGN_OR_RETURN(FileHandle handle,
                      file_.duplicate().context("failed to clone file handle for " + display_path(path_)));
  // The descriptor reads the file that was opened even after a rename or an unlink; a change in
  // place (rewritten, truncated) shows in its stamp.
  QV_ASSIGN_OR_RETURN(FileStamp now, handle.stamp().context("failed to read parquet data from " +
                                                            display_path(path_)));
  if (now != stamp_) {
    return changed_file(stamp_, now).context("failed to read parquet data from " + display_path(path_));
  }
  QV_ASSIGN_OR_RETURN(auto file, std::move(handle).into_arrow_file().context(
                                     "failed to build parquet reader for " + display_path(path_)));
  // The parsed footer is passed in, so the reader skips reading and parsing the footer again.
  return reader_from_metadata(std::move(file), *metadata_, path_);
}

Result<std::vector<BatchPtr>> ParquetPayloadFile::read_row_groups(
    std::span<const PayloadField> fields, std::span<const int> row_groups,
    std::uint64_t requested_rows) const {
  std::vector<BatchPtr> out;
  // No groups: nothing is read and nothing is counted.
  if (row_groups.empty()) return out;
  std::uint64_t rows = 0;
  for (int group : row_groups) {
    // A group needs both its own offset and the next one, hence `group + 1` must still index the
    // offsets.
    if (group < 0 || static_cast<std::size_t>(group) + 1 >= row_group_offsets_.size()) {
      return Error("row group " + std::to_string(group) + " is out of range for " +
                   display_path(path_));
    }
    rows += row_group_offsets_[group + 1] - row_group_offsets_[group];
  }
  // Counted before decoding, so a read that fails later is still counted.
  counters_->read_calls.fetch_add(1, std::memory_order_relaxed);
  counters_->requested_rows.fetch_add(requested_rows, std::memory_order_relaxed);
  counters_->selected_rows.fetch_add(rows, std::memory_order_relaxed);
  counters_->row_groups.fetch_add(row_groups.size(), std::memory_order_relaxed);

  QV_ASSIGN_OR_RETURN(auto field_indices, resolve_fields(*metadata_->schema, fields));
  QV_ASSIGN_OR_RETURN(auto reader, new_reader());
  out.reserve(row_groups.size());
  for (int group : row_groups) {
    // A corrupt data page shows up only here; the path says which of the two files it is in.
    QV_ASSIGN_OR_RETURN(BatchPtr batch, read_row_group(*reader, group, field_indices)
                                            .context("failed to read parquet data from " +
                                                     path_.string()));
    // A group decoding to a different row count than its footer offsets would shift every later
    // row, so it is refused.
    const std::uint64_t expected = row_group_offsets_[group + 1] - row_group_offsets_[group];
    if (static_cast<std::uint64_t>(batch->num_rows()) != expected) {
      return Error("row group " + std::to_string(group) + " of " + display_path(path_) + " decoded " +
                   std::to_string(batch->num_rows()) + " rows, expected " + std::to_string(expected));
    }
    QV_ASSIGN_OR_RETURN(batch, alias_batch(std::move(batch), fields));
    out.push_back(std::move(batch));
  }
  // Rows decoded after the file changed under the reader would mix two files: checked again.
  QV_ASSIGN_OR_RETURN(FileStamp now, file_.stamp().context("failed to read parquet data from " +
                                                           display_path(path_)));
  if (now != stamp_) {
    return changed_file(stamp_, now).context("failed to read parquet data from " + display_path(path_));
  }
  return out;
}

Result<BatchPtr> ParquetPayloadFile::read_selected(std::span<const PayloadField> fields,
                                                   std::span<const std::uint32_t> rows) const {
  // The rows are widened into a copy, and the 64-bit overload does all the checking.
  std::vector<std::uint64_t> wide(rows.begin(), rows.end());
  return read_selected(fields, std::span<const std::uint64_t>(wide));
}

Result<BatchPtr> ParquetPayloadFile::read_selected(std::span<const PayloadField> fields,
                                                   std::span<const std::uint64_t> rows) const {
  // Only the last row is checked here; the loop below refuses anything not strictly ascending, so
  // together both checks bound every row.
  if (!rows.empty() && rows.back() >= row_count()) {
    return Error("row " + std::to_string(rows.back()) + " is out of range for " + display_path(path_));
  }
  // Callers pass ascending rows; anything else is refused rather than read wrongly.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i] <= rows[i - 1]) {
      return Error("row " + std::to_string(rows[i]) + " follows row " + std::to_string(rows[i - 1]) +
                   ": rows must be strictly ascending");
    }
  }
  // Computed even when no fields are wanted, which still costs one upper_bound per row.
  const Selection selection = select_row_groups(row_group_offsets_, rows);
  // No columns wanted: a batch of just the row count is returned, with no read and no counters
  // touched.
  if (fields.empty()) return empty_batch(static_cast<std::int64_t>(rows.size()));

  counters_->read_calls.fetch_add(1, std::memory_order_relaxed);
  counters_->requested_rows.fetch_add(rows.size(), std::memory_order_relaxed);
  counters_->selected_rows.fetch_add(selection.selected_rows, std::memory_order_relaxed);
  counters_->row_groups.fetch_add(selection.row_groups.size(), std::memory_order_relaxed);

  // Empty rows with fields are counted as a read call although nothing is decoded.
  if (rows.empty()) return empty_batch(0);

  QV_ASSIGN_OR_RETURN(auto field_indices, resolve_fields(*metadata_->schema, fields));
  QV_ASSIGN_OR_RETURN(auto reader, new_reader());
  QV_ASSIGN_OR_RETURN(auto decoder,
                      decode_row_groups(*reader, selection.row_groups, field_indices, path_));
  std::uint64_t gathered = 0;
  // A corrupt data page shows up only here; the path says which of the two files it is in.
  QV_ASSIGN_OR_RETURN(auto slices, gather(*decoder, selection.positions, gathered)
                                       .context("failed to read parquet data from " +
                                                path_.string()));
  // Catches a decoder that ended before reaching every position.
  if (gathered != rows.size()) {
    return Error("selected " + std::to_string(rows.size()) + " rows from " + display_path(path_) +
                 " but parquet reader returned " + std::to_string(gathered));
  }
  QV_ASSIGN_OR_RETURN(auto batch, concat_batches(std::move(slices)));
  return alias_batch(std::move(batch), fields);
}

// Each counter is loaded on its own, so during concurrent reads the four values may come from
// different moments.
PayloadReadCounters ParquetPayloadFile::counters() const {
  return {counters_->read_calls.load(std::memory_order_relaxed),
          counters_->requested_rows.load(std::memory_order_relaxed),
          counters_->selected_rows.load(std::memory_order_relaxed),
          counters_->row_groups.load(std::memory_order_relaxed)};
}

}  // namespace qv
