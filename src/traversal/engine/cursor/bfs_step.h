// The breadth-first step.
//
// Entries are expanded in the order they were queued (start nodes first, then level by level),
// each entry's edges in slot order, so paths come out in order of non-decreasing length. The
// arena only grows (a stopped path's entry is never kept): later entries and results refer to
// earlier ones through their parent positions, and the queue is the arena from `head_` on,
// followed by the entries at the depth limit, which are only counted. The visit rule is answered
// from the front entry's path (`BfsFront`), since there is no single current path to count. The
// adjacency of the entries a little ahead of the front is warmed while the front is expanded.
#pragma once

#include <algorithm>
#include <utility>

#include "traversal/engine/cursor.h"
#include "traversal/engine/stop_check.h"

namespace qv {

template <class S, class C>
template <class A>
Status Cursor<S, C>::bfs_step(const A& adapter, std::size_t batch_limit,
                              std::vector<typename A::Path>& batch) {
  C& cache = *cache_;
  BfsFront<S>& front = *front_;
  const std::uint64_t max_visits = options_.max_visits_per_node;
  const std::uint64_t max_depth = max_depth_;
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
    if (head_ == bfs_.size()) {
      // Only entries at the depth limit are left: each is dequeued with nothing to expand.
      --leaves_left_;
      if (++work >= kWorkQuantum) return ok_status();
      continue;
    }
    const std::size_t pos = head_;
    const std::uint64_t depth = bfs_.depth_of(pos);
    const std::uint32_t node = bfs_[pos].node;

    if (level_run_ == 0) {
      // Announce the run of same-depth entries about to be expanded in one hint.
      level_nodes_.clear();
      const std::size_t end = std::min(bfs_.level_end(depth), pos + kWorkQuantum);
      for (std::size_t p = pos; p < end; ++p) level_nodes_.push_back(bfs_[p].node);
      level_run_ = level_nodes_.size();
      if (depth < max_depth) QV_TRY(adapter.prefetch_outgoing(level_nodes_));
    }
    if (!degree_) {
      if (depth < max_depth) {
        hint_queue_ahead(adapter, pos, depth);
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

    front.take(bfs_, pos, depth);
    const std::uint64_t child_depth = depth + 1;
    // A Continue child at the depth limit is never expanded: it is counted, not kept.
    const bool children_are_leaves = child_depth >= max_depth;
    // The visit ends at the next look for an interruption too (then it goes on after the look).
    const std::uint64_t budget = std::min(kWorkQuantum, check_at) - work;
    const std::uint32_t stop_at = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{edge_pos_} + budget, *degree_));
    Status visited = adapter.for_each_range(
        node, edge_pos_, stop_at, [&](std::uint32_t edge, std::uint32_t dst) -> Result<RangeStep> {
          ++work;
          ++edge_pos_;
          if (front.visit_limit_reached(dst, max_visits)) {
            ++stats_.skipped_revisits;
            return RangeStep::Next;
          }
          ++stats_.evaluated_edges;
          QV_ASSIGN_OR_RETURN(TransitionKind kind, front.transition(adapter, cache, dst, edge));
          if (kind == TransitionKind::Reject) {
            ++stats_.rejected_edges;
            return RangeStep::Next;
          }
          ++stats_.accepted_edges;
          ++stats_.path_entries;
          if (child_depth > stats_.max_depth) stats_.max_depth = child_depth;
          if (kind == TransitionKind::Continue) {
            // A Continue entry joins the queue by being appended to the arena.
            if (children_are_leaves) {
              ++leaves_left_;
            } else if constexpr (BfsFront<S>::template writes_in_place<A, C>()) {
              bfs_.push(pos, child_depth, edge, dst, std::as_const(front.next));
            } else {
              bfs_.push(pos, child_depth, edge, dst, std::move(front.next));
            }
          } else {
            reserve_batch(batch, batch_limit);
            QV_TRY(emit_bfs_path(adapter, pos, depth, edge, dst, batch));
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
