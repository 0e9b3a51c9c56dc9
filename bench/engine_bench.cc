// Throughput of the path search engine with a trivial kernel.
//
// A seeded random graph (default 1M nodes, 10M edges) is searched from the same start nodes by
// serial DFS, serial BFS, ParallelDfs and ParallelBfs with a kernel that follows every edge and
// ends the path at depth 6 (max_depth 6), so about nine in ten evaluated edges end a path.
// Results are pulled in batches of 1,024 as `search` pulls them, but dropped, and every run is
// repeated; the summary lines give medians of evaluated edges per second and the parallel
// speed-ups. Two result formats are measured: full paths (external node and edge ids, as
// searches from Python get them) and path ends (the last node only), which leaves the cost of
// the search itself; a third section runs a kernel that never ends a path (the same walk
// without any result). A last section checks that a depth-first
// search holds only its current path: the arena and the resident memory stay flat while the
// number of paths found grows a hundredfold.
//
//   engine_bench [--nodes N] [--edges M] [--starts K] [--repeat R] [--seed S] [--section 0|1|2]
//                [--only 0..3]  (one run of one case, for profiling)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/worker_pool.h"
#include "bench_graph.h"
#include "traversal/engine/cursor/parallel.h"

namespace {

using namespace qv;
using namespace qv::bench;
using Adapter = PlainAdapter<StopAtDepth>;
using Clock = std::chrono::steady_clock;

struct Args {
  std::uint64_t nodes = 1'000'000;
  std::uint64_t edges = 10'000'000;
  std::uint64_t starts = 16;
  int repeat = 7;
  std::uint64_t seed = 42;
  int only = -1;  // run only this case (0..3) once, for profiling: in --section (default 1)
  bool full = false;  // ... or in the full-paths format (section 0)
  int section = -1;   // run only this section (0..2) and skip the memory check
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--nodes") a.nodes = v;
    else if (k == "--edges") a.edges = v;
    else if (k == "--starts") a.starts = v;
    else if (k == "--repeat") a.repeat = static_cast<int>(v);
    else if (k == "--seed") a.seed = v;
    else if (k == "--only") a.only = static_cast<int>(v);
    else if (k == "--full") a.full = v != 0;
    else if (k == "--section") a.section = static_cast<int>(v);
  }
  return a;
}

double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The result format that keeps only where a path ends.
struct PathEnd {
  std::uint32_t node;
  std::uint64_t depth;
};
struct PathEnds {
  std::vector<PathEnd> paths;
  SearchStats stats;
};
class EndAdapter : public Adapter {
 public:
  using Adapter::Adapter;
  using Path = PathEnd;
  using SearchResult = PathEnds;
  Result<PathEnd> materialize(std::span<const PathEntry<std::uint32_t>> entries, std::size_t index,
                              bool) const {
    return PathEnd{entries[index].node, entries[index].depth};
  }
};

