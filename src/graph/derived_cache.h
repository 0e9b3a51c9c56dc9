// Data derived from a graph's payload columns that searches share: made by the first search that
// asks for it, kept with the graph, dropped when the payload tables are replaced. Two kinds live
// here: the per-row answers of compiled string comparisons (row memos) and the payload records
// typed native kernels decode.
//
// Programs that run many searches with ever different literals or kernels would pile entries up
// without end, so the cache keeps them within a byte budget, `kDefaultBudget` unless set
// otherwise, and drops the least recently used first; an entry a running search still holds lives
// on with that search. The entry made last is kept even when it alone is over the budget.
//
// Thread-safe; searches take the lock when they bind their expressions or decode their payloads,
// never per edge.
#pragma once

#include <cstddef>

#include "base/budget_cache.h"

namespace qv {

class DerivedCache : public BudgetCache {
 public:
  static constexpr std::size_t kDefaultBudget = std::size_t{1} << 30;  // 1 GiB

  DerivedCache() : BudgetCache(kDefaultBudget) {}
};

}  // namespace qv
