// A resumable path search: the whole search state held open between calls.
//
// A Cursor owns the entry arena (depth-first: the current path; breadth-first: the queued
// entries and their ancestors), the depth-first frames, the visit counters and the statistics, and hands out result paths in batches of a size chosen per call.
// Each step does at most kWorkQuantum units of work (one per slot visited, plus one per exhausted
// frame or dequeued entry), so a caller regains control regularly even when paths are rare.
//
// States: created -> running (initialised on the first step) -> done (no further path) ->
// closed (storage released, statistics kept). A cursor may jump to closed from any state.
//
// The adapter is passed to every call and must be the same one for the cursor's whole life.
// A cursor is used by one thread at a time; different cursors over one adapter may run at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/prefetch.h"
#include "traversal/algo.h"
#include "traversal/engine/bfs_arena.h"
#include "traversal/engine/bfs_front.h"
#include "traversal/engine/cursor/visits.h"
#include "traversal/engine/path_arena.h"
#include "traversal/engine/path_entry.h"
#include "traversal/engine/search_adapter.h"
#include "traversal/progress.h"
#include "traversal/search_result.h"

namespace qv {

// Units of work one step may do before it returns.
inline constexpr std::uint64_t kWorkQuantum = 8192;
// Paths per batch when a whole search is collected.
inline constexpr std::size_t kSearchBatchSize = 1024;

// Room for a whole batch (at most kSearchBatchSize paths) once the first path is found, so that
// a batch does not grow path by path.
template <class P>
[[gnu::always_inline]] inline void reserve_batch(std::vector<P>& batch, std::size_t batch_limit) {
  if (batch.capacity() == 0) [[unlikely]] batch.reserve(std::min(batch_limit, kSearchBatchSize));
}

// One level of the depth-first stack; frame k belongs to arena entry k.
struct DfsFrame {
  std::uint32_t next;  // position within the entry node's outgoing run of the next edge to try
  std::uint32_t end;   // the out-degree, or 0 when the entry is at the depth limit
};

template <class S, class C>
class ParallelBfs;
template <class S, class C>
class ParallelDfs;

template <class S, class C>
class Cursor {
 public:
  using State = S;
  using Cache = C;

  // Fails with "max_visits_per_node must be at least 1". Nothing graph-sized is allocated and
  // nothing is resolved until the first step; `parallel` is ignored.
  static Result<Cursor> create(RunOptions options) {
    const bool progress = options.progress;
    return create(std::move(options), Progress::from_flag(progress));
  }
  // As above with the given progress reporter in place of the one the options ask for.
  static Result<Cursor> create(RunOptions options, Progress progress) {
    QV_TRY(check_options(options));
    return Cursor(std::move(options), std::move(progress));
  }

  Cursor(Cursor&&) noexcept = default;
  Cursor& operator=(Cursor&&) noexcept = default;

  // Runs once, at the start of the first step: makes the cache and, breadth-first, every start
  // entry ("unknown start node ..." for the first id not in the graph); depth-first, sizes the
  // visit counters to the graph.
  template <class A>
    requires SearchAdapterFor<A, S, C>
  Status initialize(const A& adapter);

  // One step of the chosen strategy producing at most `batch_limit` paths (possibly none),
  // then a progress tick. On an error the paths of this step are dropped.
  template <class A>
    requires SearchAdapterFor<A, S, C>
  Result<std::vector<typename A::Path>> advance(const A& adapter, std::size_t batch_limit);

  // The breadth-first step alone: no initialisation, no progress tick.
  template <class A>
    requires SearchAdapterFor<A, S, C>
  Result<std::vector<typename A::Path>> advance_bfs(const A& adapter, std::size_t batch_limit) {
    std::vector<typename A::Path> batch;
    QV_TRY(bfs_step(adapter, batch_limit, batch));
    return batch;
  }

