// The level passes of a parallel breadth-first search.
//
// While the frontier is small (at most 511 entries and fewer than kWorkQuantum edges in its
// current level) the ordinary serial step runs. Otherwise a pass takes up to kBfsPassEdges edges
// (kWorkQuantum under a path limit) of queued entries of one depth, cut into work items of at
// most bfs_slice_width edges, and evaluates them in chunks on the pool while the arena is only
// read. Each chunk also builds what the serial step would have built for its edges: the Continue
// entries with their states, and the result paths. On the calling thread the chunks' entries are then appended to the arena in
// item order (entries in queue order, slots in order), so the arena grows exactly as in a serial
// search, and the paths are handed out in that order, so they come out in the serial order; the
// accepted edges are counted as the paths up to them are handed out. Edges evaluated ahead are
// counted even when a path limit means their paths are never needed.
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
  const BfsArena<S>& arena = cursor_.bfs_;
  const std::size_t end = arena.level_end(depth);
  for (std::size_t pos = cursor_.head_; pos < end; ++pos) {
    QV_ASSIGN_OR_RETURN(std::uint32_t degree, adapter.out_degree(arena[pos].node));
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
  const std::size_t level_end = c.bfs_.level_end(depth);
  std::vector<WorkItem> items;
  scheduled = 0;
  const std::uint64_t pass_edges = c.options_.max_paths ? kWorkQuantum : kBfsPassEdges;
  while (c.head_ < level_end && scheduled < pass_edges) {
    const std::size_t front = c.head_;
    if (!c.degree_) {
      if (depth < c.max_depth_) {
        // The degrees are read on the calling thread while the workers wait: each is a likely
        // cache miss, so the ones a little further on are asked for ahead.
        if (front + kFarAhead < level_end) hint_node(adapter, c.bfs_[front + kFarAhead].node, false);
        QV_ASSIGN_OR_RETURN(c.degree_, adapter.out_degree(c.bfs_[front].node));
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
    const std::uint64_t width = std::min<std::uint64_t>(slice, pass_edges - scheduled);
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
typename ParallelBfs<S, C>::template ChunkOutput<typename A::Path> ParallelBfs<S, C>::eval_chunk(
    const A& adapter, std::span<const WorkItem> items, std::uint64_t depth, bool parallel) const {
  ChunkOutput<typename A::Path> out;
  C cache = adapter.new_cache();  // workers never share a cache
  BfsFront<S> front(adapter.initial_state());
  BfsChain<S> chain;
  const BfsArena<S>& arena = cursor_.bfs_;
  const std::uint64_t max_visits = cursor_.options_.max_visits_per_node;
  const bool intermediate = cursor_.options_.intermediate_states;
  const std::uint64_t child_depth = depth + 1;
  const bool children_are_leaves = child_depth >= cursor_.max_depth_;
  std::uint64_t unchecked = 0;  // edges since the last look for an interruption
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WorkItem& item = items[i];
    // Items of one entry are adjacent, so the hints may repeat a node; they cost little.
    if (i + kFarAhead < items.size()) hint_node(adapter, arena[items[i + kFarAhead].entry].node, false);
    if (i + kNearAhead < items.size()) hint_node(adapter, arena[items[i + kNearAhead].entry].node, true);
    front.take(arena, item.entry, depth);
    Status visited = adapter.for_each_range(
        front.node(), item.first, item.end,
        [&](std::uint32_t edge, std::uint32_t dst) -> Result<RangeStep> {
          if (++unchecked == kStopCheckUnits) {
            unchecked = 0;
            QV_TRY(check_stop());
          }
          if (front.visit_limit_reached(dst, max_visits)) {
            ++out.stats.skipped_revisits;
            return RangeStep::Next;
          }
          ++out.stats.evaluated_edges;
          QV_ASSIGN_OR_RETURN(TransitionKind kind, front.transition(adapter, cache, dst, edge));
          if (kind == TransitionKind::Reject) {
            ++out.stats.rejected_edges;
            return RangeStep::Next;
          }
          const std::uint64_t at = out.accepted++;
          if (kind == TransitionKind::Continue) {
            if (children_are_leaves) {
              ++out.leaves;
            } else {
              out.entries.push_back(BfsEntry{item.entry, edge, dst});
              if constexpr (BfsFront<S>::template writes_in_place<A, C>()) {
                out.states.push(std::as_const(front.next));
              } else {
                out.states.push(std::move(front.next));
              }
            }
            return RangeStep::Next;
          }
          out.path_at.push_back(at);
          // After a path that could not be built the later ones are not needed: the calling
          // thread stops there. The edges are still evaluated, for a kernel error before it.
          if (!out.path_error) {
            const std::span<const PathEntry<S>> entries =
                chain.build(arena, item.entry, depth, edge, dst, front.next, intermediate);
            auto path = adapter.materialize(entries, entries.size() - 1, intermediate);
            if (path.ok()) {
              out.paths.push_back(std::move(*path));
            } else {
              out.path_error = std::move(path).error();
            }
          }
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
                                         std::uint64_t depth, bool parallel,
                                         Alongside alongside) {
  using Output = ChunkOutput<typename A::Path>;
  std::vector<Output> chunks;
  if (parallel) {
    const std::size_t per_chunk = std::max<std::size_t>(1, (items.size() + threads_ - 1) / threads_);
    const std::size_t count = (items.size() + per_chunk - 1) / per_chunk;
    chunks.resize(count);
    // The caller's work is the last task: the first thread done with its chunk takes it.
    run_on_pool(count + (alongside != nullptr ? 1 : 0), [&](std::size_t k) {
      if (k == count) {
        (*alongside)();
        return true;
      }
      const std::size_t first = k * per_chunk;
      const std::size_t n = std::min(per_chunk, items.size() - first);
      chunks[k] = eval_chunk(adapter, items.subspan(first, n), depth, true);
      return !chunks[k].error.has_value();
    });
  } else {
    chunks.push_back(eval_chunk(adapter, items, depth, false));
  }
  // The first failed chunk in item order is reported, whichever task failed first in time.
  for (Output& chunk : chunks) {
    if (chunk.error) return std::move(*chunk.error);
  }
  Cursor<S, C>& c = cursor_;
  for (Output& chunk : chunks) {
    c.stats_.add(chunk.stats);
    c.bfs_.append(depth + 1, std::move(chunk.entries), std::move(chunk.states));
    c.leaves_left_ += chunk.leaves;
    if (chunk.accepted == 0) continue;
    Pending p;
    p.path_count = chunk.path_at.size();
    p.paths = ChunkPaths(std::move(chunk.paths));
    p.path_at = std::move(chunk.path_at);
    p.path_error = std::move(chunk.path_error);
    p.accepted = chunk.accepted;
    p.child_depth = depth + 1;
    pending_.push_back(std::move(p));
  }
  return ok_status();
}

template <class S, class C>
template <class A>
Status ParallelBfs<S, C>::take_pending(std::vector<typename A::Path>& batch,
                                       std::size_t batch_size) {
  Cursor<S, C>& c = cursor_;
  auto count_accepted = [&](Pending& p, std::uint64_t upto) {
    const std::uint64_t n = upto - p.accepts_taken;
    if (n == 0) return;
    c.stats_.accepted_edges += n;
    c.stats_.path_entries += n;
    if (p.child_depth > c.stats_.max_depth) c.stats_.max_depth = p.child_depth;
    p.accepts_taken = upto;
  };
  while (!pending_.empty() && batch.size() < batch_size && !c.path_limit_reached()) {
    Pending& p = pending_.front();
    if (p.paths_taken == p.path_count) {
      count_accepted(p, p.accepted);
      pending_.pop_front();
      continue;
    }
    const std::size_t j = p.paths_taken++;
    count_accepted(p, p.path_at[j] + 1);
    std::vector<typename A::Path>& paths = p.paths.template get<typename A::Path>();
    if (j == paths.size()) return std::move(*p.path_error);
    reserve_batch(batch, batch_size);
    batch.push_back(std::move(paths[j]));
    ++c.stats_.stopped_paths;
  }
  return ok_status();
}

template <class S, class C>
template <class A>
  requires SearchAdapterFor<A, S, C>
Result<BatchOutcome<typename A::Path>> ParallelBfs<S, C>::next_batch(const A& adapter,
                                                                     std::size_t batch_size,
                                                                     Alongside alongside) {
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
    // Hand out what an earlier pass found, in order, until the batch or the limit is full.
    QV_TRY(take_pending<A>(batch, batch_size));
    if (!batch.empty()) return Outcome(std::move(batch));
    if (c.queue_empty()) break;
    if (c.head_ == c.bfs_.size()) {
      // Only entries at the depth limit are left: nothing more to expand or find.
      c.leaves_left_ = 0;
      break;
    }

    const std::uint64_t depth = c.bfs_.depth_of(c.head_);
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
    QV_TRY(run_level_pass(adapter, std::span<const WorkItem>(items), depth, parallel,
                          parallel ? std::exchange(alongside, nullptr) : nullptr));
    c.tick();
    if (c.done_) break;
  }
  c.done_ = true;
  return Outcome();
}

}  // namespace qv
