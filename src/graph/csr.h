// Compressed sparse row adjacency over dense 32-bit internal ids.
//
// Csr (outgoing): node u's edges occupy slots offsets[u] .. offsets[u+1], in increasing internal
// edge id (edge table row order), which is the neighbour order of every walk and search.
// IncomingCsr: node v's incoming sources in increasing source id, and for one source in the order
// of that source's outgoing run; it carries no edge ids.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/big_vector.h"

namespace qv {

// Largest edge count a u32 offset can hold.
inline constexpr std::uint64_t kMaxCsrEdges = 4294967295ULL;

// One outgoing slot: the edge's internal id and its destination node.
struct OutEdge {
  std::uint32_t edge;
  std::uint32_t target;
};

struct Csr {
  U32Vector offsets;   // node_count + 1
  U32Vector edge_ids;  // edge_count
  U32Vector targets;   // edge_count

  std::size_t node_count() const { return offsets.size() - 1; }
  std::size_t edge_count() const { return edge_ids.size(); }
  std::uint32_t begin(std::uint32_t u) const { return offsets[u]; }
  std::uint32_t end(std::uint32_t u) const { return offsets[u + 1]; }
  std::span<const std::uint32_t> out_targets(std::uint32_t u) const {
    return {targets.data() + offsets[u], targets.data() + offsets[u + 1]};
  }

  // `for (auto [edge, target] : csr.out(u))`
  class OutRange {
   public:
    class iterator {
     public:
      iterator(const Csr* csr, std::uint32_t slot) : csr_(csr), slot_(slot) {}
      OutEdge operator*() const { return {csr_->edge_ids[slot_], csr_->targets[slot_]}; }
      iterator& operator++() {
        ++slot_;
        return *this;
      }
      bool operator!=(const iterator& other) const { return slot_ != other.slot_; }

     private:
      const Csr* csr_;
      std::uint32_t slot_;
    };
    OutRange(const Csr* csr, std::uint32_t u) : csr_(csr), u_(u) {}
    iterator begin() const { return {csr_, csr_->offsets[u_]}; }
    iterator end() const { return {csr_, csr_->offsets[u_ + 1]}; }

   private:
    const Csr* csr_;
    std::uint32_t u_;
  };
  OutRange out(std::uint32_t u) const { return {this, u}; }
};

struct IncomingCsr {
  U32Vector offsets;  // node_count + 1
  U32Vector sources;  // edge_count

  std::span<const std::uint32_t> in_sources(std::uint32_t v) const {
    return {sources.data() + offsets[v], sources.data() + offsets[v + 1]};
  }
};

// "too many edges for u32 CSR offsets (m > 4294967295)" when m does not fit.
Status check_csr_edge_count(std::uint64_t edge_count);

// Counting sort of (source, destination) pairs, given in internal edge id order, by source.
// `sources` and `targets` have one entry per edge; an id not below node_count fails the build.
// The u64 form reads node ids that already are rows (dense ids) straight from the input column.
// `release_input` is called once `sources` and `targets` are no longer read, before the last
// pass fills the adjacency's own arrays: a caller that owns them can free them there and keep
// the peak memory of the build lower.
template <class Index>
Result<Csr> build_csr(std::size_t node_count, std::span<const Index> sources,
                      std::span<const Index> targets, absl::FunctionRef<void()> release_input = [] {});
extern template Result<Csr> build_csr(std::size_t, std::span<const std::uint32_t>,
                                      std::span<const std::uint32_t>, absl::FunctionRef<void()>);
extern template Result<Csr> build_csr(std::size_t, std::span<const std::uint64_t>,
                                      std::span<const std::uint64_t>, absl::FunctionRef<void()>);
inline Result<Csr> build_csr(std::size_t node_count, const std::vector<std::uint32_t>& sources,
                             const std::vector<std::uint32_t>& targets) {
  return build_csr<std::uint32_t>(node_count, sources, targets);
}

// The same counting sort by destination over an existing outgoing adjacency.
IncomingCsr build_incoming_csr(std::size_t node_count, std::span<const std::uint32_t> offsets,
                               std::span<const std::uint32_t> targets);

// Differences of neighbouring offsets: the degree of each node.
std::vector<std::uint64_t> degrees_from_offsets(std::span<const std::uint32_t> offsets);

// Out-degree plus in-degree, node by node (a self-loop counts twice).
std::vector<std::uint64_t> compute_degrees(std::span<const std::uint32_t> out_offsets,
                                           std::span<const std::uint32_t> in_offsets);

}  // namespace qv
