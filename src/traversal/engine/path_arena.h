// The path entry arena: the search tree's entries by position, parents referred to by position.
//
// Depth-first search uses it as a stack (only the current path is held); breadth-first search
// keeps every accepted `Continue` entry, because later entries and results refer to it.
//
// A new entry is first written into the `tip`, the slot just past the end. A Continue entry is
// then committed; the entry of a stopped path never is, since the path is never extended: the
// result format reads it through `with_tip` together with its parent chain, and the next tip
// overwrites it. Slots past the end stay constructed and are reused, so that the per-edge work
// is a few stores, not a construction and destruction. (They hold at most the states of the
// deepest path seen, and are released with the arena.)
//
// A summarising arena also keeps a node filter per entry: the nodes from the start node to the
// entry's node, for searches that answer the visit rule from the parent chain. A depth-first
// search counts visits directly and keeps none, which saves a noticeable part of its per-edge
// work.
//
// The per-edge operations are forced inline and their growth paths kept out of line: GCC
// otherwise calls them out of line from the search loops, which costs more than their bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "traversal/engine/node_filter.h"
#include "traversal/engine/path_entry.h"

namespace qv {

template <class S>
class PathArena {
 public:
  explicit PathArena(bool summarise = false) : summarise_(summarise) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const PathEntry<S>& operator[](std::size_t i) const { return slots_[i]; }
  const PathEntry<S>& back() const { return slots_[size_ - 1]; }
  std::span<const PathEntry<S>> entries() const { return {slots_.data(), size_}; }
  // The nodes on the path ending at entry `i`; summarising arenas only.
  const NodeFilter& filter(std::size_t i) const { return filters_[i]; }

  // Appends a start entry (its filter holds the start node) and returns its position.
  std::size_t push_start(std::uint32_t node, S state) {
    if (slots_.size() == size_) {
      slots_.push_back(
          PathEntry<S>{PathEntry<S>::kNoParent, std::move(state), PathEntry<S>::kNoEdge, node, 0});
    } else {
      PathEntry<S>& e = slots_[size_];
      e.parent = PathEntry<S>::kNoParent;
      e.depth = 0;
      fill(e, std::move(state), PathEntry<S>::kNoEdge, node);
    }
    if (summarise_) filters_.push_back(NodeFilter::of(node));
    return size_++;
  }

  // The tip made ready for an entry below `parent` (parent and depth set): the caller writes the
  // state, edge and node, then commits it or reads it through `with_tip`. Getting the tip does
  // not move the entries, so references to them stay valid until the next commit.
  [[gnu::always_inline]] PathEntry<S>& tip(std::size_t parent) {
    if (slots_.size() == size_) [[unlikely]] grow();
    PathEntry<S>& t = slots_[size_];
    t.parent = parent;
    t.depth = slots_[parent].depth + 1;
    return t;
  }
  // The entries up to and including the tip (it is the last one).
  [[gnu::always_inline]] std::span<const PathEntry<S>> with_tip() const {
    return {slots_.data(), size_ + 1};
  }
  // Makes the tip the last entry and returns its position.
  [[gnu::always_inline]] std::size_t commit_tip() {
    if (summarise_) {
      NodeFilter f = filters_[slots_[size_].parent];
      f.add(slots_[size_].node);
      filters_.push_back(f);
    }
    return size_++;
  }

  // Appends the entry for an accepted edge below position `parent` and returns its position.
  [[gnu::always_inline]] std::size_t push(std::size_t parent, S state, std::uint32_t edge,
                                          std::uint32_t node) {
    fill(tip(parent), std::move(state), edge, node);
    return commit_tip();
  }
  // Writes the entry of a stopped path below `parent` as the tip and returns the entries up to
  // and including it.
  [[gnu::always_inline]] std::span<const PathEntry<S>> stage(std::size_t parent, S state,
                                                             std::uint32_t edge,
                                                             std::uint32_t node) {
    fill(tip(parent), std::move(state), edge, node);
    return with_tip();
  }

  [[gnu::always_inline]] static void fill(PathEntry<S>& e, S&& state, std::uint32_t edge,
                                          std::uint32_t node) {
    if constexpr (std::is_move_assignable_v<S>) {
      e.state = std::move(state);
    } else {
      std::destroy_at(&e.state);
      std::construct_at(&e.state, std::move(state));
    }
    e.edge = edge;
    e.node = node;
  }

  [[gnu::always_inline]] void pop() {
    --size_;
    if (summarise_) filters_.pop_back();
  }

  // Drops every entry and releases the storage.
  void release() {
    std::vector<PathEntry<S>>().swap(slots_);
    std::vector<NodeFilter>().swap(filters_);
    size_ = 0;
  }

 private:
  // Adds a spare slot, a copy of the first entry (a tip has a parent, so there is one); it is
  // overwritten before it is read.
  [[gnu::noinline]] void grow() { slots_.push_back(slots_.front()); }

  std::vector<PathEntry<S>> slots_;  // [0, size_) are the entries; the rest are spare
  std::vector<NodeFilter> filters_;  // one per entry, when summarising
  std::size_t size_ = 0;
  bool summarise_;
};

}  // namespace qv
