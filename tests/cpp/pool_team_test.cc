// PoolTeam: every index of a round runs exactly once and is visible to the owner afterwards,
// stopping, nesting, rounds after the helpers went to sleep, and teams on several threads.
#include "base/pool_team.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace qv
