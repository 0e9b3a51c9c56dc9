// Reading the arguments of Python calls: every method reads its arguments through these, so a
// wrong argument gives the same TypeError text ("argument '<name>': expected ..., got <type>")
// wherever it is passed (the search options: run_option_args.h).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph_id.h"
#include "traversal/algo.h"

namespace qv::py {

// The Python type name of `obj`, as messages show it.
std::string type_name(const pybind11::handle& obj);

// TypeError "argument '<name>': <why>".
[[noreturn]] void argument_error(const char* name, const std::string& why);

// A str argument.
std::string read_str(const pybind11::handle& obj, const char* name);
// "dfs" or "bfs", exactly; ValueError otherwise.
Strategy parse_strategy(const std::string& text);
std::vector<OwnedGraphId> read_start_nodes(const pybind11::handle& obj);
std::optional<std::uint64_t> read_optional_count(const pybind11::handle& obj, const char* name);
// None, or an int (not a bool) of at least 0, for a limit: one beyond 2^64 - 1 can never be
// reached, so it reads as the largest u64. Another type is a TypeError "argument '<name>':
// expected None or a non-negative int, got <type>". A negative int is, with `negative` null, the
// same TypeError showing the value; otherwise a ValueError "<negative><value>".
std::optional<std::uint64_t> read_optional_limit(const pybind11::handle& obj, const char* name,
                                                 const char* negative = nullptr);
std::uint64_t read_count(const pybind11::handle& obj, const char* name);
bool read_flag(const pybind11::handle& obj, const char* name);

}  // namespace qv::py
