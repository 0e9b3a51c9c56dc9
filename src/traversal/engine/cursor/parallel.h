// The cursors that graph searches use: serial, parallel breadth-first or parallel depth-first.
//
// `GraphCursor` picks one of three ways to run from the options:
//  - Serial: one `Cursor`.
//  - ParallelBfs: a breadth-first cursor whose large frontier levels are evaluated on the worker
//    pool in passes of at most kBfsPassEdges edges. The workers also build the new entries and
//    the result paths; the paths wait in `pending` and are handed out on the calling thread in
//    queue and slot order, so the paths and their order are exactly those of the serial
//    breadth-first search.
//  - ParallelDfs: the start nodes dealt out round-robin to one depth-first cursor per worker
//    thread; in each turn every unfinished member runs one step on the pool with a share (quota)
//    of the batch. The result order depends on the thread count and batch size, not on timing.
//
// Worker tasks share the adapter (graph, kernel, result format) read-only; each owns its member
// cursor (depth-first) or its chunk's cache, statistics and result list (breadth-first). All
// merging happens on the calling thread and no locks are taken.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/pool_team.h"
#include "base/worker_pool.h"
#include "traversal/algo.h"
#include "traversal/engine/bfs_arena.h"
#include "traversal/engine/bfs_front.h"
#include "traversal/engine/cursor.h"
#include "traversal/engine/search_adapter.h"
#include "traversal/progress.h"
#include "traversal/search_result.h"

namespace qv {

enum class CursorVariant : std::uint8_t { Serial, ParallelBfs, ParallelDfs };

// Work a caller hands to `GraphCursor::next_parts` to run beside a parallel round; null for none.
using Alongside = const absl::FunctionRef<void()>*;

// A batch of paths in parts, in order: the paths of each part follow those of the part before.
// Nothing when the search is over.
template <class P>
using BatchParts = std::optional<std::vector<std::vector<P>>>;

// The parts of a batch as one list.
template <class P>
std::vector<P> join_parts(std::vector<std::vector<P>> parts) {
  if (parts.size() == 1) return std::move(parts.front());
  std::size_t total = 0;
  for (const std::vector<P>& part : parts) total += part.size();
  std::vector<P> joined;
  joined.reserve(total);
  for (std::vector<P>& part : parts) {
    for (P& path : part) joined.push_back(std::move(path));
  }
  return joined;
}

// Paths a depth-first search must be allowed to find before it is worth spreading it.
inline constexpr std::uint64_t kParallelDfsMinPaths = 64;
// Frontier length from which a breadth-first level is evaluated on the pool.
inline constexpr std::size_t kParallelBfsMinFrontier = 512;
// Edges per parallel breadth-first level pass. A pass is one round on the pool, which pays for
// starting its chunks (a payload cache each) and for the wait on the slower chunk, so a pass
// covers several work quanta (a chunk looks for an interruption every kStopCheckUnits edges
// whatever the pass size). Under a path limit a pass is one quantum: edges evaluated ahead of
// the limit are wasted work, and the statistics count them.
inline constexpr std::uint64_t kBfsPassEdges = 8 * kWorkQuantum;

// The variant `GraphCursor` builds for valid options over a pool of `threads` threads.
CursorVariant choose_cursor_variant(const RunOptions& options, std::size_t threads);

// The quotas of one ParallelDfs turn: `q` paths over `active` members, the first q mod active
// members getting one more. They add up to q.
std::vector<std::uint64_t> dfs_quotas(std::uint64_t q, std::size_t active);

// The member options of a ParallelDfs: min(start nodes, threads) (at least 1) copies of the
// options without path limit, parallelism or progress, with start node i dealt to member
// i mod count.
std::vector<RunOptions> parallel_dfs_member_options(const RunOptions& options,
                                                    std::size_t threads);

// Edges per work item of a parallel breadth-first pass: ceil(kWorkQuantum / threads), so that
// one high-degree node is spread over several tasks.
std::uint32_t bfs_slice_width(std::size_t threads);

template <class S, class C>
class ParallelBfs {
 public:
  ParallelBfs(Cursor<S, C> cursor, std::size_t threads)
      : cursor_(std::move(cursor)), threads_(threads == 0 ? 1 : threads) {}

