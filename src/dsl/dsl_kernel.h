// The expression kernel: a search kernel written as Polars expressions.
//
// `DslKernel` is the parsed, unbound kernel (owned by the Python Kernel object); `BoundKernel` is
// the same kernel tied to one graph for one search: column names became typed readers and state
// names became slots, so nothing is looked up per edge. Binding also compiles visit, next_state
// and stop (see dsl/compiled_expr.h) and gathers the payload buffers they read, for `prefetch`.
//
// State: one `StateValue` per state name (names sorted byte-wise), a `StateVector`. Copying a
// state copies its slots, lists and structs only by raising a count.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/prefetch_only.h"
#include "dsl/compiled_expr.h"
#include "dsl/expr.h"
#include "dsl/named_state.h"
#include "dsl/payload_prefetch.h"
#include "dsl/state_vector.h"
#include "dsl/value.h"
#include "graph/graph.h"
#include "traversal/kernel.h"

namespace qv {

struct DslKernel {
  Expr<ColumnRef> visit;
  std::vector<std::pair<std::string, Expr<ColumnRef>>> next_state;  // caller order
  Expr<ColumnRef> stop;
  std::vector<std::pair<std::string, Value>> initial_state;  // sorted by name, byte-wise

  // Parses visit, the next-state texts in order, then stop; the first malformed text fails
  // under "invalid visit expression", "invalid next_state expression" or
  // "invalid stop expression".
  // A state variable that an expression reads but the kernel never sets (neither in
  // initial_state nor a next_state target), with the part that reads it: "visit",
  // "next_state \"<name>\"" or "stop". Such a read is Null on every edge, which is allowed but
  // mostly a misspelt name.
  struct UnsetStateRead {
    std::string variable;
    std::string part;
    friend bool operator==(const UnsetStateRead&, const UnsetStateRead&) = default;
  };
  // In the order visit, next_state (caller order), stop; each (variable, part) once.
  std::vector<UnsetStateRead> unset_state_reads() const;

  // The payload fields the expressions read: node fields (src.<f>, dest.<f>, without id) and
  // edge fields (edge.<f>, without id, src and dest), each list sorted and without duplicates.
  struct PayloadFields {
    std::vector<std::string> nodes;
    std::vector<std::string> edges;
  };
  PayloadFields payload_fields() const;

  static Result<DslKernel> from_polars_json(
      std::string_view visit, const std::vector<std::pair<std::string, std::string>>& next_state,
      std::string_view stop, std::vector<std::pair<std::string, Value>> initial_state);
};

class BoundKernel {
 public:
  using State = StateVector;

  // Binds every expression to `graph`'s payload tables and the kernel's state slots. Binding
  // errors come back unchanged.
  static Result<BoundKernel> bind(const Graph& graph, const DslKernel& kernel);

  State initial_state() const { return initial_state_; }

  // Visit decides (Null or false rejects); next-state expressions all see the incoming state;
  // stop sees the updated one (true stops, Null or false continues).
  template <class C>
  Result<Transition<State>> transition(const EdgeCtx<State, C>& ctx) const {
    return transition_at(ctx.graph.repo(), ctx.state, ctx.src, ctx.dst, ctx.edge);
  }

  // The transition of one edge given by its ids, reading payload cells from `repo`.
  Result<Transition<State>> transition_at(const Repo& repo, const State& state, std::uint32_t src,
                                          std::uint32_t dst, std::uint32_t edge) const;

  // The same transition with the new state written into `out` instead of returned: on Continue
  // and Stop `out` holds the state after the edge; on Reject it is unchanged, and after an error
  // it is unspecified. `out` must not be `state`. The depth-first search passes the state of the
  // arena slot the edge's entry will occupy, which saves building a state, wrapping it in a
  // Transition and a Result and moving it twice per accepted edge.
  Result<TransitionKind> transition_into(const Repo& repo, const State& state, State& out,
                                         std::uint32_t src, std::uint32_t dst,
                                         std::uint32_t edge) const;

  // Asks the memory system for the payload cells that visit, next_state and stop will read for
  // this edge, so that a caller walking an adjacency run can prefetch a few edges ahead. Does
  // nothing when no payload column is read.
  QV_PREFETCH_ONLY void prefetch(std::uint32_t src, std::uint32_t dst, std::uint32_t edge) const {
    prefetch_.prefetch(src, dst, edge);
  }
  bool prefetches_anything() const { return !prefetch_.empty(); }

  // Slot i of every state holds the variable state_names()[i].
  const std::vector<std::string>& state_names() const { return state_names_; }

  // The (name, value) pairs of a state, for results.
  NamedState name_state(const State& state) const;

  // The compiled parts, each also usable on its own.
  const CompiledPredicate& visit() const { return visit_; }
  const std::vector<std::pair<std::uint32_t, CompiledValue>>& next_state() const { return next_state_; }
  const CompiledPredicate& stop() const { return stop_; }

 private:
  CompiledPredicate visit_;
  std::vector<std::pair<std::uint32_t, CompiledValue>> next_state_;  // (slot, expression)
  CompiledPredicate stop_;
  PayloadPrefetch prefetch_;
  std::vector<std::string> state_names_;
  State initial_state_;
};

}  // namespace qv
