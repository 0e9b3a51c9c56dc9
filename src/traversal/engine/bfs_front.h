// The entry a breadth-first search expands, as its edges are evaluated (by the serial step, or
// by each worker of a parallel pass for the entries of its work items).
//
// Taking an entry copies its state once out of the store into a state of its own (the arena may
// grow while the entry is expanded, and a packed store has no state to refer to), and walks its
// parent chain once for the nodes on its path, so that the visit rule of each edge is answered
// from a short local list instead of the arena. Long paths also get a 256-bit node filter that
// rules most destinations out without looking at the list. Evaluating an edge writes the new
// state into `next`, which the caller keeps, stores or hands to a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "traversal/engine/bfs_arena.h"
#include "traversal/engine/node_filter.h"
#include "traversal/engine/state_store.h"
#include "traversal/kernel.h"

namespace qv {

template <class S>
class BfsFront {
 public:
  // `like`: any state of the kernel (the initial one), the shape of the states used here.
  explicit BfsFront(const S& like) : next(like), state_(like) {}

  std::size_t position() const { return pos_; }
  std::uint64_t depth() const { return depth_; }
  std::uint32_t node() const { return node_; }

  // Makes the entry at `pos` (of depth `depth`) the one expanded; nothing when it already is.
  void take(const BfsArena<S>& arena, std::size_t pos, std::uint64_t depth) {
    if (pos == pos_) return;
    pos_ = pos;
    depth_ = depth;
    node_ = arena[pos].node;
    arena.states().load(pos, state_);
    nodes_.clear();
    for (std::size_t i = pos;; i = arena[i].parent) {
      nodes_.push_back(arena[i].node);
      if (arena[i].parent == BfsEntry::kNoParent) break;
    }
    filtered_ = nodes_.size() > kListOnly;
    if (filtered_) {
      filter_ = NodeFilter();
      for (std::uint32_t n : nodes_) filter_.add(n);
    }
  }

  // Forgets the entry taken, whose position may be filled again after the arena is released.
  void forget() { pos_ = kNone; }

  // Whether `node` already occurs `limit` times on the front entry's path.
  [[gnu::always_inline]] bool visit_limit_reached(std::uint32_t node, std::uint64_t limit) const {
    if (filtered_ && !filter_.may_contain(node)) return false;
    std::uint64_t seen = 0;
    for (std::uint32_t n : nodes_) {
      if (n == node && ++seen >= limit) return true;
    }
    return false;
  }

  // The kernel's answer for the edge `edge` from the front node to `dst`; on Continue and Stop
  // the new state is in `next`. An adapter that can write the state in place does so.
  template <class A, class C>
  [[gnu::always_inline]] Result<TransitionKind> transition(const A& adapter, C& cache,
                                                           std::uint32_t dst, std::uint32_t edge) {
    if constexpr (writes_in_place<A, C>()) {
      return adapter.transition_into(state_, next, cache, node_, dst, edge);
    } else {
      QV_ASSIGN_OR_RETURN(auto t, adapter.transition(state_, cache, node_, dst, edge));
      if (t.is_reject()) return TransitionKind::Reject;
      const TransitionKind kind = t.is_stop() ? TransitionKind::Stop : TransitionKind::Continue;
      replace_state(next, std::move(t).take_state());
      return kind;
    }
  }

  // Whether the adapter writes new states into `next` in place, relying on its shape (then
  // `next` is copied from, never moved from).
  template <class A, class C>
  static constexpr bool writes_in_place() {
    return requires(const A& a, const S& s, S& o, C& c, std::uint32_t u) {
      a.transition_into(s, o, c, u, u, u);
    };
  }

  S next;  // the state after the last edge evaluated

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Paths of at most this many nodes are checked against the list alone.
  static constexpr std::size_t kListOnly = 8;

  std::size_t pos_ = kNone;
  std::uint64_t depth_ = 0;
  std::uint32_t node_ = 0;
  S state_;                           // the front entry's state
  std::vector<std::uint32_t> nodes_;  // the front path's nodes, front node first
  NodeFilter filter_;
  bool filtered_ = false;
};

}  // namespace qv
