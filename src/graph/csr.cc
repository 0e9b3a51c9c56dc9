#include "graph/csr.h"

#include <string>

namespace qv {

Status check_csr_edge_count(std::uint64_t edge_count) {
  if (edge_count > kMaxCsrEdges) {
    return Error("too many edges for u32 CSR offsets (" + std::to_string(edge_count) + " > " +
                 std::to_string(kMaxCsrEdges) + ")");
  }
  return ok_status();
}

template <class Index>
Result<Csr> build_csr(std::size_t node_count, std::span<const Index> sources,
                      std::span<const Index> targets) {
  const std::uint64_t m = sources.size();
  QV_TRY(check_csr_edge_count(m));

  Csr csr;
  csr.offsets.assign(node_count + 1, 0);
  for (Index s : sources) ++csr.offsets[s + 1];
  for (std::size_t u = 0; u < node_count; ++u) csr.offsets[u + 1] += csr.offsets[u];

  // Filling slots in edge-row order keeps each node's run ordered by edge id.
  std::vector<std::uint32_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
  csr.edge_ids.resize(m);
  csr.targets.resize(m);
  // The slots written are scattered over two arrays larger than the caches: prefetching the
  // slot of the edge a few rows ahead overlaps those misses.
  constexpr std::uint64_t kAhead = 16;
  for (std::uint64_t k = 0; k < m; ++k) {
    if (k + kAhead < m) {
      std::uint32_t ahead = cursor[sources[k + kAhead]];
      __builtin_prefetch(&csr.edge_ids[ahead], 1);
      __builtin_prefetch(&csr.targets[ahead], 1);
    }
    std::uint32_t slot = cursor[sources[k]]++;
    csr.edge_ids[slot] = static_cast<std::uint32_t>(k);
    csr.targets[slot] = static_cast<std::uint32_t>(targets[k]);
  }
  return csr;
}

template Result<Csr> build_csr(std::size_t, std::span<const std::uint32_t>,
                               std::span<const std::uint32_t>);
template Result<Csr> build_csr(std::size_t, std::span<const std::uint64_t>,
                               std::span<const std::uint64_t>);

IncomingCsr build_incoming_csr(std::size_t node_count, std::span<const std::uint32_t> offsets,
                               std::span<const std::uint32_t> targets) {
  IncomingCsr in;
  in.offsets.assign(node_count + 1, 0);
  for (std::uint32_t t : targets) ++in.offsets[t + 1];
  for (std::size_t v = 0; v < node_count; ++v) in.offsets[v + 1] += in.offsets[v];

  std::vector<std::uint32_t> cursor(in.offsets.begin(), in.offsets.end() - 1);
  in.sources.resize(targets.size());
  for (std::size_t u = 0; u < node_count; ++u) {
    for (std::uint32_t j = offsets[u]; j < offsets[u + 1]; ++j) {
      in.sources[cursor[targets[j]]++] = static_cast<std::uint32_t>(u);
    }
  }
  return in;
}

std::vector<std::uint64_t> degrees_from_offsets(std::span<const std::uint32_t> offsets) {
  std::vector<std::uint64_t> out(offsets.empty() ? 0 : offsets.size() - 1);
  for (std::size_t u = 0; u < out.size(); ++u) out[u] = offsets[u + 1] - offsets[u];
  return out;
}

std::vector<std::uint64_t> compute_degrees(std::span<const std::uint32_t> out_offsets,
                                           std::span<const std::uint32_t> in_offsets) {
  std::vector<std::uint64_t> out(out_offsets.empty() ? 0 : out_offsets.size() - 1);
  for (std::size_t u = 0; u < out.size(); ++u) {
    out[u] = std::uint64_t{out_offsets[u + 1] - out_offsets[u]} + (in_offsets[u + 1] - in_offsets[u]);
  }
  return out;
}

}  // namespace qv
