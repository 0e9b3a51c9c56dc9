// External ids crossing the Python boundary.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/graph_id.h"

namespace qv::py {

// A Python int in 0 .. 2^64-1, else a str; anything else raises TypeError
// "graph IDs must be int or str".
OwnedGraphId extract_graph_id(const pybind11::handle& obj);

// A list of ids: Python ints on a u64 graph, strs on a string graph.
pybind11::list ids_to_py(std::span<const GraphId> ids);
pybind11::list u64s_to_py(std::span<const std::uint64_t> ids);
pybind11::object id_to_py(GraphId id);

}  // namespace qv::py
