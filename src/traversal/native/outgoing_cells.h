// Per-node outgoing lists of a graph store, built on first use.
//
// One cell per node holds, once filled, the node's (edge, target) pairs in adjacency slot order,
// allocated at exactly the node's out-degree. A search that touches a small part of a large graph
// pays only for the nodes it expands (and the pages of cells around them). Cells are filled by
// whichever thread asks first: concurrent first callers may both build the list, one of them wins
// and the other's copy is dropped, and every caller sees the winner's list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "graph/csr.h"
#include "traversal/native/once_cells.h"
#include "traversal/native/store_errors.h"

namespace qv {

// One outgoing edge of a node.
using OutgoingEdge = OutEdge;

class OutgoingCells {
 public:
  explicit OutgoingCells(std::size_t node_count) : cells_(node_count) {}

  std::size_t size() const { return cells_.size(); }

  // The node's list, filled from `csr` on first use. `csr` must be the same adjacency on every
  // call. "node row <node> is out of range" when `node` is not below the node count.
  Result<std::span<const OutgoingEdge>> get(const Csr& csr, std::uint32_t node) const;

 private:
  // A node without edges never fills its cell.
  OnceCells<std::unique_ptr<const OutgoingEdge[]>> cells_;
};

}  // namespace qv
