// Flat open-addressing hash tables over u64 keys: the node index of graphs with u64 ids and the
// set of edge ids seen during ingestion.
//
// Ingestion looks up two node ids per edge, tens of millions of random reads into a table larger
// than the caches. Here the key and its row share one 16-byte slot, so a lookup costs one cache
// miss (which `prefetch` can start ahead of time), and the table is at most half full so linear
// probing rarely leaves the first cache line. Index inserts may run on several threads at once: a
// slot is claimed by compare-and-swap on its key. Lookups are plain reads and must not overlap
// inserts.
//
// One key value (all bits set) marks an empty slot; that id, should a graph use it, is kept
// beside the table.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "graph/huge_pages.h"
#include "graph/row_chunks.h"

namespace qv {

namespace u64_table_detail {

inline constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

// Folds the high half into the low half, then takes the top bits of a Fibonacci product: ids
// that are row numbers, multiples of a stride or shifted values spread evenly.
inline std::size_t home(std::uint64_t key, int shift) {
  return static_cast<std::size_t>(((key ^ (key >> 32)) * 0x9E3779B97F4A7C15ULL) >> shift);
}

// Smallest power of two holding `entries` at most `num / den` full, and its shift for `home`.
inline int table_bits(std::size_t entries, std::size_t num, std::size_t den) {
  std::size_t want = entries * den / num + 1;
  int bits = std::max(3, static_cast<int>(std::bit_width(want - 1)));
  return bits;
}

}  // namespace u64_table_detail

// Map from u64 id to u32 row.
class U64Index {
 public:
  U64Index() : U64Index(0) {}
  // Room for `expected` ids at most half full.
  explicit U64Index(std::size_t expected) {
    int bits = u64_table_detail::table_bits(expected, 1, 2);
    shift_ = 64 - bits;
    mask_ = (std::size_t{1} << bits) - 1;
    slots_ = std::make_unique_for_overwrite<Slot[]>(mask_ + 1);
    advise_huge_pages(slots_.get(), (mask_ + 1) * sizeof(Slot));
    balanced_chunks(mask_ + 1).run([&](std::size_t, std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t i = begin; i < end; ++i) slots_[i].key = u64_table_detail::kEmpty;
    });
  }

  // False when `id` is already present (the table is then unchanged). Safe to call from several
  // threads at once; no lookup may run meanwhile.
  bool insert(std::uint64_t id, std::uint32_t row) {
    using u64_table_detail::kEmpty;
    if (id == kEmpty) {
      std::uint32_t was = std::atomic_ref<std::uint32_t>(has_empty_key_).exchange(1);
      if (was != 0) return false;
      empty_key_row_ = row;
      return true;
    }
    for (std::size_t i = u64_table_detail::home(id, shift_);; i = (i + 1) & mask_) {
      std::atomic_ref<std::uint64_t> key(slots_[i].key);
      std::uint64_t seen = key.load(std::memory_order_relaxed);
      if (seen == kEmpty && key.compare_exchange_strong(seen, id, std::memory_order_relaxed)) {
        slots_[i].row = row;
        return true;
      }
      if (seen == id) return false;
    }
  }

  std::optional<std::uint32_t> find(std::uint64_t id) const {
    if (id == u64_table_detail::kEmpty) {
      if (has_empty_key_ == 0) return std::nullopt;
      return empty_key_row_;
    }
    for (std::size_t i = u64_table_detail::home(id, shift_);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == id) return slot.row;
      if (slot.key == u64_table_detail::kEmpty) return std::nullopt;
    }
  }

  void prefetch(std::uint64_t id) const {
    __builtin_prefetch(&slots_[u64_table_detail::home(id, shift_)]);
  }

 private:
  struct Slot {
    std::uint64_t key;
    std::uint32_t row;
  };
  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  alignas(4) std::uint32_t has_empty_key_ = 0;
  std::uint32_t empty_key_row_ = 0;
};

// Set of u64 ids, at most three quarters full (it holds one id per edge, so it is kept compact).
// One thread at a time.
class U64Set {
 public:
  explicit U64Set(std::size_t expected) {
    int bits = u64_table_detail::table_bits(expected, 3, 4);
    shift_ = 64 - bits;
    mask_ = (std::size_t{1} << bits) - 1;
    keys_ = std::make_unique_for_overwrite<std::uint64_t[]>(mask_ + 1);
    advise_huge_pages(keys_.get(), (mask_ + 1) * sizeof(std::uint64_t));
    for (std::size_t i = 0; i <= mask_; ++i) keys_[i] = u64_table_detail::kEmpty;
  }

  // False when `id` was already present.
  bool insert(std::uint64_t id) {
    using u64_table_detail::kEmpty;
    if (id == kEmpty) return std::exchange(has_empty_key_, true) == false;
    for (std::size_t i = u64_table_detail::home(id, shift_);; i = (i + 1) & mask_) {
      if (keys_[i] == id) return false;
      if (keys_[i] == kEmpty) {
        keys_[i] = id;
        return true;
      }
    }
  }

  void prefetch(std::uint64_t id) const {
    __builtin_prefetch(&keys_[u64_table_detail::home(id, shift_)], 1);
  }

 private:
  std::unique_ptr<std::uint64_t[]> keys_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  bool has_empty_key_ = false;
};

}  // namespace qv
