// A typed stream that has not started yet. Its start (decoding payloads into the graph's cache,
// or opening the Parquet files) is the expensive part, so it waits for the first pull; a stream
// closed before then never pays for it.
//
// F: a move-only callable, called at most once, returning Result<NativeBatchStreamPtr> (the started
// stream). It carries everything the start needs: the cursor created at opening, the kernel, a
// share of the graph and the payload slot or the file paths.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/error.h"
#include "traversal/stream/native_batch_stream.h"

namespace qv {

template <class F>
class Deferred {
 public:
  explicit Deferred(F start) : start_(std::move(start)) {}

  BatchResult next_batch(std::size_t batch_size) {
    // Checked before starting, so a zero batch size decodes nothing and opens no file.
    if (batch_size == 0) return Error("batch_size must be at least 1");
    if (!started_) {
      if (!start_) return std::optional<OwnedSearchResult>();
      F start = std::move(*start_);
      start_.reset();  // used up whether the start succeeds or not
      Result<NativeBatchStreamPtr> started = start();
      if (!started.ok()) return std::move(started).error();
      started_ = std::move(*started);
    }
    BatchResult batch = started_->next_batch(batch_size);
    last_ = started_->stats();
    return batch;
  }

  SearchStats stats() const { return last_; }

  void close() {
    if (started_) {
      started_->close();
      last_ = started_->stats();
      started_.reset();
    }
    start_.reset();  // never started: drop what the start captured, statistics stay zero
  }

 private:
  std::optional<F> start_;
  NativeBatchStreamPtr started_;
  SearchStats last_;
};

}  // namespace qv
