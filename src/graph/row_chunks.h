// Contiguous row ranges of a table, run side by side on the worker pool.
//
// Ingestion and the adjacency build are passes over millions of rows whose work splits by row
// range. Each chunk is one contiguous range and chunk c precedes chunk c+1, so any result that
// must follow row order (an adjacency run, the first offending row) can be put together from the
// chunks in order. Small tables stay one chunk and run on the calling thread: no pool hand-off
// for a ten-edge graph.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/worker_pool.h"

namespace qv {

// Fewer rows than this per chunk are not worth a thread.
inline constexpr std::uint64_t kMinChunkRows = std::uint64_t{1} << 15;

class RowChunks {
 public:
  // At most `max_chunks` chunks of at least `min_rows` rows each (one chunk when `rows` is small).
  RowChunks(std::uint64_t rows, std::size_t max_chunks, std::uint64_t min_rows = kMinChunkRows)
      : rows_(rows),
        count_(std::max<std::size_t>(
            1, std::min<std::uint64_t>(max_chunks, rows / std::max<std::uint64_t>(min_rows, 1)))) {}

  std::size_t count() const { return count_; }
  std::uint64_t begin(std::size_t c) const { return rows_ / count_ * c + std::min<std::uint64_t>(c, rows_ % count_); }
  std::uint64_t end(std::size_t c) const { return begin(c + 1); }

  // Calls f(chunk, begin, end) once per chunk: on the calling thread for a single chunk,
  // otherwise on the worker pool, returning when every chunk is done.
  template <class F>
  void run(F&& f) const {
    if (count_ == 1) {
      f(std::size_t{0}, std::uint64_t{0}, rows_);
      return;
    }
    run_on_pool(count_, [&](std::size_t c) {
      f(c, begin(c), end(c));
      return true;
    });
  }

 private:
  std::uint64_t rows_;
  std::size_t count_;
};

// Chunks for a pass whose per-chunk state is small: a few per thread, so a thread slowed down by
// other work on the machine does not hold the others up.
inline RowChunks balanced_chunks(std::uint64_t rows) {
  return RowChunks(rows, 4 * worker_thread_count());
}

}  // namespace qv
