#include "base/pool_team.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

#include "base/interruption.h"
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

// The round word: generation (24 bits) | index count (8 bits) | claimed indices (32 bits, bit i
// for index i). Claiming an index is one compare-and-swap on the whole word, so whoever claims
// an index claims it in the round that is open at that moment, and then runs that round's task.
constexpr std::uint64_t round_word(std::uint32_t gen, std::uint64_t count, std::uint64_t claimed) {
  return static_cast<std::uint64_t>(gen & 0xffffff) << 40 | count << 32 | claimed;
}
constexpr std::uint32_t word_gen(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 40); }
constexpr std::uint64_t word_count(std::uint64_t w) { return (w >> 32) & 0xff; }
constexpr std::uint64_t word_claimed(std::uint64_t w) { return w & 0xffffffff; }
constexpr std::size_t kRoundSize = 32;
constexpr std::uint64_t all_claimed(std::uint64_t count) {
  return count >= 32 ? 0xffffffff : (std::uint64_t{1} << count) - 1;
}
constexpr bool round_open(std::uint64_t w) { return word_claimed(w) != all_claimed(word_count(w)); }

}  // namespace

struct PoolTeam::Shared {
  std::atomic<std::uint64_t> round{0};
  // The task of the open round. Written by the owner before it publishes the round and read by
  // a helper only after it claimed an index of that round; the owner does not start another
  // round before every claimed index is finished.
  absl::FunctionRef<bool(std::size_t)>* task = nullptr;
  // The owner's interruption, handed to the helpers with the task (and written and read alike).
  Interruption* interruption = nullptr;
  std::atomic<std::uint64_t> finished{0};  // claimed indices of the open round that are done
  std::atomic<bool> stop{false};           // a task of the open round answered false or threw
  // The first exception a task of the open round threw, written by the thread that set `failed`
  // before it counts its index finished, and read by the owner once every claimed index is.
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  bool in_round = false;  // the owner is inside `run_round` (read and written by the owner only)
  std::atomic<bool> quit{false};
  std::atomic<std::uint32_t> wake{0};  // bumped to wake sleeping helpers
  std::atomic<std::uint32_t> sleepers{0};

  // Claims an index of the open round: `preferred` when it is still free, else the lowest free
  // one. False when none is left or the round was stopped. Each participant prefers its own
  // index, so that in rounds over the same members (the turns of a depth-first search) a member
  // keeps running on the same thread and finds its data in that core's cache.
  bool claim(std::size_t preferred, std::size_t& index) {
    std::uint64_t w = round.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t free = ~word_claimed(w) & all_claimed(word_count(w));
      if (free == 0 || stop.load(std::memory_order_relaxed)) return false;
      const std::size_t bit = preferred < 32 && (free >> preferred & 1)
                                  ? preferred
                                  : static_cast<std::size_t>(__builtin_ctzll(free));
      if (round.compare_exchange_weak(w, w | std::uint64_t{1} << bit, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        index = bit;
        return true;
      }
    }
  }

  // Runs claimed indices until none is left; a helper (`member`) runs them with the owner's
  // interruption in effect. An exception of a task never leaves: the other members may still be
  // using the owner's frame, so it is kept for the owner to rethrow once the round is joined,
  // and the round stops.
  void work(std::size_t preferred, bool member) {
    std::size_t index = 0;
    while (claim(preferred, index)) {
      bool go_on = false;
      try {
        if (member) {
          const InterruptionMember in_effect(interruption);
          go_on = (*task)(index);
        } else {
          go_on = (*task)(index);
        }
      } catch (...) {
        if (!failed.exchange(true, std::memory_order_relaxed)) failure = std::current_exception();
      }
      if (!go_on) stop.store(true, std::memory_order_relaxed);
      finished.fetch_add(1, std::memory_order_release);
    }
  }

