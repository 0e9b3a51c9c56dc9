// A fixed number of once-filled cells, one per node or edge: the records a lazy store
// materialises.
//
// Cells sit in pages of 64 that are allocated when their first cell is filled, so a store over a
// large graph costs a page table up front (one pointer per 64 cells) and memory only for the
// neighbourhoods a search reaches. Each page keeps two bit masks: `claimed` (a writer owns the
// cell) and `filled` (the value is there, published with release order). A cell is written at
// most once; a writer that loses the claim to another thread drops its value and waits for the
// winner's, which is only ever being moved into place.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <utility>

namespace qv {

template <class R>
class OnceCells {
 public:
  explicit OnceCells(std::size_t size)
      : size_(size), pages_(std::make_unique<std::atomic<Page*>[]>(page_count(size))) {}
  OnceCells(OnceCells&& other) noexcept
      : size_(std::exchange(other.size_, 0)), pages_(std::move(other.pages_)) {}
  OnceCells& operator=(OnceCells&& other) noexcept {
    if (this != &other) {
      release();
      size_ = std::exchange(other.size_, 0);
      pages_ = std::move(other.pages_);
    }
    return *this;
  }
  ~OnceCells() { release(); }

  std::size_t size() const { return size_; }

  // The value of cell `i` (below size()), or null while the cell is empty.
  const R* get(std::size_t i) const {
    const Page* page = pages_[i / kPageCells].load(std::memory_order_acquire);
    if (page == nullptr) return nullptr;
    const std::uint64_t bit = std::uint64_t{1} << (i % kPageCells);
    if ((page->filled.load(std::memory_order_acquire) & bit) == 0) return nullptr;
    return page->record(i % kPageCells);
  }

  // Stores `record` in cell `i` unless the cell was filled (or is being filled) by another call;
  // true when this call filled it. When it returns, the cell holds a value either way.
  bool fill(std::size_t i, R&& record) const {
    Page& page = page_of(i);
    const std::size_t slot = i % kPageCells;
    const std::uint64_t bit = std::uint64_t{1} << slot;
    if (page.claimed.fetch_or(bit, std::memory_order_acq_rel) & bit) {
      // Another writer owns the cell: its record is the one kept.
      while ((page.filled.load(std::memory_order_acquire) & bit) == 0) std::this_thread::yield();
      return false;
    }
    ::new (page.storage + slot * sizeof(R)) R(std::move(record));
    page.filled.fetch_or(bit, std::memory_order_release);
    return true;
  }

 private:
  static constexpr std::size_t kPageCells = 64;

  struct Page {
    std::atomic<std::uint64_t> claimed{0};
    std::atomic<std::uint64_t> filled{0};
    alignas(R) std::byte storage[kPageCells * sizeof(R)];

    const R* record(std::size_t slot) const {
      return std::launder(reinterpret_cast<const R*>(storage + slot * sizeof(R)));
    }
    ~Page() {
      std::uint64_t filled_bits = filled.load(std::memory_order_acquire);
      while (filled_bits != 0) {
        const int slot = std::countr_zero(filled_bits);
        record(static_cast<std::size_t>(slot))->~R();
        filled_bits &= filled_bits - 1;
      }
    }
  };

  static std::size_t page_count(std::size_t size) { return (size + kPageCells - 1) / kPageCells; }

  void release() {
    if (!pages_) return;
    for (std::size_t p = 0; p < page_count(size_); ++p) delete pages_[p].load();
    pages_.reset();
  }

  // The page of cell `i`, allocated by the first caller (a racing allocation is dropped).
  Page& page_of(std::size_t i) const {
    std::atomic<Page*>& cell = pages_[i / kPageCells];
    Page* page = cell.load(std::memory_order_acquire);
    if (page != nullptr) return *page;
    auto fresh = std::make_unique<Page>();
    if (cell.compare_exchange_strong(page, fresh.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return *fresh.release();
    }
    return *page;  // another thread's page won
  }

  std::size_t size_;
  std::unique_ptr<std::atomic<Page*>[]> pages_;
};

}  // namespace qv
