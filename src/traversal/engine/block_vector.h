// An append-only sequence in fixed-size blocks, for the breadth-first arena.
//
// A vector that doubles holds up to twice what it needs and, while it grows, the old and the new
// buffer at once: three times the entries at the peak of a search that keeps millions of them,
// and a copy of all of them at every doubling. Blocks are allocated as needed and never move, so
// the storage stays within one block of the entries held.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qv {

template <class T, std::size_t kBlockShift = 14>
class BlockVector {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << kBlockShift;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  [[gnu::always_inline]] const T& operator[](std::size_t i) const {
    return blocks_[i >> kBlockShift][i & (kBlock - 1)];
  }
  [[gnu::always_inline]] void push_back(const T& value) {
    if ((size_ & (kBlock - 1)) == 0 && (size_ >> kBlockShift) == blocks_.size()) [[unlikely]] {
      add_block();
    }
    blocks_[size_ >> kBlockShift][size_ & (kBlock - 1)] = value;
    ++size_;
  }
  void clear() {
    std::vector<std::unique_ptr<T[]>>().swap(blocks_);
    size_ = 0;
  }
  std::size_t bytes() const {
    return blocks_.size() * kBlock * sizeof(T) + blocks_.capacity() * sizeof(void*);
  }

 private:
  [[gnu::noinline]] void add_block() { blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock)); }

  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace qv
