// Bound expressions compiled, once per search, into a flat form for the per-edge hot path.
//
// The general evaluator handles every node the same way: evaluated arguments, an operator call and
// a Value or an error per node. For the shapes kernels are mostly written in (payload columns and
// state slots compared with literals, boolean logic over those, null tests, and integer or float
// arithmetic over state slots, columns and literals) that machinery costs several times the work
// itself. Compiling walks the tree once and turns those shapes into nodes that read the column
// buffers and state slots directly, with literals already converted; every other node stays a
// call into the general evaluator.
//
// A string payload column compared with a literal depends on the row alone. Given the graph's
// shared cache, such a comparison is answered from a `RowMemo` of per-row bits (one bit per row,
// shared by every search of the graph that asks the same question) rather than from the string
// bytes, which sit at random places for destination rows.
//
// Answers are those of the general evaluator, by construction: whenever a compiled node meets a
// case that is not the plain one (a NaN in an ordering, an operand of a kind the node does not
// treat, an argument count other than the usual), it hands that node back to the general
// evaluator, which produces the answer or the error. Expressions are pure, so evaluating a node
// again after a partial attempt reads nothing that could differ.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dsl/eval.h"
#include "dsl/raw_column.h"
#include "dsl/row_memo.h"
#include "graph/derived_cache.h"

namespace qv {

namespace compiled {

// A number-or-Null as compiled arithmetic sees it; Unknown means "ask the general evaluator".
enum class NumKind : std::uint8_t { Null, I64, U64, F64, Unknown };

struct Num {
  NumKind kind = NumKind::Null;
  union {
    std::int64_t i;
    std::uint64_t u = 0;
    double f;
  };
};

enum class NodeKind : std::uint8_t {
  // Numeric nodes (give a Num).
  NumLiteral,  // `literal`
  NumState,    // the state slot `slot`
  NumColumn,   // a numeric payload column
  NumArith,    // Plus / Minus / Multiply of nodes a and b
  // Predicate nodes (give a truth; Null counts as false).
  Const,         // `constant`
  And, Or,       // short-circuit over predicate nodes a and b
  Not,           // predicate node a
  IsNull,        // of a payload column or state slot (`scope` tells which)
  IsNotNull,
  ColumnCompare,     // a numeric payload column `op` the number `number`
  StateCompare,      // the state slot `slot` `op` the number `number`
  StrCompare,        // a Utf8 / LargeUtf8 payload column `op` the literal `text`
  MemoTest,          // a row test answered by `memo` (a string column `op` a literal)
  NumCompare,        // numeric nodes a `op` b
  BoolColumn,        // a Boolean payload column
  StateTruth,        // the state slot `slot`
  General,           // `source`, by the general evaluator
};

// Where a payload cell's row comes from; State marks a state slot for IsNull / IsNotNull.
enum class Scope : std::uint8_t { Src, Dest, Edge, State };

// A predicate's outcome; Failed means the general evaluator reported an error, which evaluating
// the whole tree the general way reproduces (the compiled nodes answer exactly where the general
// evaluator would not fail, and both evaluate in the same order).
enum class Answer : std::uint8_t { False, True, Failed };

struct Node;
// The evaluation of a node, chosen when it is compiled: a predicate node's `test`, a numeric
// node's `num`. `nodes` is the whole list, for the children.
using TestFn = Answer (*)(const Node* nodes, const Node& n, const EvalContext& ctx);
using NumFn = Num (*)(const Node* nodes, const Node& n, const EvalContext& ctx);

// A column or state slot compared with a literal always has the literal on the right: a literal
// on the left turns the operator around (3 < x is x > 3).
struct Node {
  TestFn test = nullptr;
  NumFn num = nullptr;
  std::uint32_t EvalContext::*row = &EvalContext::edge;  // payload columns: the row's id
  NodeKind kind = NodeKind::General;
  ScalarOp op = ScalarOp::Eq;
  bool constant = false;          // Const
  Scope scope = Scope::Edge;      // payload columns (giving `row`), or State for IsNull
  std::uint32_t a = 0, b = 0;     // children (indices into the node list)
  std::uint32_t slot = 0;         // NumState, StateCompare, StateTruth, IsNull of a state slot
  RawColumn column;               // payload columns
  Num literal;                    // NumLiteral
  double number = 0;              // ColumnCompare*, StateCompare: the literal as a double
  std::string_view text;          // StrCompare: the literal's bytes (owned by the tree)
  RowMemo::View memo;             // MemoTest (the memo is held by the compiled expression)
  const BoundExpr* source = nullptr;  // the node's tree, for the general evaluator
};

inline Answer test(const Node* nodes, std::uint32_t root, const EvalContext& ctx) {
  return nodes[root].test(nodes, nodes[root], ctx);
}

// A payload column whose comparison with a literal is answered by a memo rather than read.
struct MemoRead {
  const BoundColumn* column;  // within the expression tree
  Scope scope;                // Src, Dest or Edge
  std::shared_ptr<const RowMemo> memo;
};

}  // namespace compiled

// A predicate (visit, stop): Null and false are false, true is true, any other value fails with
// "expected boolean expression, got <debug form>". Copies share the tree.
class CompiledPredicate {
 public:
  CompiledPredicate();  // the constant false
  // `shared`: the cache of the graph the expression is bound to, where row tests are memoized
  // for every search of that graph; without it they read the columns at every edge.
  explicit CompiledPredicate(BoundExpr expr, DerivedCache* shared = nullptr);

  // The same truth and the same errors as eval_predicate over the tree.
  Status test(const EvalContext& ctx, bool& out) const {
    const compiled::Answer a = compiled::test(nodes_.data(), root_, ctx);
    if (a == compiled::Answer::Failed) return eval_predicate(*expr_, ctx, out);
    out = a == compiled::Answer::True;
    return ok_status();
  }

  const BoundExpr& expr() const { return *expr_; }
  // Whether the root is answered by a compiled node rather than the general evaluator.
  bool is_compiled() const { return nodes_[root_].kind != compiled::NodeKind::General; }
  // The column reads answered by memos (which the compiled expression holds).
  const std::vector<compiled::MemoRead>& memo_reads() const { return memo_reads_; }

 private:
  std::shared_ptr<const BoundExpr> expr_;  // where the nodes point; never moves
  std::vector<compiled::Node> nodes_;
  std::vector<compiled::MemoRead> memo_reads_;
  std::uint32_t root_ = 0;
};

// A value (a next-state expression). Copies share the tree.
class CompiledValue {
 public:
  CompiledValue();  // the constant Null
  explicit CompiledValue(BoundExpr expr, DerivedCache* shared = nullptr);

  // The same value and the same errors as eval over the tree. On error `out` is unspecified.
  Status value(const EvalContext& ctx, Value& out) const;

  const BoundExpr& expr() const { return *expr_; }
  bool is_compiled() const { return nodes_[root_].kind != compiled::NodeKind::General; }
  const std::vector<compiled::MemoRead>& memo_reads() const { return memo_reads_; }

 private:
  std::shared_ptr<const BoundExpr> expr_;
  std::vector<compiled::Node> nodes_;
  std::vector<compiled::MemoRead> memo_reads_;
  std::uint32_t root_ = 0;
};

}  // namespace qv
