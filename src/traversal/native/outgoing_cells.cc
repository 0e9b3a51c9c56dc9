/*
 * Returns a node's outgoing (edge, target) pairs, copying them out of the adjacency into a
 * once-filled cell on the first request so that later requests return the stored list.
 */
#include "traversal/native/outgoing_cells.h"

namespace qv {

Result<std::span<const OutgoingEdge>> OutgoingCells::get(const Csr& csr, std::uint32_t node) const {
  if (node >= cells_.size()) return row_out_of_range(RecordKind::Node, node);
  const std::uint32_t begin = csr.begin(node);
  const std::uint32_t degree = csr.end(node) - begin;
  // A node with no edges returns an empty span and leaves its cell empty, so the cell is never
  // filled.
  if (degree == 0) return std::span<const OutgoingEdge>();
  if (const auto* list = cells_.get(node)) return std::span<const OutgoingEdge>(list->get(), degree);
  auto fresh = std::make_unique<OutgoingEdge[]>(degree);
  for (std::uint32_t k = 0; k < degree; ++k) {
    fresh[k] = OutgoingEdge{csr.edge_ids[begin + k], csr.targets[begin + k]};
  }
  cells_.fill(node, std::unique_ptr<const OutgoingEdge[]>(std::move(fresh)));
  // Ours, or the list another thread stored first.
  return std::span<const OutgoingEdge>(cells_.get(node)->get(), degree);
}

}  // namespace qv
