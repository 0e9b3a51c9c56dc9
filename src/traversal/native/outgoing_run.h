// A node's outgoing slots as graph stores hand them out: a view into the graph's adjacency.
//
// Both stores keep the graph's topology in memory, so a node's run is read straight from the
// adjacency arrays: nothing is built or copied per node or per search, and a run stays valid as
// long as the graph it came from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "graph/csr.h"
#include "traversal/native/store_errors.h"

namespace qv {

// One outgoing edge of a node.
using OutgoingEdge = OutEdge;

// Slot k of the run is edge `edge(k)` to node `target(k)`, in adjacency (edge row) order.
class OutgoingRun {
 public:
  OutgoingRun() = default;
  OutgoingRun(const std::uint32_t* edges, const std::uint32_t* targets, std::uint32_t size,
              std::uint32_t first_slot = 0)
      : edges_(edges), targets_(targets), size_(size), first_slot_(first_slot) {}

  std::uint32_t size() const { return size_; }
  // The adjacency slot of slot 0: slot k of the run is adjacency slot first_slot() + k.
  std::uint32_t first_slot() const { return first_slot_; }
  bool empty() const { return size_ == 0; }
  std::uint32_t edge(std::uint32_t k) const { return edges_[k]; }
  std::uint32_t target(std::uint32_t k) const { return targets_[k]; }
  OutgoingEdge operator[](std::uint32_t k) const { return {edges_[k], targets_[k]}; }

  class iterator {
   public:
    iterator(const OutgoingRun* run, std::uint32_t k) : run_(run), k_(k) {}
    OutgoingEdge operator*() const { return (*run_)[k_]; }
    iterator& operator++() {
      ++k_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return k_ != other.k_; }

   private:
    const OutgoingRun* run_;
    std::uint32_t k_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }

 private:
  const std::uint32_t* edges_ = nullptr;
  const std::uint32_t* targets_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t first_slot_ = 0;
};

// The run of `node` in `csr`; "node row <node> is out of range" past the node count. Inlined:
// a search asks for it per node expanded, and the optimiser otherwise calls it out of line.
[[gnu::always_inline]] inline Result<OutgoingRun> outgoing_run(const Csr& csr,
                                                              std::uint32_t node) {
  if (node >= csr.node_count()) return row_out_of_range(RecordKind::Node, node);
  const std::uint32_t begin = csr.offsets[node];
  return OutgoingRun(csr.edge_ids.data() + begin, csr.targets.data() + begin,
                     csr.offsets[node + 1] - begin, begin);
}

}  // namespace qv
