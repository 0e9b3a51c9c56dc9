// What a file was at some moment: its size and last modification time. A file rewritten,
// truncated or replaced since then (almost always) has another stamp.
#pragma once

#include <cstdint>

namespace qv {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

}  // namespace qv
