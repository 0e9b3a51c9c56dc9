// Edge direction is ignored: each component is a breadth-first search from its lowest unvisited
// id that queues outgoing neighbours (slot order) and then incoming ones (IncomingCsr order).
// The flat result list doubles as the queue, so a node's position in it is its place in that
// order.
//
// Small levels run on the calling thread: visited[u] != 0 once u is queued. A large level (the
// middle of a giant component) is split into consecutive runs of the queue, expanded side by side
// on the worker pool, and must still queue exactly what the one-thread search queues, in the
// same order. In that search a node is queued by the first of its neighbours in queue order
// (then in the order of that neighbour's lists), so each run claims its newly seen neighbours
// with the queue position of the node it expands, keeping the earliest claim: a node belongs to
// the run holding the earliest position that reaches it, and that run saw it in the right order
// among its own. Once the runs are done, each keeps the nodes it still holds and the runs are
// appended in queue order.
#include "graph/components.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/worker_pool.h"
#include "graph/huge_pages.h"
#include "graph/prefetch.h"
#include "graph/row_chunks.h"

namespace qv {

namespace {

// Levels with fewer nodes than this are expanded on the calling thread.
constexpr std::size_t kParallelLevel = std::size_t{1} << 13;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
std::unique_ptr<T[], FreeDeleter> zeroed(std::size_t count) {
  auto* p = static_cast<T*>(std::calloc(std::max<std::size_t>(count, 1), sizeof(T)));
  if (p == nullptr) throw std::bad_alloc();
  advise_huge_pages(p, count * sizeof(T));
  return std::unique_ptr<T[], FreeDeleter>(p);
}

class Search {
 public:
  Search(const Csr& out, const IncomingCsr& in, ComponentRows& result)
      : n_(out.node_count()),
        out_offsets_(out.offsets.data()),
        targets_(out.targets.data()),
        in_offsets_(in.offsets.data()),
        sources_(in.sources.data()),
        visited_(zeroed<std::uint8_t>(n_)),
        rows_(result.rows) {
    rows_.resize(n_);  // not filled: every position is written once
  }

  void run(std::vector<std::size_t>& starts) {
    std::size_t size = 0;
    for (std::uint32_t root = 0; root < n_; ++root) {
      if (visited_[root]) continue;
      starts.push_back(size);
      visited_[root] = 1;
      rows_[size++] = root;
      for (std::size_t begin = size - 1; begin < size;) {
        const std::size_t end = size;
        size = end - begin < kParallelLevel || worker_thread_count() < 2 ? expand(begin, end, size)
                                                                          : expand_split(begin, end, size);
        begin = end;
      }
    }
    starts.push_back(size);
  }

 private:
  // Queues the unvisited neighbours of rows [begin, end) after position `size`; returns the new
  // size.
  std::size_t expand(std::size_t begin, std::size_t end, std::size_t size) {
    std::uint32_t* rows = rows_.data();
    for (std::size_t head = begin; head < end; ++head) {
      prefetch_queue_ahead(rows, head, end, out_offsets_, targets_);
      prefetch_queue_ahead(rows, head, end, in_offsets_, sources_);
      const std::uint32_t u = rows[head];
      for (std::uint32_t slot = out_offsets_[u], stop = out_offsets_[u + 1]; slot < stop; ++slot) {
        const std::uint32_t t = targets_[slot];
        if (!visited_[t]) {
          visited_[t] = 1;
          rows[size++] = t;
        }
      }
      for (std::uint32_t slot = in_offsets_[u], stop = in_offsets_[u + 1]; slot < stop; ++slot) {
        const std::uint32_t s = sources_[slot];
        if (!visited_[s]) {
          visited_[s] = 1;
          rows[size++] = s;
        }
      }
    }
    return size;
  }

