// The per-edge hot path must not touch the heap: comparisons of columns with literals, boolean
// logic over them, integer arithmetic on state slots, and lookups in a list held by the state.
// Counted by replacing the global operator new of the test binary (counting only while a test
// asks for it, on its own thread).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "eval_fixture.h"

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;

void* counted_alloc(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qv {
namespace {

using namespace qv::testing;
using Op = ScalarOp;

TEST(EvalAllocation, HotPathExpressionsDoNotAllocate) {
  EvalFixture fx({{"flag", vb(false)}, {"seen", vlist({vi(1), vi(2), vi(3)})}, {"total", vi(7)}});
  const std::vector<X> exprs = {
      scalar(Op::And, {scalar(Op::Lt, {edge("w"), i(10)}), scalar(Op::Eq, {dest("kind"), s("y")})}),
      scalar(Op::Or, {scalar(Op::GtEq, {f(1.0), src("score")}), state("flag")}),
      scalar(Op::Not, {scalar(Op::NotEq, {s("x"), src("kind")})}),
      scalar(Op::Plus, {state("total"), edge("w")}),
      scalar(Op::Modulus, {scalar(Op::Multiply, {state("total"), i(3)}), i(4)}),
      scalar(Op::GtEq, {state("total"), i(100)}),
      X::ternary(scalar(Op::IsNull, {state("flag")}), i(0), scalar(Op::Minus, {state("total"), u(9)})),
      list_op(ListOp::contains(false), {state("seen"), edge("w")}),
      list_op(ListOpKind::Length, {state("seen")}),
  };
  for (const X& x : exprs) {
    const BoundExpr bound = testing::expect_ok(fx.bind(x));
    const EvalContext ctx = fx.context(0);
    Result<Value> warm = eval(bound, ctx);
    ASSERT_TRUE(warm.ok()) << debug_string(x);

    g_allocations = 0;
    g_counting = true;
    Result<Value> r = eval(bound, ctx);
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u) << debug_string(x);
    EXPECT_EQ(outcome(r), outcome(warm));
  }
}

}  // namespace
}  // namespace qv