  // Blocks until it has at least one path (at most `batch_size`) or the search is over (absent).
  // Closes the cursor on an error, on a zero batch size and as soon as the search is done.
  template <class A>
    requires SearchAdapterFor<A, S, C>
  Result<BatchOutcome<typename A::Path>> next_batch(const A& adapter, std::size_t batch_size);

  // Ends the search: the final progress line (once), then all storage is released. The
  // statistics are kept. Never fails; closing again does nothing more.
  void close();

  const SearchStats& stats() const { return stats_; }
  // The options, as checked at creation (`parallel` and `progress` were consumed by whoever built
  // the cursor). The start nodes are released on close.
  const RunOptions& options() const { return options_; }
  bool initialized() const { return initialized_; }
  bool done() const { return done_; }
  // Entries currently held; a depth-first arena never holds more than the current path, a
  // breadth-first one no entry at the depth limit.
  std::size_t arena_size() const {
    return options_.strategy == Strategy::Bfs ? bfs_.size() : arena_.size();
  }
  // Bytes the breadth-first entries and their states take (capacity).
  std::size_t bfs_arena_bytes() const { return bfs_.bytes(); }

 private:
  friend class ParallelBfs<S, C>;
  friend class ParallelDfs<S, C>;

  Cursor(RunOptions options, Progress progress)
      : options_(std::move(options)),
        max_depth_(options_.max_depth.value_or(std::numeric_limits<std::uint64_t>::max())),
        progress_(std::move(progress)) {}

  bool path_limit_reached() const {
    return options_.max_paths && stats_.stopped_paths >= *options_.max_paths;
  }
  void tick() {
    if (progress_) progress_->tick(stats_);
  }

  template <class A>
  Result<std::uint32_t> start_node(const A& adapter, const OwnedGraphId& id) const;
  // The breadth-first queue: the arena positions [head_, size), then `leaves_left_` entries at
  // the depth limit, which are not kept. Every Continue entry is queued when it is made and the
  // arena only grows, so the queue order is the arena order.
  bool queue_empty() const { return head_ == bfs_.size() && leaves_left_ == 0; }
  std::size_t queue_size() const { return bfs_.size() - head_ + leaves_left_; }
  // The out-degree of a node about to be expanded, after the prefetch hint for it.
  template <class A>
  Result<std::uint32_t> expansion_degree(const A& adapter, std::uint32_t node) const;

  // Breadth-first: the cache hints for the queued entries ahead of position `front` (of depth
  // `depth`), which is about to be expanded. The queue holds at most two depths.
  template <class A>
  [[gnu::always_inline]] void hint_queue_ahead(const A& adapter, std::size_t front,
                                               std::uint64_t depth) const {
    const std::size_t far = front + kFarAhead;
    const std::size_t near = front + kNearAhead;
    const std::size_t level_end = bfs_.level_end(depth);
    auto expandable = [&](std::size_t pos) {
      return pos < bfs_.size() && (pos < level_end ? depth : depth + 1) < max_depth_;
    };
    if (expandable(far)) hint_node(adapter, bfs_[far].node, false);
    if (expandable(near)) hint_node(adapter, bfs_[near].node, true);
  }
  // Breadth-first: the result path of a Stop edge from the kept entry `parent` (of depth
  // `depth`), with the state in the front's `next`, into `batch`.
  template <class A>
  Status emit_bfs_path(const A& adapter, std::size_t parent, std::uint64_t depth,
                       std::uint32_t edge, std::uint32_t node, std::vector<typename A::Path>& batch);

  template <class A>
  Status dfs_step(const A& adapter, std::size_t batch_limit, std::vector<typename A::Path>& batch);
  template <class A, class V>
  Status dfs_step_with(const A& adapter, std::size_t batch_limit,
                       std::vector<typename A::Path>& batch, V& visits);
  template <class A>
  Status bfs_step(const A& adapter, std::size_t batch_limit, std::vector<typename A::Path>& batch);

