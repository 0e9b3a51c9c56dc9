// The byte-budgeted cache: what it keeps, what it drops, and one make per key under concurrency.
#include "base/budget_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// A value that says how much memory it stands for.
struct Blob {
  std::size_t size;
  std::size_t bytes() const { return size; }
};

constexpr std::size_t kBlob = 10'000;

std::shared_ptr<const Blob> blob() { return std::make_shared<const Blob>(Blob{kBlob}); }

// Fills key `key` (counting makes in `made`) and returns the value.
std::shared_ptr<const Blob> fill(BudgetCache& cache, const std::string& key, int& made) {
  return cache.get<Blob>(key, [&] {
    ++made;
    return blob();
  });
}

TEST(BudgetCache, DropsTheLeastRecentlyUsedBeyondItsBudget) {
  BudgetCache cache(2 * kBlob + 2'000);  // two blobs with their cells, not three
  int made = 0;
  fill(cache, "a", made);
  fill(cache, "b", made);
  fill(cache, "a", made);  // a is now more recent than b
  EXPECT_EQ(made, 2);
  EXPECT_EQ(cache.size(), 2u);

  // Asking for b's cell is a use too: a is now the least recent, and goes when c comes.
  std::shared_ptr<const Blob> held_b = cache.cell<Blob>("b")->get();
  fill(cache, "c", made);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_LE(cache.bytes(), cache.budget());
  fill(cache, "b", made);
  fill(cache, "c", made);
  EXPECT_EQ(made, 3) << "b and c stay";
  fill(cache, "a", made);
  EXPECT_EQ(made, 4) << "a was dropped";  // and b now, for a
  ASSERT_NE(held_b, nullptr);
  EXPECT_EQ(held_b->size, kBlob) << "a held value lives on with its holder";

  // Lowering the budget drops all but the most recent.
  cache.set_budget(0);
  EXPECT_EQ(cache.size(), 1u);
  fill(cache, "a", made);
  EXPECT_EQ(made, 4);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(BudgetCache, KeepsTheValueJustMadeEvenOverBudget) {
  BudgetCache cache(kBlob / 2);
  int made = 0;
  fill(cache, "big", made);
  fill(cache, "big", made);
  EXPECT_EQ(made, 1);
  EXPECT_GT(cache.bytes(), cache.budget());
  fill(cache, "other", made);
  EXPECT_EQ(cache.size(), 1u);
  fill(cache, "big", made);
  EXPECT_EQ(made, 3);
}

TEST(BudgetCache, TypesAndKeysAreApartAndFailuresAreNotKept) {
  BudgetCache cache(1 << 20);
  auto as_int = cache.get<int>("k", [] { return std::make_shared<const int>(7); });
  auto as_blob = cache.get<Blob>("k", [] { return blob(); });
  EXPECT_EQ(*as_int, 7);
  EXPECT_EQ(as_blob->size, kBlob);
  EXPECT_EQ(cache.size(), 2u);

  // A null value or an error leaves the cell empty, and the next caller makes again.
  EXPECT_EQ(cache.get<Blob>("null", [] { return std::shared_ptr<const Blob>(); }), nullptr);
  Result<std::shared_ptr<const Blob>> failed = cache.get<Blob>(
      "error", []() -> Result<std::shared_ptr<const Blob>> { return Error("cannot make"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "cannot make");
  EXPECT_EQ(cache.cell<Blob>("error")->get(), nullptr);
  Result<std::shared_ptr<const Blob>> retried = cache.get<Blob>(
      "error", []() -> Result<std::shared_ptr<const Blob>> { return blob(); });
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(cache.cell<Blob>("error")->get(), *retried);
}

TEST(BudgetCache, ACellFilledAfterItWasDroppedCostsTheCacheNothing) {
  auto cache = std::make_unique<BudgetCache>(1 << 20);
  auto cell = cache->cell<Blob>("k");
  cache->clear();
  int made = 0;
  EXPECT_EQ(cell->get_or_make([&] { ++made; return blob(); })->size, kBlob);
  EXPECT_EQ(cache->bytes(), 0u);
  EXPECT_EQ(cache->size(), 0u);
  // Nor after the cache is gone.
  auto orphan = cache->cell<Blob>("k");
  cache.reset();
  EXPECT_EQ(orphan->get_or_make([&] { ++made; return blob(); })->size, kBlob);
  EXPECT_EQ(made, 2);
}

TEST(BudgetCache, ConcurrentFirstUsersMakeOnce) {
  BudgetCache cache(1 << 20);
  std::atomic<int> made = 0;
  std::vector<std::shared_ptr<const Blob>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      got[t] = cache.get<Blob>("shared", [&] {
        made.fetch_add(1);
        return blob();
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& value : got) EXPECT_EQ(value, got[0]);
}

}  // namespace
}  // namespace qv
