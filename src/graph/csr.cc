#include "graph/csr.h"

#include <algorithm>
#include <atomic>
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

// The slots written are scattered over an array larger than the caches: prefetching the slot of
// the edge this many rows ahead overlaps those misses.
constexpr std::uint64_t kScatterAhead = 16;

// Writes rows [begin, end) into their slots as (edge id, target) pairs, advancing `cursor` (one
// entry per node). Each slot written is a cache miss; writing an edge's id and target side by side
// takes one miss instead of two, and splitting the pairs afterwards is a sequential pass. Returns
// false when a target is not below `node_count` (the slots are then garbage).
template <class Index>
bool scatter_pairs(std::span<const Index> sources, std::span<const Index> targets,
                   std::uint64_t begin, std::uint64_t end, std::uint64_t node_count,
                   std::uint32_t* cursor, std::uint64_t* pairs) {
  bool in_range = true;
  for (std::uint64_t k = begin; k < end; ++k) {
    if (k + kScatterAhead < end) __builtin_prefetch(&pairs[cursor[sources[k + kScatterAhead]]], 1);
    std::uint32_t slot = cursor[sources[k]]++;
    in_range &= std::uint64_t{targets[k]} < node_count;
    pairs[slot] = k | (std::uint64_t{static_cast<std::uint32_t>(targets[k])} << 32);
  }
  return in_range;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

Error endpoint_out_of_range() { return Error("edge endpoint is not a node row"); }
Error out_of_memory(std::uint64_t edges) {
  return Error("out of memory building the adjacency of " + std::to_string(edges) + " edges");
}

}  // namespace

template <class Index>
Result<Csr> build_csr(std::size_t node_count, std::span<const Index> sources,
                      std::span<const Index> targets, absl::FunctionRef<void()> release_input) {
  const std::uint64_t m = sources.size();
  QV_TRY(check_csr_edge_count(m));

  // Several chunks of edge rows each count their sources and scatter their own rows. The rows of
  // one node from chunk c go right after those from chunk c-1, so every run still lists its
  // edges in row order and the result is the same as with one chunk. Each chunk holds a count
  // per node: chunks are limited so that these counts stay below the size of the edge arrays.
  const std::size_t by_memory = std::max<std::size_t>(1, 2 * m / std::max<std::size_t>(node_count, 1));
  const RowChunks parts(m, std::min(worker_thread_count(), by_memory));
  const std::size_t chunks = parts.count();
  // Endpoints are checked while they are read anyway: an input whose ids are already rows goes
  // through no other pass that could check them.
  std::atomic<bool> in_range{true};

  // counts[c * node_count + u]: edges of node u among chunk c's rows, then the first slot they
  // take. calloc hands large blocks over as fresh zero pages, touched by the counting threads.
  std::unique_ptr<std::uint32_t[], FreeDeleter> counts(
      static_cast<std::uint32_t*>(std::calloc(chunks * node_count + 1, sizeof(std::uint32_t))));
  if (!counts) return out_of_memory(m);
  advise_huge_pages(counts.get(), chunks * node_count * sizeof(std::uint32_t));
  parts.run([&](std::size_t c, std::uint64_t begin, std::uint64_t end) {
    std::uint32_t* count = counts.get() + c * node_count;
    bool ok = true;
    for (std::uint64_t k = begin; k < end; ++k) {
      const std::uint64_t s = sources[k];
      if (s < node_count) {
        ++count[s];
      } else {
        ok = false;
      }
    }
    if (!ok) in_range.store(false, std::memory_order_relaxed);
  });
  if (!in_range.load()) return endpoint_out_of_range();

  Csr csr;
  csr.offsets.resize(node_count + 1);
  csr.offsets[0] = 0;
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
  std::unique_ptr<std::uint64_t[], FreeDeleter> pairs(
      static_cast<std::uint64_t*>(std::malloc(std::max<std::uint64_t>(m, 1) * sizeof(std::uint64_t))));
  if (!pairs) return out_of_memory(m);
  advise_huge_pages(pairs.get(), m * sizeof(std::uint64_t));
  parts.run([&](std::size_t c, std::uint64_t begin, std::uint64_t end) {
    if (!scatter_pairs(sources, targets, begin, end, node_count, counts.get() + c * node_count,
                       pairs.get())) {
      in_range.store(false, std::memory_order_relaxed);
    }
  });
  counts.reset();
  release_input();
  balanced_chunks(m).run([&](std::size_t, std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t j = begin; j < end; ++j) {
      csr.edge_ids[j] = static_cast<std::uint32_t>(pairs[j]);
      csr.targets[j] = static_cast<std::uint32_t>(pairs[j] >> 32);
    }
  });
  if (!in_range.load()) return endpoint_out_of_range();
  return csr;
}

template Result<Csr> build_csr(std::size_t, std::span<const std::uint32_t>,
                               std::span<const std::uint32_t>, absl::FunctionRef<void()>);
template Result<Csr> build_csr(std::size_t, std::span<const std::uint64_t>,
                               std::span<const std::uint64_t>, absl::FunctionRef<void()>);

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
