// Typed native searches, two sections:
//
// budget    weighted_budget on an in-memory 10M-edge graph, as bench/native.py runs it from Python
//           (1M nodes, edge rows sorted by source, weights 1..19, 1,000 start nodes, budget 25,
//           depth limit 4, the node of highest in-degree as target): the cold run (decoding
//           included), warm runs over the graph's cache (median thread CPU time), and a stream's
//           first batch against its whole search. No files are involved.
// parquet   a 10M-edge graph stored in Parquet with 64K-row row groups: the first eager run
//           (payloads decoded into the graph's cache), the warm eager run (cache hit), and the
//           lazy run (records read from the files only where the search goes), from 100 start
//           nodes with a depth limit of 3, for a kernel that reads one u64 edge field. The data
//           files are generated (seeded) on the first run and reused afterwards.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_MODULE=OFF
//         -DQUARVEL_BUILD_BENCH=ON  (one line)
//   cmake --build build/bench -j2 --target native_bench
//   build/bench/native_bench [budget [runs] | parquet [data dir, default bench/data]]
//   (no argument runs both with their defaults)
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "examples/kernels.h"
#include "graph/graph.h"
#include "graph/repo.h"
#include "traversal/stream/typed_stream.h"
#include "traversal/typed/parquet_graph.h"
#include "traversal/typed/typed_payload_cache.h"
#include "traversal/typed/typed_run.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kDegree = 10;
constexpr std::uint64_t kEdges = kNodes * kDegree;
constexpr std::int64_t kRowGroupRows = 64 * 1024;
constexpr std::size_t kStarts = 100;
constexpr std::uint64_t kMaxDepth = 3;

std::atomic<std::uint64_t> decoded_edges{0};

struct CostEdge {
  std::uint64_t cost = 0;
  static Result<CostEdge> decode(const ArrowRow& row) {
    decoded_edges.fetch_add(1, std::memory_order_relaxed);
    QV_ASSIGN_OR_RETURN(std::optional<std::uint64_t> cost, row.u64("cost"));
    return CostEdge{cost.value_or(0)};
  }
};

struct WalkState {
  std::uint64_t total = 0;
  std::uint64_t depth = 0;
  Status describe(Encoder& encoder) const {
    return encoder.record([&](Object& o) -> Status {
      QV_TRY(o.field("total", total));
      return o.field("depth", depth);
    });
  }
};

// Follows edges whose cost is below 90 (about nine in ten) and ends every path at depth 3.
struct CostWalk {
  using State = WalkState;
  using NodeRecord = EmptyRecord;
  using EdgeRecord = CostEdge;

  State initial_state() const { return {}; }
  std::vector<PayloadField> node_fields() const { return {}; }
  std::vector<PayloadField> edge_fields() const { return {PayloadField::aliased("weight", "cost")}; }

  template <class Ctx>
  Result<Transition<State>> transition(const Ctx& ctx) const {
    QV_ASSIGN_OR_RETURN(const CostEdge* edge, ctx.store.edge(ctx.edge));
    if (edge->cost >= 90) return Transition<State>::reject();
    State next{ctx.state.total + edge->cost, ctx.state.depth + 1};
    if (next.depth == kMaxDepth) return Transition<State>::stop(next);
    return Transition<State>::continue_with(next);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of the whole process: on a shared machine wall time also counts the time other
// processes held the cores, so both are reported.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and processor time since construction.
struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  double wall_s() const { return seconds_since(wall); }
  double cpu_s() const { return cpu_seconds() - cpu; }
};

void check(const arrow::Status& status) {
  if (!status.ok()) {
    std::fprintf(stderr, "arrow: %s\n", status.ToString().c_str());
    std::exit(1);
  }
}

template <class T>
T check(Result<T> result) {
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", result.error().display().c_str());
    std::exit(1);
  }
  return std::move(result).value();
}

