// Data derived from a graph's payload columns that searches share: made by the first search that
// asks for it, kept with the graph, dropped when the payload tables are replaced.
//
// The entries are what a search would otherwise work out again and again (the per-row answers of
// a compiled string comparison, for one). Programs that run many searches with ever different
// literals would pile them up without end, so the cache keeps only the `kMaxEntries` most
// recently asked for; an entry a running search still holds lives on with that search.
//
// Thread-safe; the lock is taken only when a search binds its expressions, never per edge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace qv {

class DerivedCache {
 public:
  static constexpr std::size_t kMaxEntries = 16;

  // The entry of type T under `key`, or, when there is none, the one `make()` returns (a
  // std::shared_ptr<const T>), which is kept unless it is null. `make` runs under the lock.
  template <class T, class Make>
  std::shared_ptr<const T> get(std::string_view key, Make&& make) {
    const std::type_index type(typeid(T));
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->type == type && it->key == key) {
        std::rotate(it, it + 1, entries_.end());  // the most recent last
        return std::static_pointer_cast<const T>(entries_.back().value);
      }
    }
    std::shared_ptr<const T> made = make();
    if (made != nullptr) {
      if (entries_.size() == kMaxEntries) entries_.erase(entries_.begin());
      entries_.push_back(Entry{type, std::string(key), made});
    }
    return made;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::type_index type;
    std::string key;
    std::shared_ptr<const void> value;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // the least recently asked for first
};

}  // namespace qv
