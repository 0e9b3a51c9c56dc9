// Weakly connected components against a reference kernel of the Afforest kind (sampled neighbour
// linking, then full linking only for nodes outside the largest component), on the same
// adjacency, in-process. The reference answers only "which component is each node in"; ours also
// lists every component in its exact breadth-first order. Prints medians of `runs` rounds,
// alternated, and the ratio against the reference on 1 and on `threads` threads.
//
//   build/bench/wcc_bench [nodes] [edges] [runs] [threads]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/worker_pool.h"
#include "graph/components.h"
#include "graph/csr.h"

namespace {

using qv::Csr;
using qv::IncomingCsr;

// Parallel loop over [0, n) in blocks handed out one at a time.
template <class F>
void parallel_for(std::size_t n, int threads, F&& f) {
  // Each worker claims the next 4096 indices with one fetch_add until the counter passes n. With n
  // = 10000 the blocks start at 0, 4096 and 8192, and the last one is clipped to 10000 by min, so
  // every index runs exactly once.
  constexpr std::size_t kBlock = 4096;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t b; (b = next.fetch_add(kBlock)) < n;) {
      for (std::size_t i = b, e = std::min(n, b + kBlock); i < e; ++i) f(i);
    }
  };
  std::vector<std::thread> pool;
  // The calling thread is one of the workers, so threads <= 1 starts no extra thread and runs
  // everything inline.
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

using Comp = std::vector<std::atomic<std::uint32_t>>;

// Union step on a shared label array in which comp[x] <= x always holds: only a root may be
// relinked, and always to the smaller label. If the compare-exchange loses a race, the loop moves
// both sides up their parent chains and tries again. Labels only ever decrease, so the loop ends.
void link(std::uint32_t u, std::uint32_t v, Comp& comp) {
  std::uint32_t p1 = comp[u].load(std::memory_order_relaxed);
  std::uint32_t p2 = comp[v].load(std::memory_order_relaxed);
  while (p1 != p2) {
    const std::uint32_t high = std::max(p1, p2), low = std::min(p1, p2);
    std::uint32_t p_high = comp[high].load(std::memory_order_relaxed);
    // The larger label already points at the smaller one, so the two nodes are already joined.
    if (p_high == low) break;
    if (p_high == high && comp[high].compare_exchange_strong(p_high, low, std::memory_order_relaxed)) break;
    // p1 moves two steps up from high and p2 one step up from low, so each retry starts closer to
    // the roots.
    p1 = comp[comp[high].load(std::memory_order_relaxed)].load(std::memory_order_relaxed);
    p2 = comp[low].load(std::memory_order_relaxed);
  }
}

// Shortens each parent chain until every node's parent is a root. After this, comp[n] is the root
// label of n's component, which the next linking round and the sampling rely on.
void compress(Comp& comp, int threads) {
  parallel_for(comp.size(), threads, [&](std::size_t n) {
    while (comp[n].load(std::memory_order_relaxed) !=
           comp[comp[n].load(std::memory_order_relaxed)].load(std::memory_order_relaxed)) {
      comp[n].store(comp[comp[n].load(std::memory_order_relaxed)].load(std::memory_order_relaxed),
                    std::memory_order_relaxed);
    }
  });
}

