// Micro-benchmark: comparing a payload cell with a literal through the reader's fast path
// (eval_scalar_literal) against the general way (read the cell as a Value, then compare Values).
//
// Build and run (not part of the test run), the configure options on one line:
//   .venv/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//     -DQUARVEL_BUILD_MODULE=OFF -DQUARVEL_BUILD_BENCH=ON
//     -DCMAKE_MAKE_PROGRAM=$PWD/.venv/bin/ninja -DPython_EXECUTABLE=$PWD/.venv/bin/python
//   .venv/bin/cmake --build build/bench -j2 && build/bench/eval_scalar_literal_bench [cells]
#include <arrow/api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <ctime>

#include "dsl/arrow_value.h"
#include "dsl/expr.h"

namespace {

using qv::ColumnReader;
using qv::Result;
using qv::ScalarOp;
using qv::Value;

// The general comparison of two evaluated operands (Eq by equality, orderings Null on a Null
// side, else by Value::compare).
Result<Value> general_comparison(ScalarOp op, const Value& a, const Value& b) {
  if (op == ScalarOp::Eq) return Value::boolean(a.eq_value(b));
  if (op == ScalarOp::NotEq) return Value::boolean(!a.eq_value(b));
  if (a.is_null() || b.is_null()) return Value();
  auto ord = a.compare(b);
  if (!ord.ok()) return std::move(ord).error();
  switch (op) {
    case ScalarOp::Lt: return Value::boolean(*ord < 0);
    case ScalarOp::LtEq: return Value::boolean(*ord <= 0);
    case ScalarOp::Gt: return Value::boolean(*ord > 0);
    default: return Value::boolean(*ord >= 0);
  }
}

// Counts the true results so that the loops cannot be optimised away.
std::int64_t count_true(const Result<Value>& r) {
  return r.ok() && r->kind() == qv::ValueKind::Bool && r->bool_value() ? 1 : 0;
}

// CPU time of this thread, so that other processes on a shared machine do not count.
double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The best of a few passes over the column (thread CPU time): the machine is shared, so the
// minimum is the figure least disturbed by other work.
template <class F>
double ns_per_cell(std::int64_t cells, std::int64_t& sink, F&& body) {
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const double start = thread_cpu_ns();
    std::int64_t hits = 0;
    for (std::int64_t row = 0; row < cells; ++row) hits += body(row);
    const double end = thread_cpu_ns();
    if (pass == 0) sink += hits;
    double ns = (end - start) / static_cast<double>(cells);
    if (pass == 0 || ns < best) best = ns;
  }
  return best;
}

void run(const char* label, const std::shared_ptr<arrow::Array>& column, ScalarOp op, const Value& literal) {
  auto reader = ColumnReader::from_array(column, label).value();
  const std::int64_t cells = column->length();
  std::int64_t sink = 0;
  double fast = ns_per_cell(cells, sink, [&](std::int64_t row) {
    return count_true(*reader.eval_scalar_literal(row, op, literal, false));
  });
  double general = ns_per_cell(cells, sink, [&](std::int64_t row) {
    auto v = reader.value(row);
    return count_true(general_comparison(op, *v, literal));
  });
  std::printf("%-16s %-5s %-18s fast %6.2f ns/cell  general %6.2f ns/cell  ratio %5.2f  (hits %lld)\n", label,
              std::string(qv::op_name(op)).c_str(), literal.debug().c_str(), fast, general, general / fast,
              static_cast<long long>(sink / 2));
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t cells = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  std::mt19937_64 rng(7);

  arrow::Int64Builder ints;
  arrow::DoubleBuilder doubles;
  arrow::StringBuilder strings;
  for (std::int64_t i = 0; i < cells; ++i) {
    const bool null = rng() % 100 == 0;  // about 1% nulls
    const std::uint64_t x = rng() % 1000;
    if (null) {
      (void)ints.AppendNull();
      (void)doubles.AppendNull();
      (void)strings.AppendNull();
    } else {
      (void)ints.Append(static_cast<std::int64_t>(x));
      (void)doubles.Append(static_cast<double>(x) / 7.0);
      (void)strings.Append("city_" + std::to_string(x));
    }
  }
  auto int_col = ints.Finish().ValueOrDie();
  auto double_col = doubles.Finish().ValueOrDie();
  auto string_col = strings.Finish().ValueOrDie();

  std::printf("eval_scalar_literal vs general comparison, %lld cells\n", static_cast<long long>(cells));
  run("Int64 column", int_col, ScalarOp::Gt, Value::i64(500));
  run("Int64 column", int_col, ScalarOp::Eq, Value::f64(500.0));
  run("Float64 column", double_col, ScalarOp::LtEq, Value::f64(50.0));
  run("Utf8 column", string_col, ScalarOp::Eq, Value::str("city_42"));
  run("Utf8 column", string_col, ScalarOp::Lt, Value::str("city_5"));
  return 0;
}
