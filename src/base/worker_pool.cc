#include "base/worker_pool.h"

#include <oneapi/tbb/task_group.h>
#include <sched.h>

#include <atomic>
#include <thread>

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

}  // namespace qv