// Draws 1024 nodes with a fixed seed and returns the label seen most often, taken as the largest
// component. This is only meaningful after compress, because labels are compared directly.
std::uint32_t most_frequent_sample(const Comp& comp) {
  std::mt19937 rng(27491095);
  std::unordered_map<std::uint32_t, int> counts;
  for (int i = 0; i < 1024; ++i) ++counts[comp[rng() % comp.size()].load(std::memory_order_relaxed)];
  return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

std::vector<std::uint32_t> afforest(const Csr& out, const IncomingCsr& in, int threads) {
  const std::size_t n = out.node_count();
  // Sampling rounds: in round r, each node is linked with its r-th out-neighbour, if it has one.
  constexpr std::uint32_t kRounds = 2;
  Comp comp(n);
  parallel_for(n, threads, [&](std::size_t v) { comp[v].store(static_cast<std::uint32_t>(v), std::memory_order_relaxed); });
  for (std::uint32_t r = 0; r < kRounds; ++r) {
    parallel_for(n, threads, [&](std::size_t u) {
      if (out.offsets[u] + r < out.offsets[u + 1]) {
        link(static_cast<std::uint32_t>(u), out.targets[out.offsets[u] + r], comp);
      }
    });
    compress(comp, threads);
  }
  // Nodes already in the sampled giant component skip the full pass below.
  const std::uint32_t giant = most_frequent_sample(comp);
  parallel_for(n, threads, [&](std::size_t u) {
    if (comp[u].load(std::memory_order_relaxed) == giant) return;
    // Out-edges at positions below kRounds were already linked in the sampling rounds.
    for (std::uint32_t s = out.offsets[u] + kRounds; s < out.offsets[u + 1]; ++s) {
      link(static_cast<std::uint32_t>(u), out.targets[s], comp);
    }
    // Incoming edges are needed because an edge from a skipped giant node u to a node w outside it
    // is never followed from u. w can only join through its own incoming list.
    for (std::uint32_t s = in.offsets[u]; s < in.offsets[u + 1]; ++s) {
      link(static_cast<std::uint32_t>(u), in.sources[s], comp);
    }
  });
  compress(comp, threads);
  std::vector<std::uint32_t> labels(n);
  // Each label is the root of the node's component after the final compress.
  for (std::size_t v = 0; v < n; ++v) labels[v] = comp[v].load(std::memory_order_relaxed);
  return labels;
}

// The same order as ours, found on one thread: the plain breadth-first search per component.
std::size_t one_thread_order(const Csr& out, const IncomingCsr& in) {
  // Breadth-first search over both edge directions, starting a component at each unvisited node in
  // id order. rows doubles as the queue and as the visit order, and only the component count is
  // returned.
  const std::size_t n = out.node_count();
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint32_t> rows;
  rows.reserve(n);
  std::size_t components = 0;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (visited[root]) continue;
    ++components;
    visited[root] = 1;
    rows.push_back(root);
    // head starts at the root just pushed. The loop ends when the scan reaches the end of rows,
    // which grows while it is scanned.
    for (std::size_t head = rows.size() - 1; head < rows.size(); ++head) {
      const std::uint32_t u = rows[head];
      for (std::uint32_t s = out.offsets[u]; s < out.offsets[u + 1]; ++s) {
        if (!visited[out.targets[s]]) {
          visited[out.targets[s]] = 1;
          rows.push_back(out.targets[s]);
        }
      }
      for (std::uint32_t s = in.offsets[u]; s < in.offsets[u + 1]; ++s) {
        if (!visited[in.sources[s]]) {
          visited[in.sources[s]] = 1;
          rows.push_back(in.sources[s]);
        }
      }
    }
  }
  return components;
}

template <class F>
double millis(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes its argument by copy, so sorting does not reorder the caller's timings. With 7 runs it
// returns element 3; with an even count it returns the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
  const std::uint64_t m = argc > 2 ? std::stoull(argv[2]) : 10'000'000;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 7;
  const int threads = argc > 4 ? std::stoi(argv[4]) : 2;

  qv::worker_pool();
  std::mt19937_64 rng(7);
  std::vector<std::uint32_t> src(m), dst(m);
  for (auto& v : src) v = static_cast<std::uint32_t>(rng() % n);
  for (auto& v : dst) v = static_cast<std::uint32_t>(rng() % n);
  Csr out = *qv::build_csr(n, src, dst);
  IncomingCsr in;
  // Only building the incoming adjacency is timed; building the outgoing adjacency is not.
  const double incoming_ms = millis([&] { in = qv::build_incoming_csr(n, out.offsets, out.targets); });

  std::vector<double> ours, serial, ref1, refn;
  std::size_t components = 0, checksum = 0;
  // Each round runs all four variants in turn, so slow drift on the machine affects each of them
  // about equally.
  for (int r = 0; r < runs; ++r) {
    // starts has one entry more than there are components, so 3 components give 4 entries.
    ours.push_back(millis([&] { components = qv::weakly_connected_rows(out, in).starts.size() - 1; }));
    serial.push_back(millis([&] { checksum += one_thread_order(out, in); }));
    // Adding node 0's label to checksum makes every timed result feed the exit code.
    ref1.push_back(millis([&] { checksum += afforest(out, in, 1)[0]; }));
    refn.push_back(millis([&] { checksum += afforest(out, in, threads)[0]; }));
  }
  std::printf("graph: %llu nodes, %llu edges; pool threads %zu; %zu components; incoming adjacency built in %.1f ms\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(m), qv::worker_thread_count(),
              components, incoming_ms);
  std::printf("median of %d, ms: ours %.1f | same order on one thread %.1f | afforest 1 thread %.1f, %d threads %.1f | ours / afforest(%d) %.2fx\n",
              runs, median(ours), median(serial), median(ref1), threads, median(refn), threads, median(ours) / median(refn));
  return checksum == 42 ? 1 : 0;
}
