// The depth-first step.
//
// The arena is a stack of the current path with one frame per entry; `Visits` counts exactly the
// nodes of the arena, so the visit rule is a direct bit or counter lookup per edge. An accepted
// Continue edge is descended into at once, before the entry's next edge is tried; a Stop edge
// becomes a result immediately, materialised from the staged entry without being kept. Only the
// current path is held, so memory does not grow with the number of paths found.
//
// The per-edge counters live in locals for the step and are added to the statistics on every
// way out (the statistics are the cursor's members, which the compiler would otherwise reload
// and store around every arena write).
#pragma once

#include <algorithm>
#include <limits>
#include <variant>

#include "traversal/engine/cursor.h"
#include "traversal/engine/stop_check.h"

// GCC's flatten attribute for a lambda (placed after its parameter list). Only in optimised
// builds without sanitizers: flattening an instrumented build makes some test files take minutes
// and gigabytes to compile, for no gain.
// QV_VISITOR also inlines the lambda itself into the adapter's loop over the run, and
// QV_OUT_OF_LINE keeps a rarely taken part out of both.
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
#define QV_FLATTEN __attribute__((flatten))
#define QV_VISITOR __attribute__((flatten, always_inline))
#define QV_OUT_OF_LINE __attribute__((flatten, noinline))
#else
#define QV_FLATTEN
#define QV_VISITOR
#define QV_OUT_OF_LINE
#endif

