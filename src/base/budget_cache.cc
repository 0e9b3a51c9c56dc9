/*
 * Keeps the locked bookkeeping of the cache core: the recency list holds each entry with its cost,
 * the index maps a key to its list node, and used_ is the sum of the entries' costs. Filling a
 * cell adds its value's bytes and then trims from the oldest end, sparing one entry.
 */
#include "base/budget_cache.h"

#include <iterator>

namespace qv {

void BudgetCache::Core::account(const Key& key, const void* cell, std::size_t value_bytes) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  // Dropped (or replaced by a new cell) while the value was made: it lives with its holders only.
  if (found == index_.end() || found->second->cell.get() != cell) return;
  Order::iterator it = found->second;
  used_ += value_bytes;
  it->bytes += value_bytes;
  shrink(it);
}

void BudgetCache::Core::clear() {
  std::lock_guard lock(mutex_);
  index_.clear();
  order_.clear();
  used_ = 0;
}

std::size_t BudgetCache::Core::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::size_t BudgetCache::Core::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t BudgetCache::Core::budget() const {
  std::lock_guard lock(mutex_);
  return budget_;
}

void BudgetCache::Core::set_budget(std::size_t budget_bytes) {
  std::lock_guard lock(mutex_);
  budget_ = budget_bytes;
  if (order_.empty()) return;
  shrink(std::prev(order_.end()));
}

// Stops as soon as the rest fit, so with a budget of 0 every entry but `keep` is erased.
void BudgetCache::Core::shrink(Order::iterator keep) {
  auto it = order_.begin();
  while (used_ > budget_ && it != order_.end()) {
    if (it == keep) {
      ++it;
      continue;
    }
    // The post-increment moves past the node before it is erased, which keeps `it` valid.
    erase(it++);
  }
}

void BudgetCache::Core::erase(Order::iterator it) {
  used_ -= it->bytes;
  index_.erase(it->key);
  order_.erase(it);
}

}  // namespace qv
