#include "base/worker_pool.h"

#include <oneapi/tbb/task_group.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "base/interruption.h"
#include "base/pool_team.h"
#include "base/tsan_annotations.h"

namespace qv {

std::size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

namespace {

// Names the ordering "the caller's work before the tasks" (see tsan_annotations.h). A fixed
// address, because a task must not read anything of its own (its closure included) before the
// ordering is in place.
[[maybe_unused]] char pool_fork = 0;

tbb::task_arena* make_pool() {
  auto* arena = new tbb::task_arena(static_cast<int>(available_parallelism()));
  arena->initialize();
  return arena;  // lives as long as the process; never destroyed at exit on purpose
}

}  // namespace

tbb::task_arena& worker_pool() {
  static tbb::task_arena* pool = make_pool();
  return *pool;
}

std::size_t worker_thread_count() {
  return static_cast<std::size_t>(worker_pool().max_concurrency());
}

void run_on_pool(std::size_t count, absl::FunctionRef<bool(std::size_t)> task) {
  if (count == 0) return;
  if (PoolTeam* team = PoolTeam::current()) {
    team->run(count, task);
    return;
  }
  // One pool task per worker thread (at most one per index), each taking the next index until
  // none is left or a task failed: the indices are few and uneven (members, chunks), and taking
  // them one by one balances them without grouping them up front. The calling thread takes
  // part, so when a pool thread is slow to arrive (asleep, or the machine is busy) the caller
  // simply takes its indices too instead of waiting for it.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // The first exception of a task. It never leaves a pool task (the pool would end the
  // process); it stops the others and is rethrown here once all of them are done.
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  Interruption* const interruption = Interruption::current();
  char join = 0;  // names the ordering "every task before the caller goes on"
  auto worker = [&] {
    for (std::size_t i; !stop.load(std::memory_order_relaxed) &&
                        (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      bool go_on = false;
      try {
        go_on = task(i);
      } catch (...) {
        if (!failed.exchange(true, std::memory_order_relaxed)) failure = std::current_exception();
      }
      if (!go_on) stop.store(true, std::memory_order_relaxed);
    }
    QV_HAPPENS_BEFORE(&join);
  };
  // A pool thread runs the tasks with the caller's interruption in effect.
  auto helper = [&] {
    QV_HAPPENS_AFTER(&pool_fork);
    const InterruptionMember in_effect(interruption);
    worker();
  };
  tbb::task_arena& pool = worker_pool();
  const std::size_t workers =
      std::min<std::size_t>(count, static_cast<std::size_t>(pool.max_concurrency()));
  pool.execute([&] {
    tbb::task_group group;
    // Tasks are made before any of them may start, so that everything they hold is ordered
    // before the fork for the sanitizer too.
    std::vector<tbb::task_handle> helpers;
    for (std::size_t w = 1; w < workers; ++w) helpers.push_back(group.defer(helper));
    QV_HAPPENS_BEFORE(&pool_fork);
    for (tbb::task_handle& handle : helpers) group.run(std::move(handle));
    worker();  // the calling thread takes part instead of only waiting
    group.wait();
  });
  QV_HAPPENS_AFTER(&join);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv
