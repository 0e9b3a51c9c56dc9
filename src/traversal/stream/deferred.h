// A typed stream that has not started yet. Its start (decoding payloads into the graph's cache,
// or opening the Parquet files) is the expensive part, so it waits for the first pull; a stream
// closed before then never pays for it.
//
// C: the cursor created at opening. It is kept here until the start, so that a stream closed or
// dropped before its first pull still ends the cursor's progress as an exhausted stream does.
// F: a move-only callable, called at most once with the cursor, returning
// Result<NativeBatchStreamPtr> (the started stream). It carries everything else the start needs:
// the kernel, a share of the graph and the payload slot or the file paths.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/error.h"
#include "traversal/stream/native_batch_stream.h"

namespace qv {

template <class C, class F>
class Deferred {
 public:
  Deferred(C cursor, F start) : cursor_(std::move(cursor)), start_(std::move(start)) {}

  BatchResult next_batch(std::size_t batch_size) {
    // Checked before starting, so a zero batch size decodes nothing and opens no file.
    QV_TRY(check_batch_size(batch_size));
    if (!started_) {
      if (!start_) return std::optional<OwnedSearchResult>();
      F start = std::move(*start_);
      C cursor = std::move(*cursor_);
      start_.reset();  // used up whether the start succeeds or not
      cursor_.reset();
      Result<NativeBatchStreamPtr> started = start(std::move(cursor));
      if (!started.ok()) return std::move(started).error();
      started_ = std::move(*started);
    }
    return started_->next_batch(batch_size);
  }

  // The started stream keeps its statistics after it is closed.
  SearchStats stats() const { return started_ ? started_->stats() : SearchStats{}; }

  void close() {
    if (started_) started_->close();
    // Never started: the cursor writes its final progress line; drop what the start captured.
    // The statistics stay zero.
    if (cursor_) cursor_->close();
    cursor_.reset();
    start_.reset();
  }

 private:
  std::optional<C> cursor_;  // until the start
  std::optional<F> start_;
  NativeBatchStreamPtr started_;
};

}  // namespace qv
