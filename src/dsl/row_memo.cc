/*
 * Allocates a memo's two zeroed bit arrays with calloc, frees them on destruction, reports their
 * size, and works out one 64-row word the first time it is needed. make returns nullptr for a
 * negative row count, an empty fill function or a failed allocation. fill stores a word's bits
 * before it sets the word's known bit with release order, so a reader that sees the mark through
 * an acquire load also sees the bits.
 */
#include "dsl/row_memo.h"

#include <algorithm>
#include <cstdlib>

namespace qv {

namespace {

// Rounds up to whole words: 64 bits take 1 word, 65 take 2.
std::size_t words_for(std::uint64_t bits) { return static_cast<std::size_t>((bits + 63) / 64); }

}  // namespace

std::shared_ptr<const RowMemo> RowMemo::make(std::int64_t rows, FillWord fill) {
  if (rows < 0 || !fill) return nullptr;
  const std::size_t words = words_for(static_cast<std::uint64_t>(rows));
  // calloc: large blocks come straight from the system as zero pages, so rows never asked for
  // cost no memory traffic.
  auto* bits = static_cast<std::uint64_t*>(std::calloc(std::max<std::size_t>(words, 1), sizeof(std::uint64_t)));
  // known_ holds one bit per word of bits_, so it is sized by words_for(words): 1M rows give 15625
  // words and 245 known words. The max with 1 keeps a zero-row memo from asking calloc for zero
  // bytes, which may return null and would read as a failure.
  auto* known = static_cast<std::uint64_t*>(std::calloc(std::max<std::size_t>(words_for(words), 1), sizeof(std::uint64_t)));
  if (bits == nullptr || known == nullptr) {
    std::free(bits);
    std::free(known);
    return nullptr;
  }
  return std::shared_ptr<const RowMemo>(new RowMemo(rows, std::move(fill), bits, known));
}

RowMemo::RowMemo(std::int64_t rows, FillWord fill, std::uint64_t* bits, std::uint64_t* known)
    : rows_(rows), fill_(std::move(fill)), bits_(bits), known_(known) {}

RowMemo::~RowMemo() {
  std::free(bits_);
  std::free(known_);
}

std::size_t RowMemo::bytes() const {
  const std::size_t words = words_for(static_cast<std::uint64_t>(rows_));
  return (words + words_for(words)) * sizeof(std::uint64_t);
}

void RowMemo::fill(std::uint64_t word) const {
  const auto first = static_cast<std::int64_t>(word * 64);
  // The last word may be partial: with 100 rows, word 1 starts at row 64 and covers 36 rows.
  const int count = static_cast<int>(std::min<std::int64_t>(64, rows_ - first));
  // A relaxed store is enough because the release on known_ below publishes it. Racing threads
  // store the same bits.
  std::atomic_ref<std::uint64_t>(bits_[word]).store(fill_(first, count), std::memory_order_relaxed);
  std::atomic_ref<std::uint64_t>(known_[word >> 6]).fetch_or(std::uint64_t{1} << (word & 63), std::memory_order_release);
}

}  // namespace qv
