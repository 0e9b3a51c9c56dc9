// The breadth-first step.
//
// Entries are expanded in the order they were queued (start nodes first, then level by level),
// each entry's edges in slot order, so paths come out in order of non-decreasing length. The
// arena only grows (a stopped path's entry is never kept): later entries and results refer to
// earlier ones through their parent positions, and the queue is the arena from `head_` on. The
// visit rule is answered from the parent chain (`eval_arena_edge`), since there is no single
// current path to count. The adjacency of the entries a little ahead of the front is warmed
// while the front is expanded.
#pragma once

#include <algorithm>

#include "traversal/engine/cursor.h"
#include "traversal/engine/stop_check.h"

namespace qv {

template <class S, class C>
template <class A>
Status Cursor<S, C>::bfs_step(const A& adapter, std::size_t batch_limit,
                              std::vector<typename A::Path>& batch) {
  C& cache = *cache_;
  const std::uint64_t max_visits = config_.max_visits_per_node;
  std::uint64_t work = 0;
  std::uint64_t check_at = 0;  // the work count at which to look for an interruption next
  while (batch.size() < batch_limit) {
    if (work >= check_at) {
      QV_TRY(check_stop());
      check_at = work + kStopCheckUnits;
    }
    if (path_limit_reached() || queue_empty()) {
      done_ = true;
      return ok_status();
    }
    const std::size_t front = head_;
    const std::uint64_t depth = arena_[front].depth;
    const std::uint32_t node = arena_[front].node;

    if (level_run_ == 0) {
      // Announce the run of same-depth entries about to be expanded in one hint.
      level_nodes_.clear();
      for (std::size_t pos = head_; pos < arena_.size(); ++pos) {
        if (arena_[pos].depth != depth || level_nodes_.size() == kWorkQuantum) break;
        level_nodes_.push_back(arena_[pos].node);
      }
      level_run_ = level_nodes_.size();
      if (depth < config_.max_depth) QV_TRY(adapter.prefetch_outgoing(level_nodes_));
    }
    if (!degree_) {
      if (depth < config_.max_depth) {
        hint_queue_ahead(adapter, front);
        QV_ASSIGN_OR_RETURN(degree_, adapter.out_degree(node));
      } else {
        degree_ = 0;
      }
    }
    if (edge_pos_ == *degree_) {
      ++head_;
      edge_pos_ = 0;
      degree_.reset();
      --level_run_;
      if (++work >= kWorkQuantum) return ok_status();
      continue;
    }

    // The visit ends at the next look for an interruption too (then it goes on after the look).
    const std::uint64_t budget = std::min(kWorkQuantum, check_at) - work;
    const std::uint32_t stop_at = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{edge_pos_} + budget, *degree_));
    Status visited = adapter.for_each_range(
        node, edge_pos_, stop_at, [&](std::uint32_t edge, std::uint32_t dst) -> Result<RangeStep> {
          ++work;
          ++edge_pos_;
          QV_ASSIGN_OR_RETURN(auto eval, eval_arena_edge(adapter, arena_, front, edge, dst,
                                                         max_visits, stats_, cache));
          if (eval) {
            if (eval->stop) reserve_batch(batch, batch_limit);
            // A Continue entry joins the queue by being appended to the arena.
            QV_TRY(accept(adapter, front, std::move(*eval), batch));
          }
          if (batch.size() >= batch_limit || path_limit_reached()) return RangeStep::Stop;
          return RangeStep::Next;
        });
    QV_TRY(visited);
    if (work >= kWorkQuantum) return ok_status();
  }
  return ok_status();
}

}  // namespace qv
