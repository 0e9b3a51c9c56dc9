// A cache of shared, read-only values kept within a byte budget.
//
// Each key (a value type and a text) has a cell that the first caller to need the value fills and
// every later caller shares. When the values kept exceed the budget, the least recently asked
// for are dropped from the cache; a value still held elsewhere (by a running search, say) lives
// on there. The value just made is kept even when it alone exceeds the budget, so that a program
// that keeps using one large value does not make it again each time.
//
// Thread-safe. The cache's lock is held only to find a key's cell and to account a made value;
// making a value holds only that key's cell, so concurrent first users of one key make it once
// and users of other keys are not held up meanwhile.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "base/error.h"

namespace qv {

// What a kept value costs the budget: its own count of the memory it holds (`bytes()`) when it
// has one, else its size.
template <class T>
std::size_t cached_bytes(const T& value) {
  if constexpr (requires { { value.bytes() } -> std::convertible_to<std::size_t>; }) {
    return value.bytes();
  } else {
    return sizeof(T);
  }
}

class BudgetCache {
  struct Core;

 public:
  template <class T>
  class Cell;

  explicit BudgetCache(std::size_t budget_bytes) : core_(std::make_shared<Core>(budget_bytes)) {}
  BudgetCache(BudgetCache&&) noexcept = default;
  BudgetCache& operator=(BudgetCache&&) noexcept = default;

  // The cell of type T under `key`, created empty when there is none. Counts as a use of the key.
  template <class T>
  std::shared_ptr<Cell<T>> cell(std::string_view key) {
    return core_->cell<T>(Key{std::type_index(typeid(T)), std::string(key)});
  }

  // The value of type T under `key`, made by `make` when the cache has none (see
  // Cell::get_or_make).
  template <class T, class Make>
  auto get(std::string_view key, Make&& make) {
    return cell<T>(key)->get_or_make(std::forward<Make>(make));
  }

  // Drops every cell; values held elsewhere live on there.
  void clear() { core_->clear(); }
  // Cells kept, empty ones included.
  std::size_t size() const { return core_->size(); }
  // What the kept cells cost, in bytes.
  std::size_t bytes() const { return core_->used(); }
  std::size_t budget() const { return core_->budget(); }
  // Drops the least recently used cells until the rest fit (the most recent one stays).
  void set_budget(std::size_t budget_bytes) { core_->set_budget(budget_bytes); }

 private:
  struct Key {
    std::type_index type;
    std::string text;

    friend bool operator==(const Key&, const Key&) = default;
    template <class H>
    friend H AbslHashValue(H h, const Key& key) {
      return H::combine(std::move(h), key.type.hash_code(), key.text);
    }
  };

  // What a cell costs besides its value: the key, the map and list nodes, the cell itself.
  // Counting it bounds a cache of many small values (memos of tiny tables) too.
  static constexpr std::size_t kCellOverhead = 256;

  // The cache's state, shared with its cells: a cell filled after it left the cache (or after the
  // cache is gone) has nothing to account to.
  struct Core : std::enable_shared_from_this<Core> {
    struct Entry {
      Key key;
      std::shared_ptr<void> cell;
      std::size_t bytes = 0;
    };
    using Order = std::list<Entry>;  // the least recently used first

    explicit Core(std::size_t budget_bytes) : budget_(budget_bytes) {}

    template <class T>
    std::shared_ptr<Cell<T>> cell(Key key);
    void account(const Key& key, const void* cell, std::size_t value_bytes);
    void clear();
    std::size_t size() const;
    std::size_t used() const;
    std::size_t budget() const;
    void set_budget(std::size_t budget_bytes);

   private:
    // Drops cells from the least recently used on, sparing `keep`, until the rest fit.
    void shrink(Order::iterator keep);
    void erase(Order::iterator it);

    mutable std::mutex mutex_;
    std::size_t budget_;
    std::size_t used_ = 0;
    Order order_;
    absl::flat_hash_map<Key, Order::iterator> index_;
  };

  std::shared_ptr<Core> core_;
};

// A once-cell of the cache: empty until a value is made for it, then holding that value.
template <class T>
class BudgetCache::Cell {
 public:
  Cell(std::weak_ptr<Core> core, Key key) : core_(std::move(core)), key_(std::move(key)) {}

  // The value, or null while the cell is empty.
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(value_mutex_);
    return value_;
  }

  // The value, made first by `make` when the cell is empty. `make()` returns a
  // std::shared_ptr<const T>, or a Result of one; its answer is returned as it is, and kept unless
  // it is null or an error (then a later call makes again). Concurrent callers wait for the
  // first one's answer instead of making their own.
  template <class Make>
  auto get_or_make(Make&& make) -> std::invoke_result_t<Make&> {
    if (auto held = get()) return held;
    std::lock_guard making(make_mutex_);
    if (auto held = get()) return held;  // made meanwhile
    auto made = make();
    std::shared_ptr<const T> value;
    if constexpr (std::is_same_v<decltype(made), std::shared_ptr<const T>>) {
      value = made;
    } else {
      if (made.ok()) value = *made;
    }
    if (value == nullptr) return made;
    {
      std::lock_guard lock(value_mutex_);
      value_ = value;
    }
    if (auto core = core_.lock()) core->account(key_, this, cached_bytes(*value));
    return made;
  }

 private:
  std::weak_ptr<Core> core_;
  Key key_;
  std::mutex make_mutex_;           // held while a value is made
  mutable std::mutex value_mutex_;  // held to read or store value_
  std::shared_ptr<const T> value_;
};

template <class T>
std::shared_ptr<BudgetCache::Cell<T>> BudgetCache::Core::cell(Key key) {
  std::lock_guard lock(mutex_);
  if (auto found = index_.find(key); found != index_.end()) {
    order_.splice(order_.end(), order_, found->second);  // now the most recent
    return std::static_pointer_cast<Cell<T>>(found->second->cell);
  }
  auto made = std::make_shared<Cell<T>>(weak_from_this(), key);
  order_.push_back(Entry{key, made, kCellOverhead + key.text.size()});
  used_ += order_.back().bytes;
  index_.emplace(std::move(key), std::prev(order_.end()));
  shrink(std::prev(order_.end()));
  return made;
}

}  // namespace qv