struct Run {
  double seconds;      // wall clock
  double cpu_seconds;  // CPU time of the whole process (all threads)
  SearchStats stats;
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class A>
Run run_once(const A& adapter, RunOptions options) {
  const auto t0 = Clock::now();
  const double cpu0 = process_cpu_seconds();
  auto cursor = std::move(GraphCursor<std::uint32_t, NoCache>::create(std::move(options)).value());
  const PoolTeam team(wants_search_team(cursor));  // held for the whole search, as `search` does
  for (;;) {
    auto batch = cursor.next_batch(adapter, kSearchBatchSize);
    if (!batch.ok()) {
      std::fprintf(stderr, "search failed: %s\n", batch.error().display().c_str());
      std::exit(1);
    }
    if (!*batch) break;
  }
  return {std::chrono::duration<double>(Clock::now() - t0).count(), process_cpu_seconds() - cpu0,
          cursor.stats()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  std::printf("engine_bench: %llu nodes, %llu edges, seed %llu, %llu start nodes, %d runs each, "
              "%zu pool threads\n",
              (unsigned long long)args.nodes, (unsigned long long)args.edges,
              (unsigned long long)args.seed, (unsigned long long)args.starts, args.repeat,
              worker_thread_count());
  const auto built0 = Clock::now();
  auto graph = random_graph(args.nodes, args.edges, args.seed);
  if (!graph) {
    std::fprintf(stderr, "graph construction failed\n");
    return 1;
  }
  std::printf("graph built in %.1f s, resident %.0f MiB\n",
              std::chrono::duration<double>(Clock::now() - built0).count(), resident_mib());

  StopAtDepth kernel{6};
  Adapter full(*graph, kernel);
  EndAdapter ends(*graph, kernel);
  ContinueEveryEdge walker;
  PlainAdapter<ContinueEveryEdge> walk(*graph, walker);
  std::vector<OwnedGraphId> starts;
  for (std::uint64_t i = 0; i < args.starts; ++i) {
    starts.push_back(OwnedGraphId::u64(i * (args.nodes / args.starts)));
  }

  struct Case {
    const char* name;
    Strategy strategy;
    bool parallel;
  };
  const Case cases[] = {{"serial DFS", Strategy::Dfs, false},
                        {"ParallelDfs", Strategy::Dfs, true},
                        {"serial BFS", Strategy::Bfs, false},
                        {"ParallelBfs", Strategy::Bfs, true}};
  if (args.only >= 0 && args.only < 4) {
    RunOptions o;
    o.strategy = cases[args.only].strategy;
    o.parallel = cases[args.only].parallel;
    o.max_depth = 6;
    o.start_nodes = starts;
    const int section = args.section >= 0 ? args.section : args.full ? 0 : 1;
    Run run = section == 0 ? run_once(full, o) : section == 1 ? run_once(ends, o) : run_once(walk, o);
    std::printf("%s: %llu edges in %.2f s wall, %.2f s CPU (%.1f ns CPU per edge)\n",
                cases[args.only].name, (unsigned long long)run.stats.evaluated_edges, run.seconds,
                run.cpu_seconds, run.cpu_seconds * 1e9 / run.stats.evaluated_edges);
    return 0;
  }
  // The four cases take turns within each round, so that load from other processes on a
  // shared machine falls on all of them alike; medians and bests over the rounds are reported.
  const char* sections[] = {"stop at depth 6, full paths", "stop at depth 6, path ends",
                            "continue on every edge (no paths), max_depth 6"};
  for (int section = 0; section < 3; ++section) {
    if (args.section >= 0 && section != args.section) continue;
    std::printf("-- %s\n", sections[section]);
    std::vector<double> rates[4], cpu_ns[4];
    SearchStats stats[4];
    for (int r = 0; r < args.repeat; ++r) {
      for (int c = 0; c < 4; ++c) {
        RunOptions o;
        o.strategy = cases[c].strategy;
        o.parallel = cases[c].parallel;
        o.max_depth = 6;
        o.start_nodes = starts;
        Run run = section == 0 ? run_once(full, o)
                  : section == 1 ? run_once(ends, o)
                                 : run_once(walk, o);
        stats[c] = run.stats;
        const double edges = static_cast<double>(run.stats.evaluated_edges);
        rates[c].push_back(edges / run.seconds);
        cpu_ns[c].push_back(run.cpu_seconds * 1e9 / edges);
      }
    }
    double med[4], best[4];
    for (int c = 0; c < 4; ++c) {
      med[c] = median(rates[c]);
      best[c] = *std::max_element(rates[c].begin(), rates[c].end());
      std::printf("%-12s %llu edges, %llu paths: median %.1f, best %.1f M evaluated edges/s; "
                  "%.1f ns CPU per edge (runs:",
                  cases[c].name, (unsigned long long)stats[c].evaluated_edges,
                  (unsigned long long)stats[c].stopped_paths, med[c] / 1e6, best[c] / 1e6,
                  median(cpu_ns[c]));
      for (double x : rates[c]) std::printf(" %.1f", x / 1e6);
      std::printf(")\n");
    }
    std::printf("speed-up (median, best): ParallelDfs / serial DFS %.2fx, %.2fx; "
                "ParallelBfs / serial BFS %.2fx, %.2fx\n",
                med[1] / med[0], best[1] / best[0], med[3] / med[2], best[3] / best[2]);
  }

  if (args.section >= 0) return 0;
  // Depth-first memory against the number of paths found.
  for (std::uint32_t depth : {4u, 5u, 6u}) {
    StopAtDepth k{depth};
    Adapter a(*graph, k);
    RunOptions o;
    o.parallel = false;
    o.max_depth = depth;
    const auto first = static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, starts.size()));
    o.start_nodes = std::vector<OwnedGraphId>(starts.begin(), starts.begin() + first);
    auto cursor = std::move(Cursor<std::uint32_t, NoCache>::create(o).value());
    const double before = resident_mib();
    double peak = before;
    std::size_t arena = 0;
    std::uint64_t batches = 0;
    while (auto batch = std::move(cursor.next_batch(a, kSearchBatchSize).value())) {
      arena = std::max(arena, cursor.arena_size());
      if (++batches % 64 == 0) peak = std::max(peak, resident_mib());
    }
    std::printf("DFS memory, paths of depth %u: %llu paths, largest arena %zu entries, "
                "resident growth %.1f MiB\n",
                depth, (unsigned long long)cursor.stats().stopped_paths, arena, peak - before);
  }
  return 0;
}
