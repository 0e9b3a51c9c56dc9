// Fuzz target: an expression's Polars JSON text -> tree -> bound to a small graph -> evaluated,
// by the general evaluator and by the compiled form, on each edge of that graph.
//
// The graph has payload columns of the kinds the reader can name (string, float, integer, list
// and struct cells, with nulls and a NaN) and a state with an integer, a string and a list, so
// that a text naming them gets past binding. The two evaluations must agree, as the compiled
// form promises; a disagreement aborts.
#include <arrow/api.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/bind.h"
#include "dsl/compiled_expr.h"
#include "dsl/eval.h"
#include "dsl/polars_json.h"
#include "graph/repo.h"

namespace {

using namespace qv;

template <class B>
std::shared_ptr<arrow::Array> done(B& builder) {
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> strings(const std::vector<std::string>& values) {
  arrow::StringBuilder b;
  (void)b.AppendValues(values);
  return done(b);
}

// Nodes a, b, c (kind: "x", "y", null; score: 1.5, NaN, null; n: 1, -2, null); edges a->b, b->c,
// c->a (w: 3, null, 7; tags: ["t","u"], null, []; pair: {k: 1}, null, {k: 2}).
std::unique_ptr<Repo> make_repo() {
  arrow::StringBuilder kind;
  (void)kind.AppendValues({"x", "y"});
  (void)kind.AppendNull();
  arrow::DoubleBuilder score;
  (void)score.AppendValues({1.5, std::nan("")});
  (void)score.AppendNull();
  arrow::Int64Builder n;
  (void)n.AppendValues({1, -2});
  (void)n.AppendNull();
  auto nodes = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::utf8()), arrow::field("kind", arrow::utf8()),
                     arrow::field("score", arrow::float64()), arrow::field("n", arrow::int64())}),
      3, {strings({"a", "b", "c"}), done(kind), done(score), done(n)});

  arrow::Int64Builder w;
  (void)w.Append(3);
  (void)w.AppendNull();
  (void)w.Append(7);
  auto tag_values = std::make_shared<arrow::StringBuilder>();
  arrow::ListBuilder tags(arrow::default_memory_pool(), tag_values);
  (void)tags.Append();
  (void)tag_values->AppendValues({"t", "u"});
  (void)tags.AppendNull();
  (void)tags.Append();
  auto k = std::make_shared<arrow::Int64Builder>();
  arrow::StructBuilder pair(arrow::struct_({arrow::field("k", arrow::int64())}),
                            arrow::default_memory_pool(), {k});
  (void)pair.Append();
  (void)k->Append(1);
  (void)pair.AppendNull();
  (void)pair.Append();
  (void)k->Append(2);
  auto edges = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::utf8()), arrow::field("src", arrow::utf8()),
                     arrow::field("dest", arrow::utf8()), arrow::field("w", arrow::int64()),
                     arrow::field("tags", arrow::list(arrow::utf8())),
                     arrow::field("pair", pair.type())}),
      3, {strings({"e0", "e1", "e2"}), strings({"a", "b", "c"}), strings({"b", "c", "a"}), done(w),
          done(tags), done(pair)});
  auto repo = Repo::from_tables(nodes, edges);
  if (!repo.ok()) {
    std::fprintf(stderr, "fuzz graph: %s\n", repo.error().display().c_str());
    std::abort();
  }
  return std::make_unique<Repo>(std::move(*repo));
}

struct Fixture {
  std::unique_ptr<Repo> repo = make_repo();
  std::vector<std::string> names{"l", "s", "total"};  // sorted byte-wise
  std::vector<StateValue> state{StateValue(Value::list({Value::i64(1), Value()})),
                                StateValue(Value::str("x")), StateValue(Value::i64(4))};
};

std::string outcome(const Status& status, const std::string& value) {
  return status.ok() ? value : "error: " + status.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto expr = parse_polars_json(text);
  if (!expr.ok()) return 0;
  auto bound = bind_expr(*expr, ColumnBinder(fx.repo->node_payloads(), fx.repo->edge_payloads(), fx.names));
  if (!bound.ok()) return 0;
  const CompiledValue compiled_value(*bound);
  const CompiledPredicate compiled_predicate(*bound);
  for (std::uint32_t edge = 0; edge < 3; ++edge) {
    EvalContext ctx;
    ctx.graph = fx.repo.get();
    ctx.state = fx.state;
    ctx.edge = edge;
    ctx.src = edge;
    ctx.dst = (edge + 1) % 3;

    auto general = eval(*bound, ctx);
    Value value;
    const Status compiled = compiled_value.value(ctx, value);
    const std::string want = general.ok() ? general->debug() : "error: " + general.error().display();
    const std::string got = outcome(compiled, compiled.ok() ? value.debug() : "");
    bool truth = false;
    bool compiled_truth = false;
    const Status predicate = eval_predicate(*bound, ctx, truth);
    const Status compiled_predicate_status = compiled_predicate.test(ctx, compiled_truth);
    const std::string want_truth = outcome(predicate, truth ? "true" : "false");
    const std::string got_truth = outcome(compiled_predicate_status, compiled_truth ? "true" : "false");
    if (want != got || want_truth != got_truth) {
      std::fprintf(stderr, "compiled form disagrees on edge %u:\n  general  %s / %s\n  compiled %s / %s\n",
                   edge, want.c_str(), want_truth.c_str(), got.c_str(), got_truth.c_str());
      std::abort();
    }
  }
  return 0;
}