  // `alongside`, when given, runs as one more task of the call's first parallel pass (see
  // GraphCursor::next_parts); it is left unrun when the call makes no parallel pass.
  template <class A>
    requires SearchAdapterFor<A, S, C>
  Result<BatchOutcome<typename A::Path>> next_batch(const A& adapter, std::size_t batch_size,
                                                    Alongside alongside = nullptr);

  void close() {
    cursor_.close();
    std::deque<Pending>().swap(pending_);
  }
  const SearchStats& stats() const { return cursor_.stats(); }
  const Cursor<S, C>& cursor() const { return cursor_; }

 private:
  // A run of slots [first, end) of one queued entry's outgoing edges.
  struct WorkItem {
    std::size_t entry;
    std::uint32_t first;
    std::uint32_t end;
  };
  // The result paths of one chunk (a std::vector<A::Path>), held without naming the adapter's
  // path type, which the cursor does not know; the adapter is the same for the cursor's life.
  class ChunkPaths {
   public:
    ChunkPaths() = default;
    template <class P>
    explicit ChunkPaths(std::vector<P>&& paths)
        : box_(new std::vector<P>(std::move(paths)),
               [](void* p) { delete static_cast<std::vector<P>*>(p); }) {}
    template <class P>
    std::vector<P>& get() {
      return *static_cast<std::vector<P>*>(box_.get());
    }

   private:
    std::unique_ptr<void, void (*)(void*)> box_{nullptr, [](void*) {}};
  };
  // What a chunk of a level pass made, in item order (entries in queue order, slots in order):
  // the new entries and their states, the result paths and, for the calling thread, where the
  // paths fall among the accepted edges.
  template <class P>
  struct ChunkOutput {
    std::vector<BfsEntry> entries;  // Continue entries to keep
    StateStore<S> states;           // their states
    std::uint64_t leaves = 0;       // Continue entries at the depth limit
    std::uint64_t accepted = 0;     // accepted edges (Continue and Stop)
    std::vector<P> paths;
    std::vector<std::uint64_t> path_at;  // for each Stop edge: its index among the accepted ones
    std::optional<Error> path_error;     // the first path that could not be built (paths.size())
    SearchStats stats;                   // evaluated, skipped and rejected edges
    std::optional<Error> error;          // the kernel's first error
  };
  // A chunk's paths and counts, waiting to be handed out.
  struct Pending {
    ChunkPaths paths;
    std::size_t path_count = 0;
    std::vector<std::uint64_t> path_at;
    std::optional<Error> path_error;
    std::uint64_t accepted = 0;
    std::uint64_t child_depth = 0;
    std::size_t paths_taken = 0;     // paths already handed out
    std::uint64_t accepts_taken = 0;  // accepted edges already counted
  };

  template <class A>
  Result<std::uint64_t> leading_level_degree(const A& adapter, std::uint64_t depth) const;
  template <class A>
  Result<std::vector<WorkItem>> schedule_level_pass(const A& adapter, std::uint64_t depth,
                                                    std::uint64_t& scheduled);
  template <class A>
  ChunkOutput<typename A::Path> eval_chunk(const A& adapter, std::span<const WorkItem> items,
                                           std::uint64_t depth, bool parallel) const;
  template <class A>
  Status run_level_pass(const A& adapter, std::span<const WorkItem> items, std::uint64_t depth,
                        bool parallel, Alongside alongside);
  // Hands out the pending paths in order into `batch` until it holds `batch_size` paths or the
  // path limit is reached, counting the accepted edges up to each.
  template <class A>
  Status take_pending(std::vector<typename A::Path>& batch, std::size_t batch_size);

