// Per-edge cost of the expression kernel, the hot path of every expression search.
//
// A seeded graph (1M nodes, 10M edges, dense u64 ids) with an edge column w (Int64, 0..19, 1%
// null) and a node column kind (Utf8, "x"/"y"/"z"). The kernel under test is
//   visit       edge.w < 10 & dest.kind == "x"
//   next state  total = state.total + edge.w
//   stop        state.total >= 100              (against the new state)
// bound to the graph as a search binds it (`BoundKernel`, whose parts are compiled at binding).
// Over every edge in adjacency order it prints ns per edge, as the median of several runs, in
// thread CPU time (steady on a shared machine) and in wall time, for:
//   visit+next+stop   BoundKernel::transition_at, the whole per-edge work of a search's kernel
//                     call (new state vector and Transition included)
//   +prefetch         the same, prefetching the payload cells four edges ahead in the run
//   all3 every edge   the three compiled parts at every edge, also where visit rejects (the kernel
//                     skips next state and stop there)
//   visit, next_state, next_state_eval (the value alone, no state vector), stop
//                     the compiled parts alone
//   general           the three through the general evaluator (eval_predicate / eval), for
//                     comparison
//   hand-written      the same tests over the raw Arrow arrays: the floor set by memory traffic
//                     (the random destination rows) and the loop itself
//
//   eval_bench [edges=10000000] [runs=5] [only this line, e.g. visit]
#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dsl/dsl_kernel.h"
#include "dsl/eval.h"

namespace qv {
namespace {

using X = Expr<ColumnRef>;
using Clock = std::chrono::steady_clock;

template <class T>
T ok_or_die(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

template <class B>
std::shared_ptr<arrow::Array> finish(B& builder) {
  return builder.Finish().ValueOrDie();
}

Repo make_graph(std::uint32_t nodes, std::uint32_t edges) {
  std::mt19937_64 rng(42);
  arrow::UInt64Builder node_id;
  arrow::StringBuilder kind;
  for (std::uint32_t n = 0; n < nodes; ++n) {
    (void)node_id.Append(n);
    (void)kind.Append(std::string(1, "xyz"[rng() % 3]));
  }
  arrow::UInt64Builder edge_id, src, dest;
  arrow::Int64Builder w;
  std::vector<std::uint64_t> sources(edges);
  for (auto& s : sources) s = rng() % nodes;
  std::sort(sources.begin(), sources.end());  // edge rows grouped by source, as files often are
  for (std::uint32_t e = 0; e < edges; ++e) {
    (void)edge_id.Append(e);
    (void)src.Append(sources[e]);
    (void)dest.Append(rng() % nodes);
    if (rng() % 100 == 0) {
      (void)w.AppendNull();
    } else {
      (void)w.Append(static_cast<std::int64_t>(rng() % 20));
    }
  }
  auto node_table = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("kind", arrow::utf8())}), nodes,
      {finish(node_id), finish(kind)});
  auto edge_table = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("src", arrow::uint64()),
                     arrow::field("dest", arrow::uint64()), arrow::field("w", arrow::int64())}),
      edges, {finish(edge_id), finish(src), finish(dest), finish(w)});
  return ok_or_die(Repo::from_tables(node_table, edge_table), "graph");
}

BoundKernel make_kernel(const Graph& graph) {
  auto lit = [](Value v) { return X::literal(std::move(v)); };
  DslKernel kernel;
  kernel.visit = X::scalar(
      ScalarOp::And,
      {X::scalar(ScalarOp::Lt, {X::column(ColumnRef::edge("w")), lit(Value::i64(10))}),
       X::scalar(ScalarOp::Eq, {X::column(ColumnRef::dest("kind")), lit(Value::str("x"))})});
  kernel.next_state.emplace_back(
      "total", X::scalar(ScalarOp::Plus, {X::column(ColumnRef::state("total")), X::column(ColumnRef::edge("w"))}));
  kernel.stop = X::scalar(ScalarOp::GtEq, {X::column(ColumnRef::state("total")), lit(Value::i64(100))});
  kernel.initial_state.emplace_back("total", Value::i64(0));
  return ok_or_die(BoundKernel::bind(graph, kernel), "bind");
}

enum class Part { All, AllPrefetch, Every, Visit, Next, NextEvalOnly, Stop, General, Baseline };

// The same three tests written by hand over the raw Arrow arrays: the floor set by memory
// traffic (the random destination rows) and the loop itself.
std::uint64_t baseline_edge(const arrow::Int64Array& w, const arrow::StringArray& kind, std::int64_t total,
                            std::uint32_t edge, std::uint32_t target) {
  const bool w_null = w.IsNull(edge);
  const std::int64_t wv = w_null ? 0 : w.Value(edge);
  const bool visit = !w_null && wv < 10 && !kind.IsNull(target) && kind.GetView(target) == "x";
  const std::int64_t next = w_null ? total : total + wv;
  return visit + 2 * (next >= 100);
}

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Timing {
  double cpu, wall;  // ns per edge
};

