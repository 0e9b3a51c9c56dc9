// Per-node outgoing lists of a graph store, built on first use.
//
// One cell per node holds, once filled, the node's (edge, target) pairs in adjacency slot order.
// A search that touches a small part of a large graph pays only for the nodes it expands. Cells
// are filled by whichever thread asks first: concurrent first callers may both build the list,
// one of them wins and the other's copy is dropped, and every caller sees the winner's list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "graph/csr.h"
#include "traversal/native/store_errors.h"

namespace qv {

// One outgoing edge of a node.
using OutgoingEdge = OutEdge;

class OutgoingCells {
 public:
  explicit OutgoingCells(std::size_t node_count);
  OutgoingCells(OutgoingCells&&) noexcept = default;
  OutgoingCells& operator=(OutgoingCells&&) noexcept = delete;
  ~OutgoingCells();

  std::size_t size() const { return count_; }

  // The node's list, filled from `csr` on first use. `csr` must be the same adjacency on every
  // call. "node row <node> is out of range" when `node` is not below the node count.
  Result<std::span<const OutgoingEdge>> get(const Csr& csr, std::uint32_t node) const;

 private:
  std::size_t count_;
  // Null until filled; a node without edges never allocates.
  std::unique_ptr<std::atomic<const OutgoingEdge*>[]> cells_;
};

}  // namespace qv