  Cursor<S, C> cursor_;
  // The chunks of the last level pass whose accepted edges are not all counted yet, in item
  // order; their entries are in the arena already.
  std::deque<Pending> pending_;
  std::size_t threads_;
};

template <class S, class C>
class ParallelDfs {
 public:
  // `options` are valid (checked by the caller).
  ParallelDfs(const RunOptions& options, std::size_t threads, Progress progress)
      : max_paths_(options.max_paths), progress_(std::move(progress)) {
    for (RunOptions& member : parallel_dfs_member_options(options, threads)) {
      cursors_.push_back(std::move(Cursor<S, C>::create(std::move(member), Progress::disabled()))
                             .value());
    }
  }

  template <class A>
    requires SearchAdapterFor<A, S, C>
  Result<BatchOutcome<typename A::Path>> next_batch(const A& adapter, std::size_t batch_size);
  // The same batch as the members' batches, one part each; `alongside`, when given, runs as one
  // more task of the call's first turn (see GraphCursor::next_parts); it is left unrun when the
  // call ends before a turn.
  template <class A>
    requires SearchAdapterFor<A, S, C>
  Result<BatchParts<typename A::Path>> next_parts(const A& adapter, std::size_t batch_size,
                                                  Alongside alongside);

  // Drops the members (they print nothing) and writes the final progress line once.
  void close() {
    std::vector<Cursor<S, C>>().swap(cursors_);
    if (progress_) {
      Progress progress = std::move(*progress_);
      progress_.reset();
      progress.finish(stats_);
    }
  }
  const SearchStats& stats() const { return stats_; }
  const std::vector<Cursor<S, C>>& members() const { return cursors_; }

 private:
  void sum_member_stats() {
    SearchStats sum;
    for (const Cursor<S, C>& member : cursors_) sum.add(member.stats());
    stats_ = sum;
  }

  std::optional<std::uint64_t> max_paths_;
  std::vector<Cursor<S, C>> cursors_;
  std::optional<Progress> progress_;
  std::uint64_t emitted_ = 0;
  SearchStats stats_;
};

template <class S, class C>
class GraphCursor {
 public:
  // The pool's thread count and the progress reporter the options ask for.
  static Result<GraphCursor> create(RunOptions options);
  // As above with an explicit thread count (the shape of the parallel variants) and progress
  // reporter; the work itself always runs on the process-wide worker pool.
  static Result<GraphCursor> create(RunOptions options, std::size_t threads, Progress progress);

  template <class A>
    requires SearchAdapterFor<A, S, C>
  Result<BatchOutcome<typename A::Path>> next_batch(const A& adapter, std::size_t batch_size);
  // The same batch in parts (a parallel depth-first search's parts are its members' batches,
  // which it would otherwise join on this thread), with work of the caller's that needs no
  // thread of its own: on a parallel search `alongside` runs as one more task of the call's
  // first round on the pool (a depth-first turn, a breadth-first level pass), taken by the first
  // thread done with its share, so it fills time that thread would spend waiting for the others.
  // It runs at most once, on any pool thread, while the search runs: it must not touch the
  // cursor or the paths it is about to hand out. A serial search, and a call that makes no round
  // on the pool, leave it unrun: the caller's work notes whether it ran.
  template <class A>
    requires SearchAdapterFor<A, S, C>
  Result<BatchParts<typename A::Path>> next_parts(const A& adapter, std::size_t batch_size,
                                                  Alongside alongside);

  void close() {
    std::visit([](auto& inner) { inner.close(); }, inner_);
  }
  const SearchStats& stats() const {
    return std::visit([](const auto& inner) -> const SearchStats& { return inner.stats(); },
                      inner_);
  }
  CursorVariant variant() const { return static_cast<CursorVariant>(inner_.index()); }
  const ParallelDfs<S, C>* parallel_dfs() const { return std::get_if<2>(&inner_); }

 private:
  using SerialCursor = Cursor<S, C>;
  using Inner = std::variant<Cursor<S, C>, ParallelBfs<S, C>, ParallelDfs<S, C>>;
  explicit GraphCursor(Inner inner) : inner_(std::move(inner)) {}

