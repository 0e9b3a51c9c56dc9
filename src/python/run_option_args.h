// The search options as Python arguments, declared once: Traversal, search_kernel and
// search_kernel_batches take them in the same order, with the same defaults, between arguments of
// their own. `bind_with_run_options` builds such a function; it receives the options as one
// RunOptionArgs and reads them (read_run_options) when it chooses, so that each function keeps
// the order in which it reports wrong arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "traversal/algo.h"

namespace qv::py {

// The options' arguments of one call, borrowed from it.
struct RunOptionArgs {
  pybind11::handle start_nodes;
  pybind11::handle max_depth;
  pybind11::handle max_paths;
  pybind11::handle strategy;
  pybind11::handle parallel;
  pybind11::handle intermediate_states;
  pybind11::handle progress;
  pybind11::handle max_visits_per_node;
};
inline constexpr std::size_t kRunOptionArgCount = 8;

// The options' argument declarations, in the order of RunOptionArgs, with their defaults.
inline auto run_option_arg_decls() {
  namespace pyb = pybind11;
  return std::make_tuple(pyb::arg("start_nodes"), pyb::arg("max_depth") = pyb::none(),
                         pyb::arg("max_paths") = pyb::none(), pyb::arg("strategy") = "dfs",
                         pyb::arg("parallel") = true, pyb::arg("intermediate_states") = false,
                         pyb::arg("progress") = false, pyb::arg("max_visits_per_node") = 1);
}

// The options read in their documented order and checked (`check_options`): an unacceptable
// value is a ValueError here, before any search starts.
RunOptions read_run_options(const RunOptionArgs& args);

// Arguments of a call, in order, borrowed from it.
template <std::size_t N>
using PyArgs = std::array<pybind11::handle, N>;

namespace detail {

// Every parameter of type object: pybind11 takes any value for it and shows it as `object`.
template <std::size_t>
struct ObjectParam {
  using type = const pybind11::object&;
};

template <std::size_t From, std::size_t Count, std::size_t N>
PyArgs<Count> slice(const PyArgs<N>& args) {
  return [&args]<std::size_t... I>(std::index_sequence<I...>) {
    return PyArgs<Count>{args[From + I]...};
  }(std::make_index_sequence<Count>());
}

}  // namespace detail

// A function whose Python arguments are `before`, the search options, then `after` (tuples of
// pybind11::arg declarations), every one taken as a Python object. The callable to bind takes
// `Lead...` (such as `self`) first and calls
//   body(lead..., PyArgs<before>, const RunOptionArgs&, PyArgs<after>);
// `define(callable, decls...)` receives it with every argument's declaration, in order, and binds
// it (class_::def or def_init_once, with the docstring).
template <class... Lead, class... Before, class... After, class Body, class Define>
void bind_with_run_options(std::tuple<Before...> before, std::tuple<After...> after, Body body,
                           Define define) {
  constexpr std::size_t kBefore = sizeof...(Before);
  constexpr std::size_t kAfter = sizeof...(After);
  auto callable = [&body]<std::size_t... I>(std::index_sequence<I...>) {
    return [body](Lead... lead,
                  typename detail::ObjectParam<I>::type... objects) -> decltype(auto) {
      const PyArgs<sizeof...(I)> args{objects...};
      constexpr std::size_t o = kBefore;
      const RunOptionArgs options{args[o],     args[o + 1], args[o + 2], args[o + 3],
                                  args[o + 4], args[o + 5], args[o + 6], args[o + 7]};
      return body(std::forward<Lead>(lead)..., detail::slice<0, kBefore>(args), options,
                  detail::slice<kBefore + kRunOptionArgCount, kAfter>(args));
    };
  }(std::make_index_sequence<kBefore + kRunOptionArgCount + kAfter>());
  std::apply([&](const auto&... decls) { define(std::move(callable), decls...); },
             std::tuple_cat(std::move(before), run_option_arg_decls(), std::move(after)));
}

}  // namespace qv::py
