// String ids read in place from the Arrow columns they came from, and the map from node id to row.
//
// A graph with string ids keeps its id columns alive anyway (searches hand the ids out as views
// into them), so the ids are never copied: `StrIds` reads row i of a column, and `StrIndex`
// stores only rows, comparing a looked-up id with the bytes of the node column. A slot is 8 bytes,
// the row and 32 bits of the id's hash, so a lookup costs one cache miss into the table (which
// `prefetch` can start early) plus the read of the candidate's bytes, which the tag makes rare for
// ids that are not there; the table is at most half full. Inserts may run on several threads at
// once (a slot is claimed by one compare-and-swap of all its 8 bytes); lookups are plain reads
// and must not overlap inserts.
#pragma once

#include <absl/hash/hash.h>
#include <arrow/array.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "graph/huge_pages.h"

namespace qv {

// A string column of any of the three layouts (Utf8, LargeUtf8, Utf8View), read by row. Holds
// the array, so the views it hands out stay valid as long as it (or a copy) lives. Rows are
// those of the array as given: a sliced array's offset is taken into account.
class StrIds {
 public:
  StrIds() = default;
  explicit StrIds(std::shared_ptr<arrow::Array> array) : array_(std::move(array)) {
    switch (array_->type_id()) {
      case arrow::Type::STRING: {
        const auto& a = static_cast<const arrow::StringArray&>(*array_);
        offsets32_ = a.raw_value_offsets();  // already shifted by the array's offset
        data_ = reinterpret_cast<const char*>(a.raw_data());
        break;
      }
      case arrow::Type::LARGE_STRING: {
        const auto& a = static_cast<const arrow::LargeStringArray&>(*array_);
        offsets64_ = a.raw_value_offsets();
        data_ = reinterpret_cast<const char*>(a.raw_data());
        break;
      }
      default:  // Utf8View: read through Arrow, which resolves inline and buffer views
        views_ = array_->data()->GetValues<arrow::BinaryViewType::c_type>(1);
        break;
    }
    has_nulls_ = array_->null_count() != 0;
  }

  std::string_view operator[](std::size_t i) const {
    if (offsets32_ != nullptr) {
      return {data_ + offsets32_[i], static_cast<std::size_t>(offsets32_[i + 1] - offsets32_[i])};
    }
    if (offsets64_ != nullptr) {
      return {data_ + offsets64_[i], static_cast<std::size_t>(offsets64_[i + 1] - offsets64_[i])};
    }
    return static_cast<const arrow::StringViewArray&>(*array_).GetView(static_cast<std::int64_t>(i));
  }
  // Start loading what reading row i takes: its offsets (or its view), then, once those are
  // there, its bytes.
  void prefetch_entry(std::size_t i) const {
    if (offsets32_ != nullptr) {
      __builtin_prefetch(offsets32_ + i);
    } else if (offsets64_ != nullptr) {
      __builtin_prefetch(offsets64_ + i);
    } else {
      __builtin_prefetch(views_ + i);
    }
  }
  void prefetch_bytes(std::size_t i) const { __builtin_prefetch((*this)[i].data()); }

  std::size_t size() const { return array_ ? static_cast<std::size_t>(array_->length()) : 0; }
  bool has_nulls() const { return has_nulls_; }
  bool is_null(std::size_t i) const {
    return has_nulls_ && array_->IsNull(static_cast<std::int64_t>(i));
  }
  const std::shared_ptr<arrow::Array>& array() const { return array_; }

 private:
  std::shared_ptr<arrow::Array> array_;
  const std::int32_t* offsets32_ = nullptr;
  const std::int64_t* offsets64_ = nullptr;
  const arrow::BinaryViewType::c_type* views_ = nullptr;
  const char* data_ = nullptr;
  bool has_nulls_ = false;
};

// The one hash of a string id per ingestion: its low bits place it in the index, its high half
// is the slot's tag.
inline std::uint64_t str_hash(std::string_view id) { return absl::Hash<std::string_view>{}(id); }

// Map from a node id (a row of `ids`) to its row.
class StrIndex {
 public:
  StrIndex() = default;
  // Room for `expected` ids at most half full.
  StrIndex(StrIds ids, std::size_t expected) : ids_(std::move(ids)) {
    const int bits = std::max(3, static_cast<int>(std::bit_width(2 * expected)));
    mask_ = (std::size_t{1} << bits) - 1;
    // Zeroed pages straight from the system: nothing is written before the inserts touch them.
    slots_.reset(static_cast<std::uint64_t*>(std::calloc(mask_ + 1, sizeof(std::uint64_t))));
    if (!slots_) throw std::bad_alloc();
    advise_huge_pages(slots_.get(), (mask_ + 1) * sizeof(std::uint64_t));
  }

  // Adds `row` of the ids, whose id hashes to `hash`; false when another row has the same id (the
  // table is then unchanged). Safe on several threads at once; no lookup may run meanwhile.
  bool insert(std::uint32_t row, std::uint64_t hash) {
    const std::string_view id = ids_[row];
    const std::uint64_t mine = tag(hash) | row;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      std::atomic_ref<std::uint64_t> slot(slots_[i]);
      std::uint64_t seen = slot.load(std::memory_order_relaxed);
      while (seen == 0) {
        if (slot.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) return true;
      }
      if ((seen & kTagMask) == tag(hash) && ids_[static_cast<std::uint32_t>(seen)] == id) {
        return false;
      }
    }
  }

  // The row of `id`, whose hash is `hash`.
  std::optional<std::uint32_t> find(std::string_view id, std::uint64_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t seen = slots_[i];
      if (seen == 0) return std::nullopt;
      if ((seen & kTagMask) == tag(hash) && ids_[static_cast<std::uint32_t>(seen)] == id) {
        return static_cast<std::uint32_t>(seen);
      }
    }
  }
  // The first row along `hash`'s probe whose tag matches: the row `find` will most likely compare
  // with, whose bytes can then be loaded ahead of time.
  std::optional<std::uint32_t> candidate(std::uint64_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t seen = slots_[i];
      if (seen == 0) return std::nullopt;
      if ((seen & kTagMask) == tag(hash)) return static_cast<std::uint32_t>(seen);
    }
  }
  const StrIds& ids() const { return ids_; }

  std::optional<std::uint32_t> find(std::string_view id) const {
    if (!slots_) return std::nullopt;
    return find(id, str_hash(id));
  }

  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

 private:
  static constexpr std::uint64_t kTagMask = 0xFFFF'FFFF'0000'0000ULL;
  // The high half of the hash, never 0 (an empty slot is all zero bits).
  static std::uint64_t tag(std::uint64_t hash) {
    return (hash | (std::uint64_t{1} << 32)) & kTagMask;
  }

  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  StrIds ids_;
  std::unique_ptr<std::uint64_t[], FreeDeleter> slots_;
  std::size_t mask_ = 0;
};

}  // namespace qv