std::shared_ptr<arrow::Array> u64_column(std::uint64_t n, auto&& value_of) {
  arrow::UInt64Builder builder;
  check(builder.Reserve(static_cast<std::int64_t>(n)));
  for (std::uint64_t i = 0; i < n; ++i) builder.UnsafeAppend(value_of(i));
  return builder.Finish().ValueOrDie();
}

void write_parquet(const fs::path& path, std::shared_ptr<arrow::RecordBatch> batch) {
  auto table = arrow::Table::FromRecordBatches({std::move(batch)}).ValueOrDie();
  auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
  auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
  check(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, kRowGroupRows, props));
  check(out->Close());
}

// Node i has id i; node i's edges are rows 10i .. 10i+9 (sorted by source, as files written
// from a grouped table usually are), to random targets, with random costs 0..99.
ParquetPaths ensure_data(const fs::path& dir) {
  const ParquetPaths paths{dir / "native_10m_nodes.parquet", dir / "native_10m_edges.parquet"};
  if (fs::exists(paths.nodes) && fs::exists(paths.edges)) return paths;
  fs::create_directories(dir);
  const auto start = std::chrono::steady_clock::now();
  std::mt19937_64 rng(42);
  auto ids = u64_column(kNodes, [](std::uint64_t i) { return i; });
  write_parquet(paths.nodes, arrow::RecordBatch::Make(
                                 arrow::schema({arrow::field("id", arrow::uint64())}),
                                 static_cast<std::int64_t>(kNodes), {ids}));
  auto edge_ids = u64_column(kEdges, [](std::uint64_t k) { return k; });
  auto src = u64_column(kEdges, [](std::uint64_t k) { return k / kDegree; });
  auto dest = u64_column(kEdges, [&](std::uint64_t) { return rng() % kNodes; });
  auto weight = u64_column(kEdges, [&](std::uint64_t) { return rng() % 100; });
  auto schema = arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("src", arrow::uint64()),
                               arrow::field("dest", arrow::uint64()),
                               arrow::field("weight", arrow::uint64())});
  write_parquet(paths.edges, arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(kEdges),
                                                      {edge_ids, src, dest, weight}));
  std::printf("generated %s and %s in %.1f s\n", paths.nodes.c_str(), paths.edges.c_str(),
              seconds_since(start));
  return paths;
}

RunOptions options() {
  RunOptions o;
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < kStarts; ++i) o.start_nodes.push_back(OwnedGraphId::u64(rng() % kNodes));
  o.max_depth = kMaxDepth;
  return o;
}

void report(const char* name, const Stopwatch& run, double decode, std::uint64_t decoded,
            const SearchStats& s) {
  std::printf(
      "%-18s wall %6.3f s  cpu %6.3f s  decode %6.3f s  decoded edge rows %8llu  row groups %4llu  "
      "selected rows %9llu  read calls %5llu  evaluated %6llu  paths %6llu\n",
      name, run.wall_s(), run.cpu_s(), decode, static_cast<unsigned long long>(decoded),
      static_cast<unsigned long long>(s.lazy_payload_row_groups),
      static_cast<unsigned long long>(s.lazy_payload_selected_rows),
      static_cast<unsigned long long>(s.lazy_payload_read_calls),
      static_cast<unsigned long long>(s.evaluated_edges),
      static_cast<unsigned long long>(s.stopped_paths));
}