namespace qv {

namespace detail {
// Adds the counters a step gathered locally to the search's statistics on every way out.
struct StatsFlush {
  const SearchStats& step;
  SearchStats& total;
  ~StatsFlush() { total.add(step); }
};
}  // namespace detail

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
  const std::uint64_t max_visits = options_.max_visits_per_node;
  const std::uint64_t max_depth = max_depth_;
  const bool intermediate = options_.intermediate_states;
  // Paths this search may still stop; the path limit is reached when `counts.stopped_paths`
  // gets there.
  const std::uint64_t paths_left =
      options_.max_paths ? (*options_.max_paths > stats_.stopped_paths
                                ? *options_.max_paths - stats_.stopped_paths
                                : 0)
                         : std::numeric_limits<std::uint64_t>::max();
  SearchStats counts;
  const detail::StatsFlush flush{counts, stats_};
  std::uint64_t work = 0;
  std::uint64_t check_at = 0;  // the work count at which to look for an interruption next
  for (;;) {
    if (work >= kWorkQuantum) return ok_status();
    if (work >= check_at) {
      QV_TRY(check_stop());
      check_at = work + kStopCheckUnits;
    }
    if (batch.size() >= batch_limit) return ok_status();
    if (counts.stopped_paths >= paths_left) {
      done_ = true;
      return ok_status();
    }
    if (frames_.empty()) {
      if (next_start_ == options_.start_nodes.size()) {
        done_ = true;
        return ok_status();
      }
      QV_ASSIGN_OR_RETURN(std::uint32_t node,
                          start_node(adapter, options_.start_nodes[next_start_]));
      ++next_start_;
      std::uint32_t end = 0;
      if (max_depth > 0) {
        QV_ASSIGN_OR_RETURN(end, expansion_degree(adapter, node));
      }
      arena_.push_start(node, adapter.initial_state());
      frames_.push_back(DfsFrame{0, end});
      visits.increment(node);
      ++stats_.start_nodes;
      ++stats_.path_entries;
      if (end > 0 && max_depth > 1) hint_children(adapter, node, 0, max_depth > 2);
      // A new start entry is looked at before the work counter is checked again.
    }

    DfsFrame& top = frames_.back();
    if (top.next == top.end) {
      visits.decrement(arena_.back().node);
      arena_.pop();
      frames_.pop_back();
      ++work;
      continue;
    }

    // Every accepted edge of this visit is written into the arena's tip below the top entry.
    const std::size_t parent = arena_.size() - 1;
    PathEntry<S>& tip = arena_.tip(parent);
    const PathEntry<S>& p = arena_.back();
    const std::uint32_t src = p.node;
    const std::uint64_t child_depth = p.depth + 1;
    const std::uint32_t first = top.next;
    // The visit ends at the next look for an interruption too (then it goes on after the look).
    const std::uint64_t budget = std::min(kWorkQuantum, check_at) - work;
    const std::uint32_t stop_at =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(first + budget, top.end));
    // A Continue child at the depth limit is a leaf: its frame would be popped at once, for one
    // unit of work. It is counted in the visit instead of being pushed (`leaves`), unless that
    // unit belongs to the next step; then it is pushed as any other child.
    const bool children_are_leaves = child_depth >= max_depth;
    std::uint64_t leaves = 0;
    // The visit is counted in bulk afterwards: slots visited (`next - first`), skipped and
    // rejected edges, and stopped paths (the paths the batch gained) give every counter. It
    // ends when the batch is full or the path limit is reached.
    const std::size_t batch_before = batch.size();
    const std::size_t batch_end =
        batch_before + static_cast<std::size_t>(std::min<std::uint64_t>(
                           batch_limit - batch_before, paths_left - counts.stopped_paths));
    std::uint32_t next = first;
    std::uint64_t skipped = 0;
    std::uint64_t rejected = 0;
    bool descend = false;
    bool kernel_failed = false;
    std::optional<Error> failure;
    // A Stop edge's path, materialised and appended to the batch. It is out of the visitor so
    // that the visitor stays small enough to live inside the adapter's loop (searches that find
    // few paths spend nearly all their time there); inside it is flattened, since GCC otherwise
    // calls the batch's `push_back` out of line, and that call, saving and restoring registers,
    // costs more than the append.
    auto emit = [&]() QV_OUT_OF_LINE -> RangeStep {
      Result<typename A::Path> path = adapter.materialize(arena_.with_tip(), parent + 1, intermediate);
      if (!path.ok()) [[unlikely]] {
        failure = std::move(path).error();
        return RangeStep::Stop;
      }
      reserve_batch(batch, batch_limit);
      batch.push_back(std::move(*path));
      return batch.size() >= batch_end ? RangeStep::Stop : RangeStep::Next;
    };
    // The visitor never fails through the adapter: a kernel or result error is kept in
    // `failure` and ends the visit, which saves wrapping every answer in a Result. It is
    // flattened (the kernel's transition inlined) and inlined into the adapter's loop.
    Status visited = adapter.for_each_range(
        src, first, stop_at, [&](std::uint32_t edge, std::uint32_t dst) QV_VISITOR -> RangeStep {
          if (next - first + leaves >= budget) return RangeStep::Stop;  // the step is full
          ++next;
          if (visits.count(dst) >= max_visits) {
            ++skipped;
            return RangeStep::Next;
          }
          // Two forms of the same decision. An adapter that can write the state in place (an
          // expression kernel's state is hundreds of bytes) writes it into the tip at once; a
          // returned state is moved into the tip only once the edge is known not to be a leaf,
          // which saves a move per leaf (about 5% of a typed search, measured).
          bool stops;
          if constexpr (requires { adapter.transition_into(p.state, tip.state, cache, src, dst, edge); }) {
            // The kernel writes the new state straight into the tip's (a leaf's is left there).
            Result<TransitionKind> t = adapter.transition_into(p.state, tip.state, cache, src, dst, edge);
            if (!t.ok()) [[unlikely]] {
              kernel_failed = true;
              failure = std::move(t).error();
              return RangeStep::Stop;
            }
            if (*t == TransitionKind::Reject) {
              ++rejected;
              return RangeStep::Next;
            }
            stops = *t == TransitionKind::Stop;
            if (!stops && children_are_leaves && next - first + leaves < budget) {
              ++leaves;
              return RangeStep::Next;
            }
            tip.edge = edge;
            tip.node = dst;
          } else {
            Result<Transition<S>> t = adapter.transition(p.state, cache, src, dst, edge);
            if (!t.ok()) [[unlikely]] {
              kernel_failed = true;
              failure = std::move(t).error();
              return RangeStep::Stop;
            }
            if (t->is_reject()) {
              ++rejected;
              return RangeStep::Next;
            }
            stops = t->is_stop();
            if (!stops && children_are_leaves && next - first + leaves < budget) {
              ++leaves;
              return RangeStep::Next;
            }
            PathArena<S>::fill(tip, std::move(*t).take_state(), edge, dst);
          }
          if (!stops) {
            arena_.commit_tip();
            descend = true;
            return RangeStep::Stop;  // descend at once
          }
          return emit();
        });
    const std::uint64_t slots = next - first;
    const std::uint64_t evaluated = slots - skipped;
    const std::uint64_t accepted = evaluated - rejected - (kernel_failed ? 1 : 0);
    work += slots + leaves;
    frames_.back().next = next;
    counts.skipped_revisits += skipped;
    counts.evaluated_edges += evaluated;
    counts.rejected_edges += rejected;
    counts.accepted_edges += accepted;
    counts.path_entries += accepted;
    counts.stopped_paths += batch.size() - batch_before;
    if (accepted > 0) counts.max_depth = std::max(counts.max_depth, child_depth);
    if (failure) return std::move(*failure);
    QV_TRY(visited);

    if (descend) {
      const PathEntry<S>& e = arena_.back();
      const std::uint32_t node = e.node;
      const bool expandable = e.depth < max_depth;
      std::uint32_t end = 0;
      if (expandable) {
        // The next siblings' memory is on its way while this child's subtree runs.
        hint_children(adapter, src, next, child_depth + 1 < max_depth);
        QV_ASSIGN_OR_RETURN(end, expansion_degree(adapter, node));
      }
      visits.increment(node);
      frames_.push_back(DfsFrame{0, end});
      if (end > 0 && child_depth + 1 < max_depth) {
        hint_children(adapter, node, 0, child_depth + 2 < max_depth);
      }
    }
  }
}

}  // namespace qv
