// Where a breadth-first search keeps the states of its queued paths: apart from the entries, in
// a store chosen by the state type.
//
// A state type may name its own store (`S::Store`, e.g. the expression kernel's packed states,
// which take only the slots the kernel uses); any other type is kept as it is, one after the
// other. A store keeps states by position, in the order they were pushed, and reads one back
// through `view`, which either refers to the kept state or copies it into the caller's scratch.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

// `to = from` for state types that may not be assignable (a kernel's own struct with const
// members, say): rebuilt in place then.
template <class S, class T>
void replace_state(S& to, T&& from) {
  if constexpr (std::is_assignable_v<S&, T&&>) {
    to = std::forward<T>(from);
  } else {
    std::destroy_at(&to);
    std::construct_at(&to, std::forward<T>(from));
  }
}

template <class S>
class PlainStates {
 public:
  std::size_t size() const { return states_.size(); }
  void push(const S& state) { states_.push_back(state); }
  void push(S&& state) { states_.push_back(std::move(state)); }
  void load(std::size_t i, S& out) const { replace_state(out, states_[i]); }
  void append(PlainStates&& other) {
    for (S& s : other.states_) states_.push_back(std::move(s));
    other.release();
  }
  void release() { std::vector<S>().swap(states_); }
  std::size_t bytes() const { return states_.capacity() * sizeof(S); }
  // The kept state itself: no copy is needed.
  const S& view(std::size_t i, S&) const { return states_[i]; }

 private:
  std::vector<S> states_;
};

namespace detail {
template <class S>
struct StateStoreOf {
  using type = PlainStates<S>;
};
template <class S>
  requires requires { typename S::Store; }
struct StateStoreOf<S> {
  using type = typename S::Store;
};
}  // namespace detail

template <class S>
using StateStore = typename detail::StateStoreOf<S>::type;

// State `i` of `store`: the kept state, or a copy of it in `scratch` for stores that pack them.
template <class Store, class S>
const S& view_state(const Store& store, std::size_t i, S& scratch) {
  if constexpr (requires { store.view(i, scratch); }) {
    return store.view(i, scratch);
  } else {
    store.load(i, scratch);
    return scratch;
  }
}

}  // namespace qv