int run_parquet(const fs::path& dir) {
  const ParquetPaths paths = ensure_data(dir);
  const CostWalk kernel;

  Stopwatch load;
  const Graph eager = check(graph_from_parquet(paths));
  std::printf("eager load (both files whole): wall %.3f s  cpu %.3f s\n", load.wall_s(), load.cpu_s());

  // First eager run: the cache is empty, so the edge payloads are decoded into it (the steps of
  // run_typed_eager_cached, timed apart).
  TypedPayloadCache cache;
  decoded_edges = 0;
  Stopwatch first_run;
  auto slot = payload_slot(cache, kernel);
  auto payloads = check(cached_payloads(*slot, eager, kernel));
  const double first_decode = first_run.wall_s();
  const std::uint64_t first_decoded = decoded_edges.load();
  OwnedSearchResult first =
      check(run_typed_payloads(eager, kernel, *payloads->nodes, *payloads->edges, options()));
  report("eager first", first_run, first_decode, first_decoded, first.stats);

  // Warm run: the same key finds the slot filled.
  decoded_edges = 0;
  Stopwatch warm_run;
  OwnedSearchResult warm = check(run_typed_eager_cached(eager, cache, kernel, options()));
  Stopwatch lookup;
  check(cached_payloads(*payload_slot(cache, kernel), eager, kernel));
  const double warm_decode = lookup.wall_s();
  report("eager-cached warm", warm_run, warm_decode, decoded_edges.load(), warm.stats);

  Stopwatch lazy_load;
  const Graph lazy = check(graph_from_parquet_topology(paths));
  std::printf("lazy load (topology only): wall %.3f s  cpu %.3f s\n", lazy_load.wall_s(),
              lazy_load.cpu_s());
  for (Strategy strategy : {Strategy::Dfs, Strategy::Bfs}) {
    RunOptions o = options();
    o.strategy = strategy;
    decoded_edges = 0;
    Stopwatch lazy_run;
    OwnedSearchResult result = check(run_typed_parquet_lazy(lazy, paths, kernel, o));
    const SearchStats& s = result.stats;
    report(strategy == Strategy::Dfs ? "lazy dfs" : "lazy bfs", lazy_run, 0.0,
           decoded_edges.load(), s);
    std::printf(
        "  decoded edge rows / evaluated edges = %.2f (target <= 2); whole-row-group overhead: "
        "%llu rows in the groups read, %.0fx the rows requested; paths as eager: %s\n",
        static_cast<double>(s.materialized_edge_payloads) / static_cast<double>(s.evaluated_edges),
        static_cast<unsigned long long>(s.lazy_payload_selected_rows),
        static_cast<double>(s.lazy_payload_selected_rows) /
            static_cast<double>(s.lazy_payload_requested_rows),
        result.paths.size() == first.paths.size() ? "same count" : "DIFFERENT COUNT");
  }
  return 0;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The graph of bench/native.py (the same shape, not the same numbers: another generator).
std::shared_ptr<const Graph> budget_graph(std::uint64_t nodes, std::uint64_t edges) {
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> src(edges);
  for (auto& s : src) s = rng() % nodes;
  std::sort(src.begin(), src.end());
  auto ids = u64_column(nodes, [](std::uint64_t i) { return i; });
  auto edge_ids = u64_column(edges, [](std::uint64_t k) { return k; });
  auto sources = u64_column(edges, [&](std::uint64_t k) { return src[k]; });
  auto dest = u64_column(edges, [&](std::uint64_t) { return rng() % nodes; });
  arrow::Int64Builder weights;
  check(weights.Reserve(static_cast<std::int64_t>(edges)));
  for (std::uint64_t k = 0; k < edges; ++k) weights.UnsafeAppend(static_cast<std::int64_t>(1 + rng() % 19));
  auto node_batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::uint64())}),
                                             static_cast<std::int64_t>(nodes), {ids});
  auto edge_batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("src", arrow::uint64()),
                     arrow::field("dest", arrow::uint64()), arrow::field("w", arrow::int64())}),
      static_cast<std::int64_t>(edges), {edge_ids, sources, dest, weights.Finish().ValueOrDie()});
  return std::make_shared<const Graph>(check(Repo::from_tables(node_batch, edge_batch)));
}

