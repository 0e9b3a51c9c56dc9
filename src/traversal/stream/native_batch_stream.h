// A native kernel search consumed batch by batch.
//
// A stream is owned by one holder and used by one thread at a time. `next_batch` is called without
// the Python interpreter lock, so a stream holds shares of everything it reads (graph, kernel,
// encoder, payload slot or file paths) and never touches Python objects.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/error.h"
#include "traversal/native/owned_result.h"
#include "traversal/search_result.h"

namespace qv {

class NativeBatchStream {
 public:
  virtual ~NativeBatchStream() = default;

  // The next at most `batch_size` paths in search order with the statistics so far; nothing when
  // the search is exhausted (and from then on).
  virtual Result<std::optional<OwnedSearchResult>> next_batch(std::size_t batch_size) = 0;
  // The statistics as of the last `next_batch` or `close`.
  virtual SearchStats stats() const = 0;
  // Ends the stream and releases what it holds; later `next_batch` calls return nothing. Calling
  // it again does nothing.
  virtual void close() = 0;
};

using NativeBatchStreamPtr = std::unique_ptr<NativeBatchStream>;
using BatchResult = Result<std::optional<OwnedSearchResult>>;

}  // namespace qv
