// The level passes of a parallel breadth-first search.
//
// While the frontier is small (at most 511 entries and fewer than kWorkQuantum edges in its
// current level) the ordinary serial step runs. Otherwise a pass takes up to kWorkQuantum edges
// of queued entries of one depth, cut into work items of at most bfs_slice_width edges, and
// evaluates them with `eval_arena_edge` in chunks on the pool while the arena is only read. The
// accepted edges are queued in `pending` in item order (entries in queue order, slots in order)
// and accepted on the calling thread, so the arena grows exactly as in a serial search and the
// paths come out in the serial order. Edges evaluated ahead are counted even when a path limit
// means their paths are never needed.
#pragma once

#include <algorithm>

#include "traversal/engine/cursor/parallel.h"
#include "traversal/engine/stop_check.h"

namespace qv {

template <class S, class C>
template <class A>
Result<std::uint64_t> ParallelBfs<S, C>::leading_level_degree(const A& adapter,
                                                              std::uint64_t depth) const {
  // The full out-degrees (the depth limit ignored) of the leading queued entries of `depth`,
  // summed until the sum exceeds one work quantum.
  std::uint64_t sum = 0;
  for (std::size_t pos = cursor_.head_; pos < cursor_.arena_.size(); ++pos) {
    const PathEntry<S>& entry = cursor_.arena_[pos];
    if (entry.depth != depth) break;
    QV_ASSIGN_OR_RETURN(std::uint32_t degree, adapter.out_degree(entry.node));
    sum += degree;
    if (sum >= kWorkQuantum) break;
  }
  return sum;
}

template <class S, class C>
template <class A>
Result<std::vector<typename ParallelBfs<S, C>::WorkItem>> ParallelBfs<S, C>::schedule_level_pass(
    const A& adapter, std::uint64_t depth, std::uint64_t& scheduled) {
  Cursor<S, C>& c = cursor_;
  c.level_run_ = 0;  // the next serial step collects its own level run again
  const std::uint32_t slice = bfs_slice_width(threads_);
  std::vector<WorkItem> items;
  scheduled = 0;
  while (!c.queue_empty() && scheduled < kWorkQuantum) {
    const std::size_t front = c.head_;
    const PathEntry<S>& entry = c.arena_[front];
    if (entry.depth != depth) break;
    if (!c.degree_) {
      if (entry.depth < c.config_.max_depth) {
        QV_ASSIGN_OR_RETURN(c.degree_, adapter.out_degree(entry.node));
      } else {
        c.degree_ = 0;
      }
    }
    if (c.edge_pos_ == *c.degree_) {
      ++c.head_;
      c.edge_pos_ = 0;
      c.degree_.reset();
      continue;
    }
    const std::uint64_t width = std::min<std::uint64_t>(slice, kWorkQuantum - scheduled);
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(c.edge_pos_ + width, *c.degree_));
    items.push_back(WorkItem{front, c.edge_pos_, end});
    scheduled += end - c.edge_pos_;
    c.edge_pos_ = end;
  }
  return items;
}

template <class S, class C>
template <class A>
typename ParallelBfs<S, C>::ChunkOutput ParallelBfs<S, C>::eval_chunk(
    const A& adapter, std::span<const WorkItem> items, bool parallel) const {
  ChunkOutput out;
  std::size_t edges = 0;
  for (const WorkItem& item : items) edges += item.end - item.first;
  out.evals.reserve(edges);  // states can be large: grow once, not by moving them
  C cache = adapter.new_cache();  // workers never share a cache
  const PathArena<S>& arena = cursor_.arena_;
  const std::uint64_t max_visits = cursor_.config_.max_visits_per_node;
  std::uint64_t unchecked = 0;  // edges since the last look for an interruption
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WorkItem& item = items[i];
    // Items of one entry are adjacent, so the hints may repeat a node; they cost little.
    if (i + kFarAhead < items.size()) hint_node(adapter, arena[items[i + kFarAhead].entry].node, false);
    if (i + kNearAhead < items.size()) hint_node(adapter, arena[items[i + kNearAhead].entry].node, true);
    Status visited = adapter.for_each_range(
        arena[item.entry].node, item.first, item.end,
        [&](std::uint32_t edge, std::uint32_t dst) -> Result<RangeStep> {
          if (++unchecked == kStopCheckUnits) {
            unchecked = 0;
            QV_TRY(check_stop());
          }
          QV_ASSIGN_OR_RETURN(auto eval, eval_arena_edge(adapter, arena, item.entry, edge, dst,
                                                         max_visits, out.stats, cache));
          if (eval) out.evals.emplace_back(item.entry, std::move(*eval));
          return RangeStep::Next;
        });
    if (!visited.ok()) {
      out.error = std::move(visited).error();
      break;
    }
  }
  if (parallel) out.stats.parallel_edges = out.stats.evaluated_edges;
  return out;
}