int run_budget(int runs) {
  const std::uint64_t nodes = 1'000'000, edges = 10'000'000;
  Stopwatch build;
  std::shared_ptr<const Graph> graph = budget_graph(nodes, edges);
  std::printf("graph: %llu nodes, %llu edges, generated and built in %.2f s\n",
              static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(edges),
              build.wall_s());
  const std::vector<std::uint64_t>& in_degrees = graph->repo().in_degrees();
  const std::uint64_t target = static_cast<std::uint64_t>(
      std::max_element(in_degrees.begin(), in_degrees.end()) - in_degrees.begin());
  RunOptions options;
  std::mt19937_64 rng(12);
  std::vector<bool> taken(nodes);
  while (options.start_nodes.size() < 1000) {
    const std::uint64_t s = rng() % nodes;
    if (!taken[s]) options.start_nodes.push_back(OwnedGraphId::u64(s));
    taken[s] = true;
  }
  options.max_depth = 4;
  auto kernel_for = [&](std::uint64_t budget) {
    nlohmann::json params = {{"weight_col", "w"}, {"budget", budget}, {"target", target}};
    return examples::WeightedBudgetTyped(check(examples::WeightedBudget::from_params(params)));
  };
  const examples::WeightedBudgetTyped kernel = kernel_for(25);

  TypedPayloadCache cache;
  auto timed_run = [&](const char* name, const examples::WeightedBudgetTyped& k) {
    const double cpu = thread_cpu_seconds();
    Stopwatch wall;
    OwnedSearchResult r = check(run_typed_eager_cached(*graph, cache, k, options));
    const double c = thread_cpu_seconds() - cpu;
    if (name != nullptr) {
      std::printf("%-22s wall %7.3f s  thread cpu %7.3f s  %11llu evaluated  %8.2f M edges/s (cpu)  "
                  "%6llu paths\n",
                  name, wall.wall_s(), c, static_cast<unsigned long long>(r.stats.evaluated_edges),
                  static_cast<double>(r.stats.evaluated_edges) / c / 1e6,
                  static_cast<unsigned long long>(r.paths.size()));
    }
    return std::pair<double, OwnedSearchResult>(c, std::move(r));
  };
  timed_run("typed eager (cold)", kernel);
  std::vector<double> warm;
  std::uint64_t evaluated = 0;
  for (int i = 0; i < runs; ++i) {
    auto [c, r] = timed_run("typed eager (warm)", kernel);
    warm.push_back(c);
    evaluated = r.stats.evaluated_edges;
  }
  std::sort(warm.begin(), warm.end());
  const double median = warm[warm.size() / 2];
  std::printf("warm median: thread cpu %.3f s, %.2f M edges/s\n", median,
              static_cast<double>(evaluated) / median / 1e6);

  // Time to the first batch of a stream against the whole search, on the search above and on
  // larger budgets (more paths, found all along).
  for (std::uint64_t budget : {25, 45, 60}) {
    const examples::WeightedBudgetTyped k = kernel_for(budget);
    auto [whole, result] = timed_run(nullptr, k);
    const double cpu = thread_cpu_seconds();
    NativeBatchStreamPtr stream = check(stream_typed_eager_cached(graph, cache, k, options));
    auto first = check(stream->next_batch(16));
    const double first_at = thread_cpu_seconds() - cpu;
    std::size_t total = first ? first->paths.size() : 0;
    while (auto batch = check(stream->next_batch(16))) total += batch->paths.size();
    std::printf("stream (budget %llu): first batch (%zu paths) after %.2f ms cpu; whole search %.3f s "
                "(%.2f%%); %zu paths (whole search: %zu)\n",
                static_cast<unsigned long long>(budget), first ? first->paths.size() : 0,
                first_at * 1e3, whole, 100 * first_at / whole, total, result.paths.size());
  }
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  const bool budget = argc < 2 || std::strcmp(argv[1], "budget") == 0;
  const bool parquet = argc < 2 || std::strcmp(argv[1], "parquet") == 0;
  if (budget) {
    if (int rc = qv::run_budget(argc > 2 ? std::atoi(argv[2]) : 5); rc != 0) return rc;
  }
  if (parquet) return qv::run_parquet(argc > 2 ? argv[2] : "bench/data");
  return 0;
}
