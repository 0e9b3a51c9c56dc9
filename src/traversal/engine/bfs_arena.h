// The entries a breadth-first search keeps: the queued paths and the ones results refer to.
//
// A breadth-first search keeps every accepted Continue entry that may still be expanded, since
// later entries and results refer to it by position. An entry is 16 bytes (parent, edge, node);
// its state is kept apart, in the store its state type chooses (see state_store.h), so that an
// expression state takes the slots the kernel uses and not a whole StateVector. The depth is not
// kept either: entries are appended level by level, so the first position of each level gives
// it. Entries at the depth limit are never expanded and never referred to; the search counts
// them (`leaves`) without keeping them.
//
// A result path is handed to the adapter's `materialize` as a short chain of PathEntry, start
// entry first, rebuilt from the parent positions (see `BfsChain`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "traversal/engine/block_vector.h"
#include "traversal/engine/path_entry.h"
#include "traversal/engine/state_store.h"

namespace qv {

struct BfsEntry {
  static constexpr std::size_t kNoParent = PathEntry<int>::kNoParent;
  std::size_t parent;  // position of the parent, kNoParent for a start entry
  std::uint32_t edge;  // internal id of the edge from the parent (kNoEdge for a start entry)
  std::uint32_t node;  // internal id of the node the path ends at
};
static_assert(sizeof(BfsEntry) == 16);

template <class S>
class BfsArena {
 public:
  using Store = StateStore<S>;

  std::size_t size() const { return entries_.size(); }
  const BfsEntry& operator[](std::size_t i) const { return entries_[i]; }
  const Store& states() const { return states_; }

  // The depth of the entry at position `i`.
  std::uint64_t depth_of(std::size_t i) const {
    return static_cast<std::uint64_t>(
        std::upper_bound(level_begin_.begin(), level_begin_.end(), i) - level_begin_.begin() - 1);
  }
  // The position just past the last entry of depth `depth` held so far.
  std::size_t level_end(std::uint64_t depth) const {
    return depth + 1 < level_begin_.size() ? level_begin_[depth + 1] : entries_.size();
  }

  void push_start(std::uint32_t node, S state) {
    if (level_begin_.empty()) level_begin_.push_back(0);
    entries_.push_back(BfsEntry{BfsEntry::kNoParent, PathEntry<S>::kNoEdge, node});
    states_.push(std::move(state));
  }

  // Appends an entry of depth `depth` (one more than its parent's); entries come level by level.
  template <class T>
  [[gnu::always_inline]] void push(std::size_t parent, std::uint64_t depth, std::uint32_t edge,
                                   std::uint32_t node, T&& state) {
    if (level_begin_.size() == depth) [[unlikely]] level_begin_.push_back(entries_.size());
    entries_.push_back(BfsEntry{parent, edge, node});
    states_.push(std::forward<T>(state));
  }

  // Appends entries of depth `depth` with their states, in order.
  void append(std::uint64_t depth, std::vector<BfsEntry>&& entries, Store&& states) {
    if (entries.empty()) return;
    if (level_begin_.size() == depth) level_begin_.push_back(entries_.size());
    for (const BfsEntry& e : entries) entries_.push_back(e);
    states_.append(std::move(states));
    std::vector<BfsEntry>().swap(entries);
  }

  // Drops every entry and releases the storage.
  void release() {
    entries_.clear();
    std::vector<std::size_t>().swap(level_begin_);
    states_.release();
  }

  // Bytes held for the entries and their states.
  std::size_t bytes() const {
    return entries_.bytes() + states_.bytes() +
           level_begin_.capacity() * sizeof(std::size_t);
  }

 private:
  BlockVector<BfsEntry> entries_;
  std::vector<std::size_t> level_begin_;  // the first position of each depth
  Store states_;
};

// A result path's entries as `materialize` takes them, rebuilt into storage reused from path to
// path (one per worker).
template <class S>
class BfsChain {
 public:
  // The chain of a path whose last edge (`edge` to `node`, with state `last`) leaves the kept
  // entry `parent` of depth `parent_depth`; `last` is swapped into the chain. The states of the
  // earlier entries are filled in only when `with_states` (intermediate states), since a result
  // otherwise reads only the last one.
  std::span<const PathEntry<S>> build(const BfsArena<S>& arena, std::size_t parent,
                                      std::uint64_t parent_depth, std::uint32_t edge,
                                      std::uint32_t node, S& last, bool with_states) {
    const std::size_t n = static_cast<std::size_t>(parent_depth) + 2;
    if (chain_.size() < n) grow(n, last);
    PathEntry<S>& end = chain_[n - 1];
    end.parent = n - 2;
    end.edge = edge;
    end.node = node;
    end.depth = n - 1;
    S kept(std::move(end.state));
    replace_state(end.state, std::move(last));
    replace_state(last, std::move(kept));
    std::size_t pos = parent;
    for (std::size_t k = n - 1; k-- > 0;) {
      const BfsEntry& e = arena[pos];
      PathEntry<S>& c = chain_[k];
      c.parent = k == 0 ? PathEntry<S>::kNoParent : k - 1;
      c.edge = e.edge;
      c.node = e.node;
      c.depth = k;
      if (with_states) arena.states().load(pos, c.state);
      pos = e.parent;
    }
    return {chain_.data(), n};
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n, const S& like) {
    while (chain_.size() < n) {
      chain_.push_back(PathEntry<S>{PathEntry<S>::kNoParent, like, PathEntry<S>::kNoEdge, 0, 0});
    }
  }

  std::vector<PathEntry<S>> chain_;
};

}  // namespace qv