template <class S, class C>
template <class A>
Status ParallelBfs<S, C>::run_level_pass(const A& adapter, std::span<const WorkItem> items,
                                         bool parallel) {
  std::vector<ChunkOutput> chunks;
  if (parallel) {
    const std::size_t per_chunk = std::max<std::size_t>(1, (items.size() + threads_ - 1) / threads_);
    const std::size_t count = (items.size() + per_chunk - 1) / per_chunk;
    chunks.resize(count);
    run_on_pool(count, [&](std::size_t k) {
      const std::size_t first = k * per_chunk;
      const std::size_t n = std::min(per_chunk, items.size() - first);
      chunks[k] = eval_chunk(adapter, items.subspan(first, n), true);
      return !chunks[k].error.has_value();
    });
  } else {
    chunks.push_back(eval_chunk(adapter, items, false));
  }
  // The first failed chunk in item order is reported, whichever task failed first in time.
  for (ChunkOutput& chunk : chunks) {
    if (chunk.error) return std::move(*chunk.error);
  }
  for (ChunkOutput& chunk : chunks) {
    if (!chunk.evals.empty()) pending_.push_back(std::move(chunk.evals));
    cursor_.stats_.add(chunk.stats);
  }
  return ok_status();
}

template <class S, class C>
template <class A>
  requires SearchAdapterFor<A, S, C>
Result<BatchOutcome<typename A::Path>> ParallelBfs<S, C>::next_batch(const A& adapter,
                                                                     std::size_t batch_size) {
  using Path = typename A::Path;
  using Outcome = BatchOutcome<Path>;
  Cursor<S, C>& c = cursor_;
  if (c.done_) return Outcome();
  QV_TRY(c.initialize(adapter));
  if (c.done_) return Outcome();

  std::vector<Path> batch;
  // The parallel passes of this call share one team, made at the first of them (a no-op inside
  // `search`, which holds one for the whole search).
  std::optional<PoolTeam> team;
  for (;;) {
    QV_TRY(check_stop());
    if (c.path_limit_reached()) break;
    // Accept what an earlier pass evaluated, in order, until the batch or the limit is full.
    while (!pending_.empty() && batch.size() < batch_size && !c.path_limit_reached()) {
      std::vector<Evaluated>& front = pending_.front();
      auto& [parent, eval] = front[pending_taken_];
      if (eval.stop) reserve_batch(batch, batch_size);
      // A Continue entry joins the queue by being appended to the arena.
      QV_TRY(c.accept(adapter, parent, std::move(eval), batch));
      if (++pending_taken_ == front.size()) {
        pending_.pop_front();
        pending_taken_ = 0;
      }
    }
    if (!batch.empty()) return Outcome(std::move(batch));
    if (c.queue_empty()) break;

    const std::uint64_t depth = c.arena_[c.head_].depth;
    const std::size_t frontier = c.queue_size();
    if (frontier < kParallelBfsMinFrontier) {
      QV_ASSIGN_OR_RETURN(std::uint64_t level_edges, leading_level_degree(adapter, depth));
      if (level_edges < kWorkQuantum) {
        auto step = c.advance_bfs(adapter, batch_size);
        c.tick();
        if (!step.ok()) return std::move(step).error();
        if (!step->empty()) return Outcome(std::move(*step));
        if (c.done_) break;
        continue;
      }
    }

    std::uint64_t scheduled = 0;
    QV_ASSIGN_OR_RETURN(std::vector<WorkItem> items,
                        schedule_level_pass(adapter, depth, scheduled));
    const bool parallel = frontier >= kParallelBfsMinFrontier || scheduled >= kWorkQuantum;
    if (parallel && !team) team.emplace();
    QV_TRY(run_level_pass(adapter, std::span<const WorkItem>(items), parallel));
    c.tick();
    if (c.done_) break;
  }
  c.done_ = true;
  return Outcome();
}

}  // namespace qv
