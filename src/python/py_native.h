// Graph.search_kernel and Graph.search_kernel_batches.
#pragma once

#include <pybind11/pybind11.h>

namespace qv::py {

// Adds the native search methods to the Graph class (after SearchResult and SearchStream exist).
void register_native_search(pybind11::module_& m);

}  // namespace qv::py
