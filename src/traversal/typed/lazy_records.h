// The records of one kind (nodes or edges) that a lazy graph store serves, decoded from the
// payload file a whole row group at a time.
//
// Decoded row groups are kept in the graph's derived cache, shared by every search and stream of
// the graph that reads the same fields into the same record type, within the cache's byte budget
// (the least recently used out first): while the budget holds a column, no row group of it is
// decoded twice. The store pins the groups it uses in a table indexed by row group, so a record
// is found without a lock or a cache lookup. It keeps at most the cache budget's worth of groups
// pinned, letting the oldest pins go first, so a search over a file many times the budget runs in
// bounded memory (a group let go and needed again comes from the cache, or is decoded again).
//
// Pins are let go only in `prefetch`, which the engine calls between expansions, never while a
// kernel holds a record: a record returned by `get` stays valid until the next `prefetch`.
// Prefetching and reading from several threads at once is safe as long as the budget holds what
// they use together.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/derived_cache.h"
#include "graph/huge_pages.h"
#include "traversal/native/store_errors.h"
#include "traversal/typed/parquet_payload_file.h"
#include "traversal/typed/payload_batch.h"
#include "traversal/typed/record_decoding.h"

namespace qv {

// The decoded records of one row group, in row order.
template <class R>
struct RowGroupRecords {
  std::vector<R> records;
  // What the cache counts for it.
  std::size_t bytes() const { return sizeof(*this) + records.capacity() * sizeof(R); }
};

// What the row groups of `file` decoded with `fields` are cached under (the record type is told
// apart by the cache itself); the group number is appended.
std::string lazy_records_key(RecordKind kind, const ParquetPayloadFile& file,
                             std::span<const PayloadField> fields);

// "row <row> is out of range for <path>".
Error file_row_out_of_range(const ParquetPayloadFile& file, std::uint64_t row);

// Where a row lies among a file's row groups.
class RowGroupIndex {
 public:
  explicit RowGroupIndex(std::span<const std::uint64_t> offsets);
  // The group holding `row` (below the file's row count).
  int group_of(std::uint64_t row) const {
    // Every record read asks for its group: a shift where the groups' row count allows it.
    if (uniform_shift_ >= 0) return static_cast<int>(row >> uniform_shift_);
    if (uniform_rows_ != 0) return static_cast<int>(row / uniform_rows_);
    // The last group whose first row is not above the row (empty groups are passed over).
    return static_cast<int>(std::upper_bound(offsets_.begin(), offsets_.end() - 1, row) -
                            offsets_.begin()) - 1;
  }
  std::uint64_t first_row(int group) const { return offsets_[static_cast<std::size_t>(group)]; }
  std::uint64_t rows(int group) const { return first_row(group + 1) - first_row(group); }
  int groups() const { return static_cast<int>(offsets_.size()) - 1; }

 private:
  std::vector<std::uint64_t> offsets_;
  std::uint64_t uniform_rows_ = 0;  // rows of every group but the last (which has no more), or 0
  int uniform_shift_ = -1;          // log2 of uniform_rows_ when that is a power of two
};

template <DecodableRecord R>
class LazyRecords {
 public:
  // `count` rows (the graph's node or edge count) served from `file` (which must have them);
  // `cache` is the graph's and outlives the records.
  LazyRecords(RecordKind kind, ParquetPayloadFile file, std::vector<PayloadField> fields,
              DerivedCache& cache, std::size_t count)
      : kind_(kind),
        file_(std::move(file)),
        fields_(std::move(fields)),
        key_(lazy_records_key(kind, file_, fields_)),
        index_(file_.row_group_offsets()),
        cache_(&cache),
        count_(count),
        state_(std::make_unique<State>(index_.groups(), count)) {}

  std::size_t size() const { return count_; }
  bool fields_empty() const { return fields_.empty(); }
  const ParquetPayloadFile& file() const { return file_; }
  // Distinct rows asked for so far (by `prefetch` or `get`).
  std::uint64_t materialized() const { return state_->materialized.load(std::memory_order_relaxed); }

  // Makes the records of `rows` (any order, repeats allowed) available: groups neither pinned nor
  // in the cache are decoded with one read of the file. Lets go of the oldest pins first when more
  // than the budget is pinned. A failed read changes nothing but the file's counters.
  Status prefetch(std::span<const std::uint32_t> rows) const {
    State& state = *state_;
    std::vector<std::uint32_t> missing;
    for (std::uint32_t row : rows) {
      QV_TRY(check_row(row));
      mark(row);
      if (state.base[static_cast<std::size_t>(index_.group_of(row))].load(std::memory_order_acquire) ==
          nullptr) {
        missing.push_back(row);
      }
    }
    // Pins only grow with groups pinned here or by `get`, so letting go waits for the next miss.
    if (missing.empty()) return ok_status();
    std::lock_guard lock(state.mutex);
    release_excess();
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    return pin_locked(missing);
  }

  // Asks the processor for the record of `row` if its group is pinned: a cache hint only.
  [[gnu::always_inline]] void prefetch_record(std::uint32_t row) const {
    if (row >= count_ || row >= file_.row_count()) return;
    const int group = index_.group_of(row);
    const R* base = state_->base[static_cast<std::size_t>(group)].load(std::memory_order_relaxed);
    if (base != nullptr) __builtin_prefetch(base + (row - index_.first_row(group)));
  }

