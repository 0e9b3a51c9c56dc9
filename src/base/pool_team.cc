#include "base/pool_team.h"

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/tsan_annotations.h"
#include "base/worker_pool.h"

namespace qv {

namespace {

thread_local PoolTeam* current_team = nullptr;

// Names the ordering "the owner's work before a helper starts" (see tsan_annotations.h).
[[maybe_unused]] char team_fork = 0;

// How long a helper keeps spinning for the next round before it sleeps. Rounds of a search
// follow each other within microseconds; a longer gap means the owner is doing something else.
constexpr auto kHelperSpin = std::chrono::microseconds(200);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The round word: generation (32 bits) | index count (16 bits) | next unclaimed index (16 bits).
// Claiming an index is one compare-and-swap on the whole word, so a helper can never claim an
// index of a round other than the one whose task it then runs.
constexpr std::uint64_t round_word(std::uint32_t gen, std::uint64_t count, std::uint64_t next) {
  return static_cast<std::uint64_t>(gen) << 32 | count << 16 | next;
}
constexpr std::uint32_t word_gen(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
constexpr std::uint64_t word_count(std::uint64_t w) { return (w >> 16) & 0xffff; }
constexpr std::uint64_t word_next(std::uint64_t w) { return w & 0xffff; }

}  // namespace

struct PoolTeam::Shared {
  std::atomic<std::uint64_t> round{0};
  // The task of the open round. Written by the owner before it publishes the round and read by
  // a helper only after it claimed an index of that round; the owner does not start another
  // round before every claimed index is finished.
  absl::FunctionRef<bool(std::size_t)>* task = nullptr;
  std::atomic<std::uint64_t> finished{0};  // claimed indices of the open round that are done
  std::atomic<bool> stop{false};           // a task of the open round answered false
  std::atomic<bool> quit{false};
  std::atomic<std::uint32_t> wake{0};  // bumped to wake sleeping helpers
  std::atomic<std::uint32_t> sleepers{0};

  // Claims the next index of round `gen`; false when the round has none left or was stopped.
  bool claim(std::uint32_t gen, std::size_t& index) {
    std::uint64_t w = round.load(std::memory_order_acquire);
    for (;;) {
      if (word_gen(w) != gen || word_next(w) >= word_count(w) ||
          stop.load(std::memory_order_relaxed)) {
        return false;
      }
      if (round.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        index = static_cast<std::size_t>(word_next(w));
        return true;
      }
    }
  }

  void work(std::uint32_t gen) {
    std::size_t index = 0;
    while (claim(gen, index)) {
      if (!(*task)(index)) stop.store(true, std::memory_order_relaxed);
      finished.fetch_add(1, std::memory_order_release);
    }
  }

  void helper_loop() {
    using Clock = std::chrono::steady_clock;
    auto idle_since = Clock::now();
    for (unsigned spins = 0;; ++spins) {
      if (quit.load(std::memory_order_acquire)) return;
      const std::uint64_t w = round.load(std::memory_order_acquire);
      if (word_next(w) < word_count(w)) {
        work(word_gen(w));
        idle_since = Clock::now();
        spins = 0;
        continue;
      }
      cpu_relax();
      if ((spins & 63) != 63 || Clock::now() - idle_since < kHelperSpin) continue;
      // Sleep until the owner publishes a round or ends the team. The owner reads `sleepers`
      // after publishing and this thread reads the round after counting itself in (both
      // sequentially consistent), so one of the two always sees the other.
      const std::uint32_t seen = wake.load(std::memory_order_seq_cst);
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (!quit.load(std::memory_order_seq_cst) && round.load(std::memory_order_seq_cst) == w) {
        wake.wait(seen, std::memory_order_seq_cst);
      }
      sleepers.fetch_sub(1, std::memory_order_seq_cst);
      idle_since = Clock::now();
    }
  }

  void wake_sleepers(bool always) {
    if (always || sleepers.load(std::memory_order_seq_cst) > 0) {
      wake.fetch_add(1, std::memory_order_seq_cst);
      wake.notify_all();
    }
  }
};

namespace {

// The task a helper runs. The pool moves it into its own storage before another thread may run
// it; the ordering is stated right there, after the move, because that is the last write of the
// owner's that the helper reads.
struct Helper {
  std::shared_ptr<PoolTeam::Shared> shared;

  explicit Helper(std::shared_ptr<PoolTeam::Shared> s) : shared(std::move(s)) {}
  Helper(Helper&& other) noexcept : shared(std::move(other.shared)) {
    QV_HAPPENS_BEFORE(&team_fork);
  }
  Helper(const Helper& other) : shared(other.shared) { QV_HAPPENS_BEFORE(&team_fork); }
  void operator()() const {
    QV_HAPPENS_AFTER(&team_fork);
    shared->helper_loop();
  }
};

}  // namespace

PoolTeam::PoolTeam() {
  if (current_team != nullptr) return;
  tbb::task_arena& pool = worker_pool();
  const int helpers = pool.max_concurrency() - 1;
  if (helpers < 1) return;
  shared_ = std::make_shared<Shared>();
  // Each helper holds the shared state, so one that starts after the team ended (the pool was
  // busy) still finds it, sees `quit` and leaves.
  // The pool recycles task storage between threads through its own allocator, which the
  // sanitizer cannot see into: the writes into a recycled task would be reported against the
  // previous user of the storage. Those writes are the pool's business, so they are skipped;
  // what the helper reads of ours is still ordered by the annotations in `Helper`.
  QV_IGNORE_ACCESSES_BEGIN();
  for (int h = 0; h < helpers; ++h) pool.enqueue(Helper{shared_});
  QV_IGNORE_ACCESSES_END();
  current_team = this;
}

PoolTeam::~PoolTeam() {
  if (!shared_) return;
  current_team = nullptr;
  shared_->quit.store(true, std::memory_order_seq_cst);
  shared_->wake_sleepers(true);
}

PoolTeam* PoolTeam::current() { return current_team; }

void PoolTeam::run(std::size_t count, absl::FunctionRef<bool(std::size_t)> task) {
  if (count == 0) return;
  if (!shared_) {
    // Not the team in effect (or a single-thread pool): the rounds run on this thread alone.
    for (std::size_t i = 0; i < count && task(i); ++i) {
    }
    return;
  }
  Shared& s = *shared_;
  const std::uint32_t gen = word_gen(s.round.load(std::memory_order_relaxed)) + 1;
  s.task = &task;
  s.finished.store(0, std::memory_order_relaxed);
  s.stop.store(false, std::memory_order_relaxed);
  s.round.store(round_word(gen, count, 0), std::memory_order_seq_cst);
  s.wake_sleepers(false);
  s.work(gen);
  // Close the round, so that no index is claimed from now on, and wait for those that were.
  std::uint64_t w = s.round.load(std::memory_order_acquire);
  while (!s.round.compare_exchange_weak(w, round_word(gen, count, count),
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  const std::uint64_t claimed = word_next(w);
  for (unsigned spins = 0; s.finished.load(std::memory_order_acquire) != claimed; ++spins) {
    if (spins < 4096) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace qv
