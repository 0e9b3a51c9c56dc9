// The outer shell of every stream: it ends the inner stream on exhaustion, on an error or on
// close, and releases it (with its share of the graph, its cursor, kernel, store and encoder) at
// that moment rather than when the holder is finally dropped.
//
// S is a concrete inner stream with `next_batch(batch_size)`, `stats()` and `close()`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "traversal/stream/native_batch_stream.h"

namespace qv {

template <class S>
class Managed final : public NativeBatchStream {
 public:
  explicit Managed(std::unique_ptr<S> inner) : inner_(std::move(inner)) {}
  // A stream dropped while open ends as a closed one does, final progress line included.
  ~Managed() override { close(); }
  Managed(const Managed&) = delete;
  Managed& operator=(const Managed&) = delete;

  BatchResult next_batch(std::size_t batch_size) override {
    if (!inner_) return std::optional<OwnedSearchResult>();
    BatchResult batch = [&] {
      try {
        return inner_->next_batch(batch_size);
      } catch (...) {
        close();  // out of memory: the search is abandoned as after an error
        throw;
      }
    }();
    last_ = inner_->stats();
    if (!batch.ok() || !*batch) close();
    return batch;
  }

  SearchStats stats() const override { return last_; }

  void close() override {
    if (!inner_) return;
    std::unique_ptr<S> inner = std::move(inner_);
    inner->close();
    last_ = inner->stats();
  }

  bool is_open() const { return inner_ != nullptr; }

 private:
  std::unique_ptr<S> inner_;  // null once the stream has ended
  SearchStats last_;
};

template <class S>
NativeBatchStreamPtr make_managed(std::unique_ptr<S> inner) {
  return std::make_unique<Managed<S>>(std::move(inner));
}

}  // namespace qv
