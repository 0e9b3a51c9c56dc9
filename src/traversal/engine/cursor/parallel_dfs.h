// The turns of a parallel depth-first search.
//
// Each turn shares the wanted batch out as quotas over the members that are not done; every
// member runs one step (at most kWorkQuantum units of work) with its quota on the pool, and the
// batches follow one another in member order, as the parts of the call's batch, or joined into
// one. The first turn of a call may run the caller's `alongside` work as one more task. The
// members never see the path limit: `emitted` and the quotas keep the total at or below it.
#pragma once

#include "traversal/engine/cursor/parallel.h"
#include "traversal/engine/stop_check.h"

namespace qv {

template <class S, class C>
template <class A>
  requires SearchAdapterFor<A, S, C>
Result<BatchOutcome<typename A::Path>> ParallelDfs<S, C>::next_batch(const A& adapter,
                                                                     std::size_t batch_size) {
  QV_ASSIGN_OR_RETURN(BatchParts<typename A::Path> parts, next_parts(adapter, batch_size, nullptr));
  if (!parts) return BatchOutcome<typename A::Path>();
  return BatchOutcome<typename A::Path>(join_parts(std::move(*parts)));
}

template <class S, class C>
template <class A>
  requires SearchAdapterFor<A, S, C>
Result<BatchParts<typename A::Path>> ParallelDfs<S, C>::next_parts(const A& adapter,
                                                                   std::size_t batch_size,
                                                                   Alongside alongside) {
  using Path = typename A::Path;
  using Outcome = BatchParts<Path>;
  const PoolTeam team;  // the turns of this call share one team (a no-op inside `search`)
  for (;;) {
    std::uint64_t q = batch_size;
    if (max_paths_) q = std::min(q, *max_paths_ > emitted_ ? *max_paths_ - emitted_ : 0);
    if (cursors_.empty()) return Outcome();
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < cursors_.size(); ++i) {
      if (!cursors_[i].done()) active.push_back(i);
    }
    if (q == 0 || active.empty()) return Outcome();
    QV_TRY(check_stop());

    const std::vector<std::uint64_t> quotas = dfs_quotas(q, active.size());
    std::vector<std::vector<Path>> batches(active.size());
    std::vector<std::optional<Error>> errors(active.size());
    // The caller's work is the last task: the first thread done with its member's step takes it.
    const std::size_t tasks = active.size() + (alongside != nullptr ? 1 : 0);
    run_on_pool(tasks, [&](std::size_t k) {
      if (k == active.size()) {
        (*alongside)();
        return true;
      }
      if (quotas[k] == 0) return true;
      Cursor<S, C>& member = cursors_[active[k]];
      const std::uint64_t before = member.stats_.evaluated_edges;
      auto batch = member.advance(adapter, quotas[k]);
      member.stats_.parallel_edges += member.stats_.evaluated_edges - before;
      if (!batch.ok()) {
        errors[k] = std::move(batch).error();
        return false;
      }
      batches[k] = std::move(*batch);
      return true;
    });

    alongside = nullptr;  // once per call
    sum_member_stats();
    if (progress_) progress_->tick(stats_);
    // Of the errors recorded before the turn stopped, the first member's is reported, so the
    // answer does not depend on which task happened to fail first.
    for (std::optional<Error>& error : errors) {
      if (error) return std::move(*error);
    }

    std::vector<std::vector<Path>> parts;
    for (std::vector<Path>& batch : batches) {
      if (batch.empty()) continue;
      emitted_ += batch.size();
      parts.push_back(std::move(batch));
    }
    if (!parts.empty()) return Outcome(std::move(parts));
  }
}

}  // namespace qv
