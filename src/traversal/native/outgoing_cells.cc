#include "traversal/native/outgoing_cells.h"

namespace qv {

OutgoingCells::OutgoingCells(std::size_t node_count)
    : count_(node_count), cells_(std::make_unique<std::atomic<const OutgoingEdge*>[]>(node_count)) {}

OutgoingCells::~OutgoingCells() {
  if (!cells_) return;  // moved from
  for (std::size_t i = 0; i < count_; ++i) delete[] cells_[i].load(std::memory_order_acquire);
}

Result<std::span<const OutgoingEdge>> OutgoingCells::get(const Csr& csr, std::uint32_t node) const {
  if (node >= count_) return row_out_of_range(RecordKind::Node, node);
  const std::uint32_t begin = csr.begin(node);
  const std::uint32_t degree = csr.end(node) - begin;
  if (degree == 0) return std::span<const OutgoingEdge>();
  std::atomic<const OutgoingEdge*>& cell = cells_[node];
  const OutgoingEdge* list = cell.load(std::memory_order_acquire);
  if (list == nullptr) {
    auto fresh = std::make_unique<OutgoingEdge[]>(degree);
    for (std::uint32_t k = 0; k < degree; ++k) {
      fresh[k] = OutgoingEdge{csr.edge_ids[begin + k], csr.targets[begin + k]};
    }
    if (cell.compare_exchange_strong(list, fresh.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      list = fresh.release();
    }
    // Otherwise `list` now holds the list another thread stored first; ours is dropped.
  }
  return std::span<const OutgoingEdge>(list, degree);
}

}  // namespace qv
