// PoolTeam: every index of a round runs exactly once and is visible to the owner afterwards,
// stopping, nesting, rounds after the helpers went to sleep, teams on several threads, and a
// task that throws (on a team and on a plain fork and join). Also the interruption of the caller
// reaching the tasks on every thread.
#include "base/pool_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/interruption.h"
#include "base/worker_pool.h"

namespace qv {
namespace {

// Plain (non-atomic) writes by the tasks, read by the owner after `run`: under ThreadSanitizer
// this also checks that a round's work is ordered before the owner goes on.
void expect_round(PoolTeam& team, std::size_t count, int round) {
  std::vector<int> seen(count, -1);
  std::vector<int> runs(count, 0);
  team.run(count, [&](std::size_t i) {
    seen[i] = round;
    ++runs[i];
    return true;
  });
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(seen[i], round) << "index " << i;
    ASSERT_EQ(runs[i], 1) << "index " << i;
  }
}

TEST(PoolTeam, RoundsRunEveryIndexOnceAndFinishBeforeReturning) {
  PoolTeam team;
  if (worker_thread_count() > 1) EXPECT_EQ(PoolTeam::current(), &team);
  for (int round = 0; round < 2000; ++round) {
    expect_round(team, 1 + static_cast<std::size_t>(round) % 9, round);
  }
  expect_round(team, 100, 2000);  // more indices than one round holds
  // Rounds after a gap long enough for the helpers to have gone to sleep.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    expect_round(team, 4, round);
  }
}

TEST(PoolTeam, StoppedRoundSkipsTheRestAndTheNextRoundRunsFully) {
  PoolTeam team;
  std::vector<int> runs(1000, 0);
  team.run(runs.size(), [&](std::size_t i) {
    ++runs[i];
    return i != 0;
  });
  EXPECT_EQ(runs[0], 1);
  int total = 0;
  for (int r : runs) {
    EXPECT_LE(r, 1);
    total += r;
  }
  EXPECT_LT(total, 1000);
  expect_round(team, 8, 1);
}

TEST(PoolTeam, InnerTeamLeavesTheOuterInEffect) {
  EXPECT_EQ(PoolTeam::current(), nullptr);
  {
    PoolTeam outer;
    PoolTeam* const in_effect = PoolTeam::current();
    {
      PoolTeam inner;
      EXPECT_EQ(PoolTeam::current(), in_effect);
      expect_round(inner, 5, 0);  // runs on this thread alone
    }
    EXPECT_EQ(PoolTeam::current(), in_effect);
    expect_round(outer, 5, 1);
  }
  EXPECT_EQ(PoolTeam::current(), nullptr);
}

TEST(PoolTeam, TeamsOnSeveralThreadsAllFinish) {
  // The pool's helpers can serve only some of them; the others run their rounds alone.
  std::vector<std::thread> owners;
  std::vector<int> done(4, 0);
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&done, t] {
      for (int team_no = 0; team_no < 20; ++team_no) {
        PoolTeam team;
        for (int round = 0; round < 50; ++round) expect_round(team, 3, round);
      }
      done[t] = 1;
    });
  }
  for (std::thread& owner : owners) owner.join();
  EXPECT_EQ(done, std::vector<int>(4, 1));
}

struct Planted : std::runtime_error {
  Planted() : std::runtime_error("planted") {}
};

// A task throws while others of its round still run and write into the caller's frame: the
// exception reaches the caller only once every started task is done (the round is joined), on a
// team and on a plain fork and join, whether the calling thread's task or a pool thread's task
// threw. Afterwards the pool serves full rounds again.
TEST(PoolTeam, ThrowingTaskIsRethrownOnTheCallerAfterTheRoundIsJoined) {
  struct Case {
    bool team;
    bool caller_throws;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "team " << c.team << ", caller throws " << c.caller_throws);
    if (!c.caller_throws && worker_thread_count() < 2) continue;
    std::optional<PoolTeam> team;
    if (c.team) team.emplace();
    const std::thread::id caller = std::this_thread::get_id();
    int caught = 0;
    // A pool thread takes part only when it arrives in time; try until it has thrown a few times.
    for (int attempt = 0; attempt < 500 && caught < 3; ++attempt) {
      std::atomic<int> running{0};
      std::vector<int> written(8, 0);
      try {
        run_on_pool(written.size(), [&](std::size_t i) {
          running.fetch_add(1);
          if ((std::this_thread::get_id() == caller) == c.caller_throws) {
            running.fetch_sub(1);
            throw Planted();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          written[i] = 1;
          running.fetch_sub(1);
          return true;
        });
      } catch (const Planted&) {
        ++caught;
        EXPECT_EQ(running.load(), 0);
      }
    }
    EXPECT_GE(caught, 1);
    std::vector<int> all(40, 0);
    run_on_pool(all.size(), [&](std::size_t i) {
      ++all[i];
      return true;
    });
    EXPECT_EQ(all, std::vector<int>(40, 1));
  }
}

