// A team of worker pool threads held by one thread for a stretch of short parallel rounds.
//
// A parallel search alternates short rounds on the pool (a depth-first turn, a breadth-first
// level pass) with a little work on its own thread (joining the batches, accepting edges in
// order). With a fork and join per round, a pool thread that went to sleep between two rounds
// must be woken for the next one, which costs about as much as a round of a few thousand edges.
// A `PoolTeam` instead sends the pool's other threads into a loop that waits for rounds: they
// spin briefly after each round, then sleep until the next one, and leave when the team ends.
//
// The team belongs to the thread that made it and is found through `PoolTeam::current()` on that
// thread only; a team made while another is current on the same thread does nothing (the outer
// one serves). The owner may run other code between rounds. Each round is claimed index by
// index, and the owner takes part, so a round finishes even when the helpers are slow to arrive
// or busy elsewhere (then the owner simply runs the indices itself).
#pragma once

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <memory>

namespace qv {

class PoolTeam {
 public:
  // Sends the pool's other threads into the team loop, unless `wanted` is false, a team is
  // already current on this thread or the pool has a single thread.
  explicit PoolTeam(bool wanted = true);
  // Sends the helpers home; returns at once (a helper still finishing its wait leaves by itself).
  ~PoolTeam();
  PoolTeam(const PoolTeam&) = delete;
  PoolTeam& operator=(const PoolTeam&) = delete;

  // The team in effect on this thread, or null.
  static PoolTeam* current();

  // Runs task(0) .. task(count - 1) on the team and this thread, and returns once all that were
  // started are done. A task answering false stops the round: indices not yet started are then
  // not run. A task that throws stops it likewise, and the first exception is rethrown here
  // once all started tasks are done. The caller's interruption (base/interruption.h) is in
  // effect for the tasks on every thread. On a team that is not in effect (see above), and for
  // a round asked for by a task of a round of this team, the tasks run on this thread alone.
  void run(std::size_t count, absl::FunctionRef<bool(std::size_t)> task);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // null when this object is not the team in effect
};

}  // namespace qv