  RunOptions options_;
  std::uint64_t max_depth_;  // options_.max_depth; unbounded is the largest u64
  std::optional<C> cache_;
  std::optional<std::uint32_t> degree_;  // breadth-first: the front entry's out-degree
  Visits visits_;
  PathArena<S> arena_;  // depth-first
  std::vector<DfsFrame> frames_;
  BfsArena<S> bfs_;                    // breadth-first
  std::optional<BfsFront<S>> front_;   // breadth-first: the entry being expanded
  BfsChain<S> chain_;                  // breadth-first: room for a result path's entries
  std::uint64_t leaves_left_ = 0;      // breadth-first: queued entries at the depth limit
  std::size_t head_ = 0;  // breadth-first: the arena position at the front of the queue
  std::optional<Progress> progress_;
  std::uint32_t edge_pos_ = 0;     // breadth-first: next slot in the front entry's run
  std::size_t level_run_ = 0;      // breadth-first: queued entries left in the current level run
  std::vector<std::uint32_t> level_nodes_;  // breadth-first: scratch list for prefetch hints
  std::size_t next_start_ = 0;     // depth-first: position of the next start node
  SearchStats stats_;
  bool initialized_ = false;
  bool done_ = false;
};

template <class S, class C>
template <class A>
Result<std::uint32_t> Cursor<S, C>::start_node(const A& adapter, const OwnedGraphId& id) const {
  const std::optional<std::uint32_t> node = adapter.internal_node(id);
  if (!node) return Error("unknown start node " + id.display());
  return *node;
}

template <class S, class C>
template <class A>
Result<std::uint32_t> Cursor<S, C>::expansion_degree(const A& adapter, std::uint32_t node) const {
  QV_TRY(adapter.prefetch_outgoing(std::span<const std::uint32_t>(&node, 1)));
  return adapter.out_degree(node);
}

template <class S, class C>
template <class A>
  requires SearchAdapterFor<A, S, C>
Status Cursor<S, C>::initialize(const A& adapter) {
  if (initialized_) return ok_status();
  initialized_ = true;
  cache_.emplace(adapter.new_cache());
  if ((options_.max_paths && *options_.max_paths == 0) || options_.start_nodes.empty()) {
    done_ = true;
    return ok_status();
  }
  if (options_.strategy == Strategy::Bfs) {
    std::vector<std::uint32_t> nodes;
    nodes.reserve(options_.start_nodes.size());
    for (const OwnedGraphId& id : options_.start_nodes) {
      QV_ASSIGN_OR_RETURN(std::uint32_t node, start_node(adapter, id));
      nodes.push_back(node);
    }
    bfs_ = BfsArena<S>();
    for (std::uint32_t node : nodes) bfs_.push_start(node, adapter.initial_state());
    front_.emplace(adapter.initial_state());
    head_ = 0;
    leaves_left_ = 0;
    stats_ = SearchStats{};
    stats_.start_nodes = bfs_.size();
    stats_.path_entries = bfs_.size();
  } else {
    visits_ = sized_visits(adapter.node_count(), options_.max_visits_per_node);
  }
  return ok_status();
}

template <class S, class C>
template <class A>
  requires SearchAdapterFor<A, S, C>
Result<std::vector<typename A::Path>> Cursor<S, C>::advance(const A& adapter,
                                                            std::size_t batch_limit) {
  QV_TRY(initialize(adapter));
  std::vector<typename A::Path> batch;
  Status stepped = ok_status();
  if (!done_) {
    stepped = options_.strategy == Strategy::Dfs ? dfs_step(adapter, batch_limit, batch)
                                                : bfs_step(adapter, batch_limit, batch);
  }
  tick();
  if (!stepped.ok()) return std::move(stepped).error();
  return batch;
}

template <class S, class C>
template <class A>
Status Cursor<S, C>::emit_bfs_path(const A& adapter, std::size_t parent, std::uint64_t depth,
                                   std::uint32_t edge, std::uint32_t node,
                                   std::vector<typename A::Path>& batch) {
  const bool intermediate = options_.intermediate_states;
  const std::span<const PathEntry<S>> entries =
      chain_.build(bfs_, parent, depth, edge, node, front_->next, intermediate);
  QV_ASSIGN_OR_RETURN(auto path, adapter.materialize(entries, entries.size() - 1, intermediate));
  batch.push_back(std::move(path));
  ++stats_.stopped_paths;
  return ok_status();
}

template <class S, class C>
template <class A>
  requires SearchAdapterFor<A, S, C>
Result<BatchOutcome<typename A::Path>> Cursor<S, C>::next_batch(const A& adapter,
                                                                std::size_t batch_size) {
  using Outcome = BatchOutcome<typename A::Path>;
  if (Status size = check_batch_size(batch_size); !size.ok()) {
    close();
    return std::move(size).error();
  }
  if (done_) {
    close();
    return Outcome();
  }
  for (;;) {
    auto batch = advance(adapter, batch_size);
    if (!batch.ok()) {
      close();
      return std::move(batch).error();
    }
    if (!batch->empty()) {
      if (done_) close();
      return Outcome(std::move(*batch));
    }
    if (done_) {
      close();
      return Outcome();
    }
  }
}

template <class S, class C>
void Cursor<S, C>::close() {
  if (progress_) {
    Progress progress = std::move(*progress_);
    progress_.reset();
    progress.finish(stats_);
  }
  done_ = true;
  // Swapping with empty containers releases the storage, not only the elements.
  arena_.release();
  std::vector<DfsFrame>().swap(frames_);
  bfs_.release();
  front_.reset();
  chain_ = BfsChain<S>();
  leaves_left_ = 0;
  head_ = 0;
  std::vector<std::uint32_t>().swap(level_nodes_);
  visits_ = SparseVisits();
  cache_.reset();
  degree_.reset();
  edge_pos_ = 0;
  level_run_ = 0;
  std::vector<OwnedGraphId>().swap(options_.start_nodes);
}

// Pulls batches from `cursor` (a Cursor or a GraphCursor) until it is done and keeps them as
// delivered; the first error drops everything.
template <SearchAdapter A, class CursorT>
Result<std::vector<std::vector<typename A::Path>>> collect_batches(CursorT& cursor, const A& adapter) {
  std::vector<std::vector<typename A::Path>> batches;
  for (;;) {
    QV_ASSIGN_OR_RETURN(BatchOutcome<typename A::Path> batch,
                        cursor.next_batch(adapter, kSearchBatchSize));
    if (!batch) break;
    batches.push_back(std::move(*batch));
  }
  return batches;
}

// The same, with every path joined into one list with the final statistics.
template <SearchAdapter A, class CursorT>
Result<typename A::SearchResult> drain_cursor(CursorT& cursor, const A& adapter) {
  // The batches are kept and joined once at the end: appending path by path would move every
  // path again at each doubling of the list.
  QV_ASSIGN_OR_RETURN(auto batches, collect_batches(cursor, adapter));
  std::size_t total = 0;
  for (const auto& batch : batches) total += batch.size();
  std::vector<typename A::Path> paths;
  if (batches.size() == 1) {
    paths = std::move(batches.front());
  } else {
    paths.reserve(total);
    for (auto& batch : batches) {
      for (auto& path : batch) paths.push_back(std::move(path));
      std::vector<typename A::Path>().swap(batch);
    }
  }
  return typename A::SearchResult{std::move(paths), cursor.stats()};
}

// A whole search on one cursor, on the calling thread only (no worker pool).
template <SearchAdapter A>
Result<typename A::SearchResult> search_serial(const A& adapter, RunOptions options) {
  using CursorT = Cursor<typename A::State, typename A::Cache>;
  QV_ASSIGN_OR_RETURN(CursorT cursor, CursorT::create(std::move(options)));
  return drain_cursor(cursor, adapter);
}

}  // namespace qv

#include "traversal/engine/cursor/bfs_step.h"
#include "traversal/engine/cursor/dfs_step.h"
