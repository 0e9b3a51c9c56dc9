#include "dsl/dsl_kernel.h"

#include <algorithm>

#include "base/debug_str.h"
#include "dsl/bind.h"
#include "dsl/eval.h"
#include "dsl/polars_json.h"

namespace qv {

namespace {

// A state that grows a level at every edge (a struct wrapping the previous state, say) would
// outgrow the stacks of the walks over values; the search stops at the limit instead.
[[gnu::noinline]] Status check_nested(const Value& value, const std::string& name) {
  if (!nested_deeper_than(value, kMaxNesting)) return ok_status();
  return Error("next_state " + debug_str(name) + " nests lists and structs deeper than " +
               std::to_string(kMaxNesting) + " levels");
}
// Runs for every new state value: only the test of its kind belongs on that path, the walk and
// the message stay out of line.
inline Status check_nesting(const Value& value, const std::string& name) {
  if (value.kind() != ValueKind::List && value.kind() != ValueKind::Struct) [[likely]] {
    return ok_status();
  }
  return check_nested(value, name);
}

// Every column reference of `expr`, in tree order.
void collect_columns(const Expr<ColumnRef>& expr, std::vector<ColumnRef>& out) {
  // try_map_column is the tree's one walk; the copy it builds is dropped.
  (void)expr.try_map_column([&](const ColumnRef& c) -> Result<ColumnRef> {
    out.push_back(c);
    return c;
  });
}

void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// An evaluation error gets the part of the kernel it came from as its outer line; the message
// stays the last part of the text. Made only when something failed.
Error in_part(Error error, std::string_view part) {
  return std::move(error).context("in " + std::string(part) + " expression");
}

}  // namespace

std::vector<DslKernel::UnsetStateRead> DslKernel::unset_state_reads() const {
  std::vector<std::string> set;
  for (const auto& [name, value] : initial_state) set.push_back(name);
  for (const auto& [name, expr] : next_state) set.push_back(name);
  sort_unique(set);
  std::vector<UnsetStateRead> out;
  auto scan = [&](const Expr<ColumnRef>& expr, const std::string& part) {
    std::vector<ColumnRef> columns;
    collect_columns(expr, columns);
    for (const auto& c : columns) {
      if (c.kind != ColumnRef::Kind::State || std::binary_search(set.begin(), set.end(), c.name)) {
        continue;
      }
      UnsetStateRead read{c.name, part};
      if (std::find(out.begin(), out.end(), read) == out.end()) out.push_back(std::move(read));
    }
  };
  scan(visit, "visit");
  for (const auto& [name, expr] : next_state) scan(expr, "next_state " + debug_str(name));
  scan(stop, "stop");
  return out;
}

DslKernel::PayloadFields DslKernel::payload_fields() const {
  std::vector<ColumnRef> columns;
  collect_columns(visit, columns);
  for (const auto& [name, expr] : next_state) collect_columns(expr, columns);
  collect_columns(stop, columns);
  PayloadFields out;
  using K = ColumnRef::Kind;
  for (const auto& c : columns) {
    // The same special fields as binding: these are ids, never payload columns.
    if ((c.kind == K::Src || c.kind == K::Dest) && c.name != "id") out.nodes.push_back(c.name);
    if (c.kind == K::Edge && c.name != "id" && c.name != "src" && c.name != "dest") {
      out.edges.push_back(c.name);
    }
  }
  sort_unique(out.nodes);
  sort_unique(out.edges);
  return out;
}

Result<DslKernel> DslKernel::from_polars_json(
    std::string_view visit, const std::vector<std::pair<std::string, std::string>>& next_state,
    std::string_view stop, std::vector<std::pair<std::string, Value>> initial_state) {
  std::stable_sort(initial_state.begin(), initial_state.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  QV_ASSIGN_OR_RETURN(auto visit_expr,
                      parse_polars_json(visit).context("invalid visit expression"));
  std::vector<std::pair<std::string, Expr<ColumnRef>>> updates;
  updates.reserve(next_state.size());
  for (const auto& [name, text] : next_state) {
    QV_ASSIGN_OR_RETURN(auto expr,
                        parse_polars_json(text).context("invalid next_state expression"));
    updates.emplace_back(name, std::move(expr));
  }
  QV_ASSIGN_OR_RETURN(auto stop_expr, parse_polars_json(stop).context("invalid stop expression"));
  return DslKernel{std::move(visit_expr), std::move(updates), std::move(stop_expr),
                   std::move(initial_state)};
}

Result<BoundKernel> BoundKernel::bind(const Graph& graph, const DslKernel& kernel) {
  BoundKernel bound;
  for (const auto& [name, value] : kernel.initial_state) bound.state_names_.push_back(name);
  for (const auto& [name, expr] : kernel.next_state) bound.state_names_.push_back(name);
  std::sort(bound.state_names_.begin(), bound.state_names_.end());
  bound.state_names_.erase(std::unique(bound.state_names_.begin(), bound.state_names_.end()),
                           bound.state_names_.end());

  ColumnBinder binder(graph, bound.state_names_);
  DerivedCache* shared = &graph.repo().derived_cache();
  QV_ASSIGN_OR_RETURN(auto visit, bind_expr(kernel.visit, binder));
  bound.visit_ = CompiledPredicate(std::move(visit), shared);
  bound.prefetch_.add(bound.visit_);
  bound.next_state_.reserve(kernel.next_state.size());
  for (const auto& [name, expr] : kernel.next_state) {
    QV_ASSIGN_OR_RETURN(auto bound_expr, bind_expr(expr, binder));
    // Every next-state name is among the state names by construction.
    std::uint32_t slot = *find_state_slot(bound.state_names_, name);
    bound.next_state_.emplace_back(slot, CompiledValue(std::move(bound_expr), shared));
    bound.prefetch_.add(bound.next_state_.back().second);
  }
  QV_ASSIGN_OR_RETURN(auto stop, bind_expr(kernel.stop, binder));
  bound.stop_ = CompiledPredicate(std::move(stop), shared);
  bound.prefetch_.add(bound.stop_);

  // normalize_state: every slot gets its initial value, or Null when none was given.
  bound.initial_state_.reserve(bound.state_names_.size());
  for (const auto& name : bound.state_names_) {
    auto it = std::lower_bound(kernel.initial_state.begin(), kernel.initial_state.end(), name,
                               [](const auto& pair, const std::string& n) { return pair.first < n; });
    bool given = it != kernel.initial_state.end() && it->first == name;
    bound.initial_state_.emplace_back(given ? it->second : Value::null());
  }
  return bound;
}


Result<Transition<BoundKernel::State>> BoundKernel::transition_at(const Repo& repo,
                                                                  const State& state,
                                                                  std::uint32_t src,
                                                                  std::uint32_t dst,
                                                                  std::uint32_t edge) const {
  State next;
  QV_ASSIGN_OR_RETURN(TransitionKind kind, transition_into(repo, state, next, src, dst, edge));
  switch (kind) {
    case TransitionKind::Reject: return Transition<State>::reject();
    case TransitionKind::Stop: return Transition<State>::stop(std::move(next));
    default: return Transition<State>::continue_with(std::move(next));
  }
}

Result<TransitionKind> BoundKernel::transition_into(const Repo& repo, const State& state,
                                                    State& out, std::uint32_t src,
                                                    std::uint32_t dst, std::uint32_t edge) const {
  EvalContext ctx{&repo, std::span<const StateValue>(state.data(), state.size()), nullptr,
                  src, dst, edge};
  bool follow = false;
  if (Status s = visit_.test(ctx, follow); !s.ok()) [[unlikely]] {
    return in_part(std::move(s).error(), "visit");
  }
  if (!follow) return TransitionKind::Reject;

  // Every slot of `out` is overwritten: slots without a next-state expression keep the incoming
  // value. All states of one kernel have the same length, so `out` (a reused arena slot) has it
  // already, except on its first use or when it is new (transition_at), where it is copied whole.
  const bool fresh = out.size() != state.size();
  if (fresh) out = state;
  if (next_state_.size() == 1) {
    const auto& [slot, expr] = next_state_.front();
    Value value;
    if (Status s = expr.value(ctx, value); !s.ok()) [[unlikely]] {
      return in_part(std::move(s).error(), "next_state " + debug_str(state_names_[slot]));
    }
    QV_TRY(check_nesting(value, state_names_[slot]));
    if (!fresh) {
      for (std::size_t i = 0; i < state.size(); ++i) {
        if (i != slot) out[i] = state[i];
      }
    }
    out[slot].assign(std::move(value));
  } else {
    if (!fresh) {
      for (std::size_t i = 0; i < state.size(); ++i) out[i] = state[i];
    }
    for (const auto& [slot, expr] : next_state_) {
      Value value;
      if (Status s = expr.value(ctx, value); !s.ok()) [[unlikely]] {  // against the incoming state
        return in_part(std::move(s).error(), "next_state " + debug_str(state_names_[slot]));
      }
      QV_TRY(check_nesting(value, state_names_[slot]));
      out[slot].assign(std::move(value));
    }
  }
  EvalContext after = ctx;
  after.state = std::span<const StateValue>(out.data(), out.size());
  bool ends = false;
  if (Status s = stop_.test(after, ends); !s.ok()) [[unlikely]] {
    return in_part(std::move(s).error(), "stop");
  }
  return ends ? TransitionKind::Stop : TransitionKind::Continue;
}

NamedState BoundKernel::name_state(const State& state) const {
  NamedState out;
  const std::size_t n = std::min(state_names_.size(), state.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(state_names_[i], state[i].to_value());
  return out;
}

}  // namespace qv
