// The answers of one row predicate, worked out once per row and remembered as bits.
//
// A test that depends on the row alone (a string payload column against a literal) gives the same
// answer every time a search reaches that row, yet reading it costs a cache miss in the offsets
// and another in the string bytes when the rows come in random order, as destination nodes do.
// A memo keeps one bit per row, so a 1M-row table needs 128 KiB, which stays in the cache where
// the column itself does not.
//
// Rows are worked out 64 at a time, the first time any of them is asked for: a search that
// touches a few rows of a large table pays for a few words, not for the table. Memory is one bit
// per row plus one bit per 64 rows (the words already worked out), allocated zeroed by the
// system and touched only where used.
//
// Thread-safe: searches running at once share a memo. Two threads that reach an unknown word
// together both work it out and store the same bits; a word is marked known (release) only after
// its bits are stored, and read only after the mark is seen (acquire).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

class RowMemo {
 public:
  // The answers of rows first .. first + count - 1 (count <= 64): bit k for row first + k.
  using FillWord = std::function<std::uint64_t(std::int64_t first, int count)>;

  // A memo over `rows` rows; nullptr when its memory cannot be had (the caller then answers row
  // by row). `fill` must give the same bits every time it is asked, from any thread.
  static std::shared_ptr<const RowMemo> make(std::int64_t rows, FillWord fill);

  RowMemo(const RowMemo&) = delete;
  RowMemo& operator=(const RowMemo&) = delete;
  ~RowMemo();

  // The memo's words at hand, for callers that test rows often: a test then reads the words
  // without first reaching through the memo.
  struct View {
    std::uint64_t* bits = nullptr;
    std::uint64_t* known = nullptr;
    const RowMemo* memo = nullptr;

    // The answer of `row` (0 <= row < rows).
    bool test(std::int64_t row) const {
      const auto word = static_cast<std::uint64_t>(row) >> 6;
      const std::uint64_t k = std::atomic_ref<std::uint64_t>(known[word >> 6]).load(std::memory_order_acquire);
      if (!((k >> (word & 63)) & 1)) [[unlikely]] {
        memo->fill(word);
      }
      return (std::atomic_ref<std::uint64_t>(bits[word]).load(std::memory_order_relaxed) >> (row & 63)) & 1;
    }
  };

  View view() const { return View{bits_, known_, this}; }
  bool test(std::int64_t row) const { return view().test(row); }
  // The byte holding the bit of `row`, for prefetching.
  const std::uint8_t* byte_of(std::int64_t row) const {
    return reinterpret_cast<const std::uint8_t*>(bits_) + (static_cast<std::uint64_t>(row) >> 3);
  }

  std::int64_t rows() const { return rows_; }
  // The memory the memo holds, in bytes.
  std::size_t bytes() const;

 private:
  RowMemo(std::int64_t rows, FillWord fill, std::uint64_t* bits, std::uint64_t* known);
  [[gnu::cold]] void fill(std::uint64_t word) const;

  std::int64_t rows_;
  FillWord fill_;
  std::uint64_t* bits_;   // one bit per row
  std::uint64_t* known_;  // one bit per word of bits_: worked out
};

}  // namespace qv