// One pass over every edge. `checksum` keeps the work observable.
Timing run(const Repo& repo, const BoundKernel& kernel, Part part, std::uint64_t& checksum) {
  const Csr& csr = repo.csr();
  // Incoming path states prepared up front (a search hands the kernel an existing state), so
  // that only evaluation and the new state are timed.
  std::vector<StateVector> incoming_states;
  for (int total = 0; total < 128; ++total) incoming_states.push_back({StateValue(Value::i64(total))});
  StateVector next(1);
  const CompiledValue& next_total = kernel.next_state().front().second;
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_ns();
  std::uint64_t sum = 0;
  const auto& w = static_cast<const arrow::Int64Array&>(*repo.edge_payloads()->GetColumnByName("w"));
  const auto& kind = static_cast<const arrow::StringArray&>(*repo.node_payloads()->GetColumnByName("kind"));
  constexpr std::uint32_t kAhead = 4;
  for (std::uint32_t u = 0; u < csr.node_count(); ++u) {
    const std::uint32_t run_end = csr.end(u);
    for (std::uint32_t slot = csr.begin(u); slot < run_end; ++slot) {
      const std::uint32_t edge = csr.edge_ids[slot];
      const std::uint32_t target = csr.targets[slot];
      if (part == Part::Baseline) {
        sum += baseline_edge(w, kind, edge % 128, edge, target);
        continue;
      }
      // A path state that varies with the edge, so the stop test goes both ways.
      const StateVector& incoming = incoming_states[edge % 128];
      if (part == Part::All || part == Part::AllPrefetch) {
        if (part == Part::AllPrefetch && slot + kAhead < run_end) {
          kernel.prefetch(u, csr.targets[slot + kAhead], csr.edge_ids[slot + kAhead]);
        }
        auto t = kernel.transition_at(repo, incoming, u, target, edge);
        sum += t.ok() ? static_cast<std::uint64_t>(t->kind()) : 7;
        continue;
      }
      const EvalContext ctx{.graph = &repo, .state = incoming, .src = u, .dst = target, .edge = edge};
      if (part == Part::General) {
        bool visit = false;
        sum += eval_predicate(kernel.visit().expr(), ctx, visit).ok() && visit;
        if (!visit) continue;
        Result<Value> total = eval(next_total.expr(), ctx);
        next = incoming;
        if (total.ok()) next[0] = StateValue(std::move(total).value());
        const EvalContext after{.graph = &repo, .state = next, .src = u, .dst = target, .edge = edge};
        bool stop = false;
        sum += 2 * (eval_predicate(kernel.stop().expr(), after, stop).ok() && stop);
        continue;
      }
      if (part == Part::Every) {
        // All three at every edge, rejected or not: the measure before the kernel skipped the
        // rest of a rejected edge.
        bool visit = false;
        sum += kernel.visit().test(ctx, visit).ok() && visit;
        Value total;
        const bool ok = next_total.value(ctx, total).ok();
        next = incoming;
        if (ok) next[0] = StateValue(std::move(total));
        const EvalContext after{.graph = &repo, .state = next, .src = u, .dst = target, .edge = edge};
        bool stop = false;
        sum += 2 * (kernel.stop().test(after, stop).ok() && stop);
        continue;
      }
      if (part == Part::Visit) {
        bool visit = false;
        sum += kernel.visit().test(ctx, visit).ok() && visit;
      }
      if (part == Part::Next) {
        Value total;
        const bool ok = next_total.value(ctx, total).ok();
        next = incoming;
        if (ok) next[0] = StateValue(std::move(total));
      }
      if (part == Part::NextEvalOnly) {
        Value total;
        sum += next_total.value(ctx, total).ok() && total.kind() == ValueKind::U64;
      }
      if (part == Part::Stop) {
        bool stop = false;
        sum += 2 * (kernel.stop().test(ctx, stop).ok() && stop);
      }
    }
  }
  const double cpu = thread_cpu_ns() - cpu_start;
  const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  checksum += sum;
  const auto n = static_cast<double>(csr.edge_count());
  return {cpu / n, wall / n};
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const std::uint32_t edges = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10'000'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint32_t nodes = std::max<std::uint32_t>(1, edges / 10);

  const Graph graph(make_graph(nodes, edges));
  const Repo& repo = graph.repo();
  const BoundKernel kernel = make_kernel(graph);

  std::uint64_t checksum = 0;
  std::printf("eval_bench: %u nodes, %u edges, %d runs (median ns per edge)\n", nodes, edges, runs);
  const std::pair<const char*, Part> parts[] = {
      {"visit+next+stop", Part::All}, {"+prefetch", Part::AllPrefetch},
      {"all3 every edge", Part::Every}, {"visit", Part::Visit},
      {"next_state", Part::Next}, {"next_state_eval", Part::NextEvalOnly}, {"stop", Part::Stop},
      {"general", Part::General}, {"hand-written", Part::Baseline}};
  const std::string only = argc > 3 ? argv[3] : "";
  for (auto [name, part] : parts) {
    if (!only.empty() && only != name) continue;
    std::vector<double> cpu, wall;
    for (int r = 0; r < runs; ++r) {
      const Timing t = run(repo, kernel, part, checksum);
      cpu.push_back(t.cpu);
      wall.push_back(t.wall);
    }
    std::printf("  %-16s cpu %6.2f ns/edge (min %6.2f)   wall %6.2f ns/edge (min %6.2f)\n", name, median(cpu),
                *std::min_element(cpu.begin(), cpu.end()), median(wall), *std::min_element(wall.begin(), wall.end()));
  }
  std::printf("  checksum %llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}
