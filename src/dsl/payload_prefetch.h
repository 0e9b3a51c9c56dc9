// Prefetching the payload cells an edge's expressions will read.
//
// Reading `dest.kind` at a random destination row is a cache miss per edge; a caller walking an
// adjacency run knows the next edges before evaluating them and can ask for their cells a few
// edges ahead. The set of buffers to touch is gathered once, when the expressions are bound: one
// (scope, base pointer, addressing) target per buffer (numeric values, validity bitmaps, Boolean
// value bits, string offsets). String bytes are not prefetched: where they lie is known only once
// the offsets have arrived. A column whose comparison is answered by a memo of per-row bits is
// not read at all: the memo's bits are prefetched instead.
#pragma once

#include <cstdint>
#include <vector>

#include "base/prefetch_only.h"
#include "dsl/compiled_expr.h"
#include "dsl/eval.h"

namespace qv {

class PayloadPrefetch {
 public:
  // Adds the buffers of every payload column `expr` reads (each buffer once).
  void add(const BoundExpr& expr);
  // The same for a compiled expression: the columns its memos answer for are replaced by the
  // memos' bits.
  void add(const CompiledPredicate& expr) { add(expr.expr(), expr.memo_reads()); }
  void add(const CompiledValue& expr) { add(expr.expr(), expr.memo_reads()); }

  bool empty() const { return targets_.empty(); }

  // Issues a prefetch for each buffer's cell of this edge; nothing when no payload column is read.
  QV_PREFETCH_ONLY void prefetch(std::uint32_t src, std::uint32_t dst, std::uint32_t edge) const {
    for (const Target& t : targets_) {
      const std::uint64_t row = t.scope == 0 ? src : t.scope == 1 ? dst : edge;
      __builtin_prefetch(t.base + (((row + t.bias) << t.shift) >> 3));
    }
  }

 private:
  // The byte of `row` is base + ((row + bias) << shift) / 8: shift 0 addresses bits (validity,
  // Boolean values, bias being the array offset), shift 3 + log2(width) addresses elements.
  struct Target {
    const std::uint8_t* base;
    std::uint64_t bias;
    std::uint8_t shift;
    std::uint8_t scope;  // 0 source node, 1 destination node, 2 edge

    friend bool operator==(const Target&, const Target&) = default;
  };
  void add(const BoundExpr& expr, const std::vector<compiled::MemoRead>& memo_reads);
  void add_target(Target t);
  void add_column(const BoundColumn& column);

  std::vector<Target> targets_;
};

}  // namespace qv