  // The record of `row`, read with its row group when that is not pinned.
  Result<const R*> get(std::uint32_t row) const {
    QV_TRY(check_row(row));
    mark(row);
    const int group = index_.group_of(row);
    const R* base = state_->base[static_cast<std::size_t>(group)].load(std::memory_order_acquire);
    if (base == nullptr) {
      std::lock_guard lock(state_->mutex);
      const std::uint32_t one[] = {row};
      QV_TRY(pin_locked(one));
      base = state_->base[static_cast<std::size_t>(group)].load(std::memory_order_acquire);
      if (base == nullptr) return row_not_materialized(kind_, row);
    }
    return base + (row - index_.first_row(group));
  }

 private:
  using Group = RowGroupRecords<R>;

  struct Pin {
    int group;
    std::shared_ptr<const Group> records;
  };

  // Everything that changes while records are served; boxed so that the records can move.
  struct State {
    State(int groups, std::size_t rows)
        : base(std::make_unique<std::atomic<const R*>[]>(static_cast<std::size_t>(groups))),
          seen(std::make_unique<std::atomic<std::uint64_t>[]>((rows + 63) / 64)) {}

    // Per row group, the first record of the pinned group, or null.
    std::unique_ptr<std::atomic<const R*>[]> base;
    // One bit per row asked for, and their count.
    std::unique_ptr<std::atomic<std::uint64_t>[]> seen;
    std::atomic<std::uint64_t> materialized{0};
    std::mutex mutex;          // held to pin and let go
    std::deque<Pin> pins;      // the oldest first
    std::size_t pinned_bytes = 0;
  };

  Status check_row(std::uint32_t row) const {
    if (row >= count_) return row_out_of_range(kind_, row);
    // A file with fewer rows than the graph has nodes or edges is not the graph's file.
    if (row >= file_.row_count()) return file_row_out_of_range(file_, row);
    return ok_status();
  }

  void mark(std::uint32_t row) const {
    std::atomic<std::uint64_t>& word = state_->seen[row / 64];
    const std::uint64_t bit = std::uint64_t{1} << (row % 64);
    if ((word.load(std::memory_order_relaxed) & bit) == 0 &&
        (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
      state_->materialized.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void release_excess() const {
    State& state = *state_;
    const std::size_t budget = cache_->budget();
    while (state.pinned_bytes > budget && !state.pins.empty()) {
      const Pin& oldest = state.pins.front();
      state.base[static_cast<std::size_t>(oldest.group)].store(nullptr, std::memory_order_release);
      state.pinned_bytes -= oldest.records->bytes();
      state.pins.pop_front();
    }
  }

  void pin(int group, std::shared_ptr<const Group> records) const {
    State& state = *state_;
    state.base[static_cast<std::size_t>(group)].store(records->records.data(),
                                                      std::memory_order_release);
    state.pinned_bytes += records->bytes();
    state.pins.push_back(Pin{group, std::move(records)});
  }

  std::string key_of(int group) const { return key_ + ' ' + std::to_string(group); }

  // Pins the groups of `rows` (ascending, distinct): from the cache when it has them, else all
  // the missing ones decoded with one read. Called with the mutex held.
  Status pin_locked(std::span<const std::uint32_t> rows) const {
    State& state = *state_;
    std::vector<int> to_read;
    std::vector<std::shared_ptr<BudgetCache::Cell<Group>>> cells;
    std::uint64_t requested = 0;
    for (std::size_t i = 0; i < rows.size();) {
      const int group = index_.group_of(rows[i]);
      std::size_t end = i + 1;
      while (end < rows.size() && index_.group_of(rows[end]) == group) ++end;
      const std::size_t in_group = end - i;
      i = end;
      if (state.base[static_cast<std::size_t>(group)].load(std::memory_order_acquire) != nullptr) {
        continue;  // pinned by another caller meanwhile
      }
      auto cell = cache_->cell<Group>(key_of(group));
      if (auto held = cell->get()) {
        pin(group, std::move(held));
        continue;
      }
      to_read.push_back(group);
      cells.push_back(std::move(cell));
      requested += in_group;
    }
    if (to_read.empty()) return ok_status();
    std::vector<BatchPtr> batches;
    if (fields_.empty()) {
      // Records without fields are decoded from batches without columns: the file is not read.
      for (int group : to_read) {
        QV_ASSIGN_OR_RETURN(BatchPtr batch,
                            empty_batch(static_cast<std::int64_t>(index_.rows(group))));
        batches.push_back(std::move(batch));
      }
    } else {
      QV_ASSIGN_OR_RETURN(batches, file_.read_row_groups(fields_, to_read, requested));
    }
    std::vector<std::shared_ptr<const Group>> decoded;
    decoded.reserve(batches.size());
    for (const BatchPtr& batch : batches) {
      Group group;
      QV_ASSIGN_OR_RETURN(group.records, decode_all<R>(*batch));
      decoded.push_back(std::make_shared<const Group>(std::move(group)));
    }
    for (std::size_t k = 0; k < to_read.size(); ++k) {
      // Another store of the graph may have filled the cell meanwhile: its records are kept.
      auto kept = cells[k]->get_or_make([&] { return decoded[k]; });
      pin(to_read[k], std::move(kept));
    }
    return ok_status();
  }

  RecordKind kind_;
  ParquetPayloadFile file_;
  std::vector<PayloadField> fields_;
  std::string key_;
  RowGroupIndex index_;
  DerivedCache* cache_;
  std::size_t count_;
  std::unique_ptr<State> state_;
};

}  // namespace qv
