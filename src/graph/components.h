// Weakly connected components over the outgoing and incoming adjacency, in internal ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/csr.h"

namespace qv {

// Weakly connected components as one flat list: `rows` holds every node once, component after
// component, and component k is rows[starts[k] .. starts[k+1]]. Components come in order of their
// lowest internal id; inside one, nodes are in breadth-first order from that lowest id, taking
// outgoing neighbours before incoming ones. One flat list instead of a list per component keeps
// graphs with many small components from paying an allocation each. Large components are
// searched on the worker pool, with exactly the order above.
struct ComponentRows {
  U32Vector rows;
  std::vector<std::size_t> starts;  // one per component, then rows.size()
};
ComponentRows weakly_connected_rows(const Csr& out, const IncomingCsr& in);

}  // namespace qv
