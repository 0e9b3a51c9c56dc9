#include "graph/csr.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "graph/huge_pages.h"
#include "graph/row_chunks.h"

namespace qv {

Status check_csr_edge_count(std::uint64_t edge_count) {
  if (edge_count > kMaxCsrEdges) {
    return Error("too many edges for u32 CSR offsets (" + std::to_string(edge_count) + " > " +
                 std::to_string(kMaxCsrEdges) + ")");
  }
  return ok_status();
}

namespace {

// The slots written are scattered over two arrays larger than the caches: prefetching the slot of
// the edge this many rows ahead overlaps those misses.
constexpr std::uint64_t kScatterAhead = 16;

// Writes rows [begin, end) into their slots, advancing `cursor` (one entry per node).
template <class Index>
void scatter(std::span<const Index> sources, std::span<const Index> targets, std::uint64_t begin,
             std::uint64_t end, std::uint32_t* cursor, Csr& csr) {
  std::uint32_t* edge_ids = csr.edge_ids.data();
  std::uint32_t* slots = csr.targets.data();
  for (std::uint64_t k = begin; k < end; ++k) {
    if (k + kScatterAhead < end) {
      std::uint32_t ahead = cursor[sources[k + kScatterAhead]];
      __builtin_prefetch(&edge_ids[ahead], 1);
      __builtin_prefetch(&slots[ahead], 1);
    }
    std::uint32_t slot = cursor[sources[k]]++;
    edge_ids[slot] = static_cast<std::uint32_t>(k);
    slots[slot] = static_cast<std::uint32_t>(targets[k]);
  }
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

template <class Index>
Result<Csr> build_csr(std::size_t node_count, std::span<const Index> sources,
                      std::span<const Index> targets) {
  const std::uint64_t m = sources.size();
  QV_TRY(check_csr_edge_count(m));

  // Several chunks of edge rows each count their sources and scatter their own rows. The rows of
  // one node from chunk c go right after those from chunk c-1, so every run still lists its
  // edges in row order and the result is the same as with one chunk. Each chunk holds a count
  // per node: chunks are limited so that these counts stay below the size of the edge arrays.
  const std::size_t by_memory = std::max<std::size_t>(1, 2 * m / std::max<std::size_t>(node_count, 1));
  const RowChunks parts(m, std::min(worker_thread_count(), by_memory));
  const std::size_t chunks = parts.count();

  Csr csr;
  csr.offsets.assign(node_count + 1, 0);
  if (chunks == 1) {
    for (Index s : sources) ++csr.offsets[s + 1];
    for (std::size_t u = 0; u < node_count; ++u) csr.offsets[u + 1] += csr.offsets[u];
    // Filling slots in edge-row order keeps each node's run ordered by edge id.
    std::vector<std::uint32_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
    csr.edge_ids.resize(m);  // not filled: every slot is written below
    csr.targets.resize(m);
    scatter(sources, targets, 0, m, cursor.data(), csr);
    return csr;
  }

  // counts[c * node_count + u]: edges of node u among chunk c's rows, then the first slot they
  // take. calloc hands large blocks over as fresh zero pages, touched by the counting threads.
  std::unique_ptr<std::uint32_t[], FreeDeleter> counts(
      static_cast<std::uint32_t*>(std::calloc(chunks * node_count + 1, sizeof(std::uint32_t))));
  advise_huge_pages(counts.get(), chunks * node_count * sizeof(std::uint32_t));
  parts.run([&](std::size_t c, std::uint64_t begin, std::uint64_t end) {
    std::uint32_t* count = counts.get() + c * node_count;
    for (std::uint64_t k = begin; k < end; ++k) ++count[sources[k]];
  });
  std::uint32_t next = 0;
  for (std::size_t u = 0; u < node_count; ++u) {
    for (std::size_t c = 0; c < chunks; ++c) {
      std::uint32_t count = counts[c * node_count + u];
      counts[c * node_count + u] = next;
      next += count;
    }
    csr.offsets[u + 1] = next;
  }
  csr.edge_ids.resize(m);  // not filled: every slot is written below
  csr.targets.resize(m);
  parts.run([&](std::size_t c, std::uint64_t begin, std::uint64_t end) {
    scatter(sources, targets, begin, end, counts.get() + c * node_count, csr);
  });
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
