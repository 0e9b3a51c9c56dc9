#include "traversal/engine/cursor/parallel.h"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/worker_pool.h"

// libtbb is not built with ThreadSanitizer, so the ordering its fork/join gives (everything the
// caller did before happens before each task; every task happens before the caller goes on) is
// invisible to the sanitizer. These annotations state exactly that ordering and no more: sibling
// tasks stay unordered, so a race between two tasks is still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define QV_HAPPENS_AFTER(addr) __tsan_acquire(addr)
#define QV_HAPPENS_BEFORE(addr) __tsan_release(addr)
#else
#define QV_HAPPENS_AFTER(addr) ((void)(addr))
#define QV_HAPPENS_BEFORE(addr) ((void)(addr))
#endif

namespace qv {

namespace {
// Names the ordering "the caller's work before the tasks". A fixed address, because a task
// must not read anything of its own (its closure included) before the ordering is in place.
[[maybe_unused]] char pool_fork = 0;
}  // namespace

CursorVariant choose_cursor_variant(const RunOptions& options, std::size_t threads) {
  if (!options.parallel) return CursorVariant::Serial;
  if (options.strategy == Strategy::Bfs) return CursorVariant::ParallelBfs;
  // A small path limit or fewer start nodes than threads would leave workers idle for a
  // search that is quick anyway.
  const bool enough_paths = !options.max_paths || *options.max_paths >= kParallelDfsMinPaths;
  const bool enough_starts = options.start_nodes.size() >= threads;
  return enough_paths && enough_starts ? CursorVariant::ParallelDfs : CursorVariant::Serial;
}

std::vector<std::uint64_t> dfs_quotas(std::uint64_t q, std::size_t active) {
  std::vector<std::uint64_t> quotas(active, 0);
  if (active == 0) return quotas;
  const std::uint64_t base = q / active;
  const std::uint64_t extra = q % active;
  for (std::size_t k = 0; k < active; ++k) quotas[k] = base + (k < extra ? 1 : 0);
  return quotas;
}

std::vector<RunOptions> parallel_dfs_member_options(const RunOptions& options,
                                                    std::size_t threads) {
  const std::size_t count = std::max<std::size_t>(1, std::min(options.start_nodes.size(), threads));
  RunOptions member = options;
  member.max_paths.reset();
  member.start_nodes.clear();
  member.parallel = false;
  member.progress = false;
  std::vector<RunOptions> members(count, member);
  for (std::size_t i = 0; i < options.start_nodes.size(); ++i) {
    members[i % count].start_nodes.push_back(options.start_nodes[i]);
  }
  return members;
}

std::uint32_t bfs_slice_width(std::size_t threads) {
  if (threads == 0 || threads > kWorkQuantum) return 1;
  return static_cast<std::uint32_t>((kWorkQuantum + threads - 1) / threads);
}

void run_on_pool(std::size_t count, absl::FunctionRef<bool(std::size_t)> task) {
  if (count == 0) return;
  // One pool task per worker thread (at most one per index), each taking the next index until
  // none is left or a task failed: the indices are few and uneven (members, chunks), and taking
  // them one by one balances them without grouping them up front. The calling thread takes
  // part, so when a pool thread is slow to arrive (asleep, or the machine is busy) the caller
  // simply takes its indices too instead of waiting for it.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  char join = 0;  // names the ordering "every task before the caller goes on"
  auto worker = [&] {
    QV_HAPPENS_AFTER(&pool_fork);
    for (std::size_t i; !stop.load(std::memory_order_relaxed) &&
                        (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      if (!task(i)) stop.store(true, std::memory_order_relaxed);
    }
    QV_HAPPENS_BEFORE(&join);
  };
  tbb::task_arena& pool = worker_pool();
  const std::size_t workers =
      std::min<std::size_t>(count, static_cast<std::size_t>(pool.max_concurrency()));
  pool.execute([&] {
    tbb::task_group group;
    // Tasks are made before any of them may start, so that everything they hold is ordered
    // before the fork for the sanitizer too.
    std::vector<tbb::task_handle> helpers;
    for (std::size_t w = 1; w < workers; ++w) helpers.push_back(group.defer(worker));
    QV_HAPPENS_BEFORE(&pool_fork);
    for (tbb::task_handle& helper : helpers) group.run(std::move(helper));
    worker();  // the calling thread takes part instead of only waiting
    group.wait();
  });
  QV_HAPPENS_AFTER(&join);
}

}  // namespace qv