  std::size_t expand_split(std::size_t begin, std::size_t end, std::size_t size) {
    if (!claims_) claims_ = zeroed<std::uint32_t>(n_);
    const RowChunks runs(end - begin, 8 * worker_thread_count(), kParallelLevel / 8);
    if (found_.size() < runs.count()) found_.resize(runs.count());
    const std::uint32_t* rows = rows_.data();
    // claims_[v] holds the complement of the claiming position: the earliest claim is the
    // largest value, and 0 (no claim) loses to every position. Claims of earlier levels stay
    // behind, but those nodes are visited and never looked at again.
    auto claim = [&](std::uint32_t v, std::uint32_t mine) {
      std::atomic_ref<std::uint32_t> slot(claims_[v]);
      std::uint32_t seen = slot.load(std::memory_order_relaxed);
      while (seen < mine) {
        if (slot.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) return true;
      }
      return false;
    };
    runs.run([&](std::size_t r, std::uint64_t first, std::uint64_t last) {
      // Filled as a local: the runs' vectors sit side by side, and growing them in place would
      // bounce that memory between the threads.
      std::vector<std::uint32_t> found = std::move(found_[r]);
      found.clear();
      const std::size_t b = begin + first, e = begin + last;
      for (std::size_t head = b; head < e; ++head) {
        prefetch_queue_ahead(rows, head, e, out_offsets_, targets_);
        prefetch_queue_ahead(rows, head, e, in_offsets_, sources_);
        const std::uint32_t u = rows[head];
        const std::uint32_t mine = ~static_cast<std::uint32_t>(head);
        for (std::uint32_t slot = out_offsets_[u], stop = out_offsets_[u + 1]; slot < stop; ++slot) {
          const std::uint32_t t = targets_[slot];
          if (!visited_[t] && claim(t, mine)) found.push_back(t);
        }
        for (std::uint32_t slot = in_offsets_[u], stop = in_offsets_[u + 1]; slot < stop; ++slot) {
          const std::uint32_t s = sources_[slot];
          if (!visited_[s] && claim(s, mine)) found.push_back(s);
        }
      }
      found_[r] = std::move(found);
    });
    // A run lists a node at most once, at its first claim, and another run may have claimed it
    // earlier in queue order since: the node stays with the run whose position the claim holds.
    runs.run([&](std::size_t r, std::uint64_t first, std::uint64_t last) {
      std::vector<std::uint32_t> found = std::move(found_[r]);
      const std::uint32_t lo = ~static_cast<std::uint32_t>(begin + last - 1);
      const std::uint32_t hi = ~static_cast<std::uint32_t>(begin + first);
      std::size_t kept = 0;
      for (std::uint32_t v : found) {
        const std::uint32_t c = claims_[v];
        if (c >= lo && c <= hi) found[kept++] = v;
      }
      found.resize(kept);
      found_[r] = std::move(found);
    });
    std::vector<std::size_t> at(runs.count() + 1, size);
    for (std::size_t r = 0; r < runs.count(); ++r) at[r + 1] = at[r] + found_[r].size();
    runs.run([&](std::size_t r, std::uint64_t, std::uint64_t) {
      std::uint32_t* to = rows_.data() + at[r];
      for (std::uint32_t v : found_[r]) {
        visited_[v] = 1;
        *to++ = v;
      }
    });
    return at.back();
  }

  std::size_t n_;
  const std::uint32_t* out_offsets_;
  const std::uint32_t* targets_;
  const std::uint32_t* in_offsets_;
  const std::uint32_t* sources_;
  std::unique_ptr<std::uint8_t[], FreeDeleter> visited_;
  std::unique_ptr<std::uint32_t[], FreeDeleter> claims_;
  std::vector<std::vector<std::uint32_t>> found_;
  U32Vector& rows_;
};

}  // namespace

ComponentRows weakly_connected_rows(const Csr& out, const IncomingCsr& in) {
  ComponentRows result;
  Search(out, in, result).run(result.starts);
  return result;
}

}  // namespace qv
