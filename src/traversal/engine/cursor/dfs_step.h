// The depth-first step.
//
// The arena is a stack of the current path with one frame per entry; `Visits` counts exactly the
// nodes of the arena, so the visit rule is a direct bit or counter lookup per edge. An accepted
// Continue edge is descended into at once, before the entry's next edge is tried; a Stop edge
// becomes a result immediately. Only the current path is held, so memory does not grow with the
// number of paths found.
#pragma once

#include <algorithm>
#include <variant>

#include "traversal/engine/cursor.h"

namespace qv {

template <class S, class C>
template <class A>
Status Cursor<S, C>::dfs_step(const A& adapter, std::size_t batch_limit,
                              std::vector<typename A::Path>& batch) {
  // Dispatch on the visit counter form once per step, not once per edge.
  return std::visit([&](auto& visits) { return dfs_step_with(adapter, batch_limit, batch, visits); },
                    visits_);
}

template <class S, class C>
template <class A, class V>
Status Cursor<S, C>::dfs_step_with(const A& adapter, std::size_t batch_limit,
                                   std::vector<typename A::Path>& batch, V& visits) {
  C& cache = *cache_;
  const std::uint64_t max_visits = config_.max_visits_per_node;
  std::uint64_t work = 0;
  for (;;) {
    if (work >= kWorkQuantum) return ok_status();
    if (batch.size() >= batch_limit) return ok_status();
    if (path_limit_reached()) {
      done_ = true;
      return ok_status();
    }
    if (frames_.empty()) {
      if (next_start_ == config_.start_nodes.size()) {
        done_ = true;
        return ok_status();
      }
      QV_ASSIGN_OR_RETURN(PathEntry<S> start,
                          make_start_entry(adapter, config_.start_nodes[next_start_]));
      ++next_start_;
      const std::uint32_t node = start.node;
      std::uint32_t end = 0;
      if (config_.max_depth > 0) {
        QV_ASSIGN_OR_RETURN(end, expansion_degree(adapter, node));
      }
      entries_.push_back(std::move(start));
      frames_.push_back(DfsFrame{0, end});
      visits.increment(node);
      ++stats_.start_nodes;
      ++stats_.path_entries;
      // A new start entry is looked at before the work counter is checked again.
    }

    DfsFrame& top = frames_.back();
    const std::size_t parent = entries_.size() - 1;
    if (top.next == top.end) {
      visits.decrement(entries_.back().node);
      entries_.pop_back();
      frames_.pop_back();
      ++work;
      continue;
    }

    const std::uint32_t src = entries_[parent].node;
    const std::uint32_t stop_at = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{top.next} + (kWorkQuantum - work), top.end));
    std::optional<std::size_t> pushed;
    Status visited = adapter.for_each_range(
        src, top.next, stop_at,
        [&](std::uint32_t edge, std::uint32_t dst) -> Result<RangeStep> {
          ++work;
          ++top.next;
          if (visits.count(dst) >= max_visits) {
            ++stats_.skipped_revisits;
            return RangeStep::Next;
          }
          ++stats_.evaluated_edges;
          // Index the arena afresh: accepting a Stop edge appends to it (and may move it).
          QV_ASSIGN_OR_RETURN(auto t,
                              adapter.transition(entries_[parent].state, cache, src, dst, edge));
          if (t.is_reject()) {
            ++stats_.rejected_edges;
            return RangeStep::Next;
          }
          const bool stop = t.is_stop();
          QV_ASSIGN_OR_RETURN(
              std::optional<std::size_t> position,
              accept(adapter, parent, EdgeEval<S>{std::move(t).take_state(), edge, dst, stop},
                     batch));
          if (position) {
            pushed = position;
            return RangeStep::Stop;  // descend at once
          }
          if (batch.size() >= batch_limit || path_limit_reached()) return RangeStep::Stop;
          return RangeStep::Next;
        });
    QV_TRY(visited);

    if (pushed) {
      const std::uint32_t node = entries_[*pushed].node;
      std::uint32_t end = 0;
      if (entries_[*pushed].depth < config_.max_depth) {
        QV_ASSIGN_OR_RETURN(end, expansion_degree(adapter, node));
      }
      visits.increment(node);
      frames_.push_back(DfsFrame{0, end});
    }
  }
}

}  // namespace qv