  Inner inner_;
};

// Whether a whole search on `cursor` should hold a `PoolTeam` for all its batches: one team for
// the search rather than one per batch, since with paths found quickly every batch is a single
// short turn. A serial search has no use for one.
template <class S, class C>
bool wants_search_team(const GraphCursor<S, C>& cursor) {
  return cursor.variant() != CursorVariant::Serial;
}

// A whole search through a GraphCursor, batch by batch; the first error drops everything.
template <SearchAdapter A>
Result<typename A::SearchResult> search(const A& adapter, RunOptions options);

}  // namespace qv

#include "traversal/engine/cursor/parallel_bfs.h"
#include "traversal/engine/cursor/parallel_dfs.h"

namespace qv {

template <class S, class C>
Result<GraphCursor<S, C>> GraphCursor<S, C>::create(RunOptions options) {
  const bool progress = options.progress;
  return create(std::move(options), worker_thread_count(), Progress::from_flag(progress));
}

template <class S, class C>
Result<GraphCursor<S, C>> GraphCursor<S, C>::create(RunOptions options, std::size_t threads,
                                                    Progress progress) {
  QV_TRY(check_options(options));
  switch (choose_cursor_variant(options, threads)) {
    case CursorVariant::ParallelDfs:
      return GraphCursor(Inner(std::in_place_index<2>, options, threads, std::move(progress)));
    case CursorVariant::ParallelBfs: {
      QV_ASSIGN_OR_RETURN(auto cursor, SerialCursor::create(std::move(options), std::move(progress)));
      return GraphCursor(Inner(std::in_place_index<1>, std::move(cursor), threads));
    }
    case CursorVariant::Serial:
      break;
  }
  QV_ASSIGN_OR_RETURN(auto cursor, SerialCursor::create(std::move(options), std::move(progress)));
  return GraphCursor(Inner(std::in_place_index<0>, std::move(cursor)));
}

template <class S, class C>
template <class A>
  requires SearchAdapterFor<A, S, C>
Result<BatchOutcome<typename A::Path>> GraphCursor<S, C>::next_batch(const A& adapter,
                                                                     std::size_t batch_size) {
  if (Status size = check_batch_size(batch_size); !size.ok()) {
    close();
    return std::move(size).error();
  }
  auto outcome =
      std::visit([&](auto& inner) { return inner.next_batch(adapter, batch_size); }, inner_);
  if (!outcome.ok() || !*outcome) close();
  return outcome;
}

template <class S, class C>
template <class A>
  requires SearchAdapterFor<A, S, C>
Result<BatchParts<typename A::Path>> GraphCursor<S, C>::next_parts(const A& adapter,
                                                                   std::size_t batch_size,
                                                                   Alongside alongside) {
  using Path = typename A::Path;
  if (Status size = check_batch_size(batch_size); !size.ok()) {
    close();
    return std::move(size).error();
  }
  auto one_part = [](Result<BatchOutcome<Path>> batch) -> Result<BatchParts<Path>> {
    QV_ASSIGN_OR_RETURN(BatchOutcome<Path> outcome, std::move(batch));
    if (!outcome) return BatchParts<Path>();
    BatchParts<Path> parts(std::in_place);
    parts->push_back(std::move(*outcome));
    return parts;
  };
  auto parts = [&]() -> Result<BatchParts<Path>> {
    if (auto* dfs = std::get_if<2>(&inner_)) return dfs->next_parts(adapter, batch_size, alongside);
    if (auto* bfs = std::get_if<1>(&inner_)) {
      return one_part(bfs->next_batch(adapter, batch_size, alongside));
    }
    return one_part(std::get<0>(inner_).next_batch(adapter, batch_size));
  }();
  if (!parts.ok() || !*parts) close();
  return parts;
}

template <SearchAdapter A>
Result<typename A::SearchResult> search(const A& adapter, RunOptions options) {
  using CursorT = GraphCursor<typename A::State, typename A::Cache>;
  QV_ASSIGN_OR_RETURN(CursorT cursor, CursorT::create(std::move(options)));
  const PoolTeam team(wants_search_team(cursor));
  return drain_cursor(cursor, adapter);
}

}  // namespace qv