// A task that asks for a round of its own while its team's round is open runs that round alone.
TEST(PoolTeam, RoundAskedForByATaskRunsOnItsThread) {
  PoolTeam team;
  std::vector<std::vector<int>> inner(4, std::vector<int>(6, 0));
  run_on_pool(inner.size(), [&](std::size_t i) {
    const std::thread::id here = std::this_thread::get_id();
    run_on_pool(inner[i].size(), [&](std::size_t k) {
      EXPECT_EQ(std::this_thread::get_id(), here);
      ++inner[i][k];
      return true;
    });
    return true;
  });
  EXPECT_EQ(inner, std::vector<std::vector<int>>(4, std::vector<int>(6, 1)));
}

// The caller's interruption is in effect for the tasks on every thread: its poll runs on the
// calling thread only, and its request is seen by every task.
TEST(Interruption, ReachesTheTasksOfARoundOnEveryThread) {
  for (bool with_team : {true, false}) {
    SCOPED_TRACE(with_team);
    std::optional<PoolTeam> team;
    if (with_team) team.emplace();
    struct Polls {
      std::thread::id caller = std::this_thread::get_id();
      std::atomic<int> elsewhere{0};
    } polls;
    auto poll = [](void* context) {
      auto* p = static_cast<Polls*>(context);
      if (std::this_thread::get_id() != p->caller) p->elsewhere.fetch_add(1);
      return false;
    };
    Interruption interruption(poll, &polls, std::chrono::nanoseconds(0));
    for (bool requested : {false, true}) {
      if (requested) interruption.request();
      std::vector<Interruption*> seen(16, nullptr);
      std::vector<int> stop(16, -1);
      run_on_pool(seen.size(), [&](std::size_t i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the helpers arrive
        seen[i] = Interruption::current();
        stop[i] = interruption_requested() ? 1 : 0;
        return true;
      });
      EXPECT_EQ(seen, std::vector<Interruption*>(16, &interruption));
      EXPECT_EQ(stop, std::vector<int>(16, requested ? 1 : 0));
    }
    EXPECT_EQ(polls.elsewhere.load(), 0);
  }
  EXPECT_EQ(Interruption::current(), nullptr);
  EXPECT_FALSE(interruption_requested());
}

// The owner's poll is asked only when its interval has passed; a stop it answers sticks.
TEST(Interruption, PollIsAskedOncePerIntervalAndItsStopSticks) {
  int polls = 0;
  bool answer = false;
  struct Ctx {
    int* polls;
    bool* answer;
  } ctx{&polls, &answer};
  auto poll = [](void* context) {
    auto* c = static_cast<Ctx*>(context);
    ++*c->polls;
    return *c->answer;
  };
  {
    Interruption outer(nullptr, nullptr, std::chrono::hours(1));
    {
      Interruption interruption(poll, &ctx, std::chrono::hours(1));
      for (int i = 0; i < 100; ++i) EXPECT_FALSE(interruption_requested());
      EXPECT_EQ(polls, 0);  // the first interval has not passed
    }
    EXPECT_EQ(Interruption::current(), &outer);
    Interruption interruption(poll, &ctx, std::chrono::nanoseconds(0));
    EXPECT_FALSE(interruption_requested());
    answer = true;
    EXPECT_TRUE(interruption_requested());
    answer = false;
    EXPECT_TRUE(interruption_requested());
    EXPECT_EQ(polls, 2);
    EXPECT_FALSE(outer.requested());
  }
  EXPECT_EQ(Interruption::current(), nullptr);
}

}  // namespace
}  // namespace qv

// A team's helpers drop their share of its state when they leave the team loop, which may be
// after the last test has returned and the process is exiting: that state is not a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:qv::PoolTeam::PoolTeam\n"; }