  void helper_loop(std::size_t id) {
    using Clock = std::chrono::steady_clock;
    auto idle_since = Clock::now();
    for (unsigned spins = 0;; ++spins) {
      if (quit.load(std::memory_order_acquire)) return;
      const std::uint64_t w = round.load(std::memory_order_acquire);
      if (round_open(w)) {
        work(id, /*member=*/true);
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
  std::size_t id;  // the owner is 0, helpers 1, 2, ...: the index each prefers

  Helper(std::shared_ptr<PoolTeam::Shared> s, std::size_t i) : shared(std::move(s)), id(i) {}
  Helper(Helper&& other) noexcept : shared(std::move(other.shared)), id(other.id) {
    QV_HAPPENS_BEFORE(&team_fork);
  }
  Helper(const Helper& other) : shared(other.shared), id(other.id) {
    QV_HAPPENS_BEFORE(&team_fork);
  }
  void operator()() const {
    QV_HAPPENS_AFTER(&team_fork);
    shared->helper_loop(id);
  }
};

}  // namespace

// One round of `count` (at most kRoundSize) indices on the team; false when a task stopped it.
// Returns, or rethrows the first exception of a task, only once every claimed index is done.
static bool run_round(PoolTeam::Shared& s, std::size_t count,
                      absl::FunctionRef<bool(std::size_t)>& task) {
  const std::uint32_t gen = word_gen(s.round.load(std::memory_order_relaxed)) + 1;
  s.task = &task;
  s.interruption = Interruption::current();
  s.finished.store(0, std::memory_order_relaxed);
  s.stop.store(false, std::memory_order_relaxed);
  s.round.store(round_word(gen, count, 0), std::memory_order_seq_cst);
  s.wake_sleepers(false);
  s.work(0, /*member=*/false);
  // Close the round, so that no index is claimed from now on, and wait for those that were.
  std::uint64_t w = s.round.load(std::memory_order_acquire);
  while (!s.round.compare_exchange_weak(w, round_word(gen, count, all_claimed(count)),
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  const std::uint64_t claimed = static_cast<std::uint64_t>(__builtin_popcountll(word_claimed(w)));
  for (unsigned spins = 0; s.finished.load(std::memory_order_acquire) != claimed; ++spins) {
    if (spins < 4096) {
      cpu_relax();
    } else {
      // A helper is still busy with a long task: the owner keeps looking for an interruption,
      // which the helper's task sees through the flag.
      if ((spins & 255) == 0) (void)interruption_requested();
      std::this_thread::yield();
    }
  }
  if (s.failed.load(std::memory_order_relaxed)) {
    std::exception_ptr failure = std::move(s.failure);
    s.failure = nullptr;
    s.failed.store(false, std::memory_order_relaxed);
    std::rethrow_exception(failure);
  }
  return !s.stop.load(std::memory_order_relaxed);
}

namespace {

// Sanitizer accesses ignored for the scope (see the team's constructor), also on the way out
// of an exception.
struct IgnoredAccesses {
  IgnoredAccesses() { QV_IGNORE_ACCESSES_BEGIN(); }
  ~IgnoredAccesses() { QV_IGNORE_ACCESSES_END(); }
  IgnoredAccesses(const IgnoredAccesses&) = delete;
  IgnoredAccesses& operator=(const IgnoredAccesses&) = delete;
};

}  // namespace

PoolTeam::PoolTeam(bool wanted) {
  if (!wanted || current_team != nullptr) return;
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
  try {
    const IgnoredAccesses ignored;
    for (int h = 1; h <= helpers; ++h) pool.enqueue(Helper(shared_, static_cast<std::size_t>(h)));
  } catch (...) {
    // Out of memory while sending the helpers: those already sent leave at once.
    shared_->quit.store(true, std::memory_order_seq_cst);
    shared_->wake_sleepers(true);
    throw;
  }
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
  if (!shared_ || shared_->in_round) {
    // Not the team in effect (or a single-thread pool), or a task of the open round asking for
    // a round of its own: the rounds run on this thread alone.
    for (std::size_t i = 0; i < count && task(i); ++i) {
    }
    return;
  }
  // A round holds at most kRoundSize indices; more are run as consecutive rounds.
  shared_->in_round = true;
  struct Leave {
    Shared& s;
    ~Leave() { s.in_round = false; }
  } leave{*shared_};
  for (std::size_t first = 0; first < count; first += kRoundSize) {
    auto shifted = [&](std::size_t i) { return task(first + i); };
    absl::FunctionRef<bool(std::size_t)> part(shifted);
    if (!run_round(*shared_, std::min(kRoundSize, count - first), part)) return;
  }
}

}  // namespace qv
