// Payload columns of a lazily loaded graph, read from its files when an expression search needs
// them.
//
// A lazy graph starts with payload tables that have rows but no columns. An expression kernel
// binds whole columns, so the columns it names are read whole, once, and kept beside the others.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "traversal/typed/file_stamp.h"
#include "traversal/typed/payload_batch.h"

namespace qv {

// `table` with the columns of `wanted` that it lacks appended, read whole from the Parquet file
// at `path` in file row order. Names in `reserved` (the file's id and endpoint columns) and names
// the file does not have are left out: binding reports a column that is nowhere as it would for
// any graph. Returns `table` itself when there is nothing to read. With `expected`, the file must
// still have that stamp (the one it had when the graph was loaded) before and after the read:
// rows of a changed file would not be this graph's rows.
Result<BatchPtr> with_file_columns(const BatchPtr& table, const std::filesystem::path& path,
                                   std::span<const std::string> wanted,
                                   std::span<const std::string_view> reserved,
                                   std::optional<FileStamp> expected);

}  // namespace qv
