// Graph construction from Arrow tables, timed in-process: dense u64 ids, shuffled u64 ids and
// string ids, with the same generated tables as bench/ingest.py (1M nodes, 10M edges by default).
// Prints wall time and process CPU time per build, the latter steadier on a shared machine.
//
//   build/bench/ingest_bench [nodes] [edges] [runs] [cases: any of d,u,s]
#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/worker_pool.h"
#include "graph/repo.h"

namespace {

using qv::Repo;

// Turns the values into an Arrow UInt64 column in the same order.
std::shared_ptr<arrow::Array> u64_array(const std::vector<std::uint64_t>& values) {
  arrow::UInt64Builder b;
  (void)b.AppendValues(values);
  return b.Finish().ValueOrDie();
}

// String ids are "n" followed by the value, so 42 becomes "n42" and distinct values stay distinct.
std::shared_ptr<arrow::Array> str_array(const std::vector<std::uint64_t>& values) {
  arrow::StringBuilder b;
  for (std::uint64_t v : values) (void)b.Append("n" + std::to_string(v));
  return b.Finish().ValueOrDie();
}

// Counts the CPU time of all threads in the process, so a parallel build reports the sum of its
// threads.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
  const std::uint64_t m = argc > 2 ? std::stoull(argv[2]) : 10'000'000;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  // Each character is one case. Any character other than 'd' gets shuffled, sparse ids, and 's'
  // also turns them into strings.
  const std::string cases = argc > 4 ? argv[4] : "du";

  // Starts the pool before any timing, so its start-up cost is not counted in the first build.
  qv::worker_pool();  // started at import in the Python module
  std::mt19937_64 rng(42);
  // Endpoints are drawn once as row indices, so every case has the same edge structure and only
  // the ids differ.
  std::vector<std::uint64_t> src_idx(m), dst_idx(m);
  for (auto& v : src_idx) v = rng() % n;
  for (auto& v : dst_idx) v = rng() % n;

  for (char c : cases) {
    std::vector<std::uint64_t> node_ids(n), edge_ids(m);
    std::iota(node_ids.begin(), node_ids.end(), 0);
    std::iota(edge_ids.begin(), edge_ids.end(), 0);
    if (c != 'd') {
      // Spreads the ids out while keeping them distinct: node 2 becomes 15849.
      for (auto& v : node_ids) v = v * 7919 + 11;
      for (auto& v : edge_ids) v = v * 31 + 5;
      std::shuffle(node_ids.begin(), node_ids.end(), rng);
      std::shuffle(edge_ids.begin(), edge_ids.end(), rng);
    }
    std::vector<std::uint64_t> src(m), dst(m);
    for (std::uint64_t k = 0; k < m; ++k) {
      // Mapping through the shared indices makes each case connect the same rows.
      src[k] = node_ids[src_idx[k]];
      dst[k] = node_ids[dst_idx[k]];
    }
    auto to_array = c == 's' ? str_array : u64_array;
    auto field_type = c == 's' ? arrow::utf8() : arrow::uint64();
    auto nodes = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", field_type)}),
                                          static_cast<std::int64_t>(n), {to_array(node_ids)});
    auto edges = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("id", field_type), arrow::field("src", field_type),
                       arrow::field("dest", field_type)}),
        static_cast<std::int64_t>(m), {to_array(edge_ids), to_array(src), to_array(dst)});
    // The same tables are rebuilt on every run, and each repository is dropped at the end of its
    // iteration.
    for (int r = 0; r < runs; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = cpu_seconds();
      // Only from_tables falls inside the timed span.
      auto repo = Repo::from_tables(nodes, edges);
      double cpu = cpu_seconds() - c0;
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // The result is checked after the clocks are read, so the check itself is not timed.
      if (!repo.ok()) {
        std::printf("error: %s\n", repo.error().display().c_str());
        return 1;
      }
      std::printf("case %c  wall %.3f s  cpu %.3f s  (edges %llu)\n", c, wall, cpu,
                  static_cast<unsigned long long>(repo->edge_count()));
    }
  }
  return 0;
}
