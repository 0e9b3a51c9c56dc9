// Edge direction is ignored: each component is a breadth-first search from its lowest unvisited
// id that queues outgoing neighbours (slot order) and then incoming ones (IncomingCsr order).
// visited[u] != 0 once u is queued; the flat result list doubles as the queue.
#include "graph/components.h"

#include "graph/prefetch.h"

namespace qv {

ComponentRows weakly_connected_rows(const Csr& out, const IncomingCsr& in) {
  const std::size_t n = out.node_count();
  const std::uint32_t* out_offsets = out.offsets.data();
  const std::uint32_t* targets = out.targets.data();
  const std::uint32_t* in_offsets = in.offsets.data();
  const std::uint32_t* sources = in.sources.data();
  std::vector<std::uint8_t> visited(n, 0);
  ComponentRows result;
  // The flat list is also the queue of every component's breadth-first search.
  result.rows.reserve(n);
  auto& rows = result.rows;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (visited[root]) continue;
    result.starts.push_back(rows.size());
    visited[root] = 1;
    rows.push_back(root);
    for (std::size_t head = rows.size() - 1; head < rows.size(); ++head) {
      prefetch_queue_ahead(rows.data(), head, rows.size(), out_offsets, targets);
      prefetch_queue_ahead(rows.data(), head, rows.size(), in_offsets, sources);
      const std::uint32_t u = rows[head];
      for (std::uint32_t slot = out_offsets[u], end = out_offsets[u + 1]; slot < end; ++slot) {
        const std::uint32_t t = targets[slot];
        if (!visited[t]) {
          visited[t] = 1;
          rows.push_back(t);
        }
      }
      for (std::uint32_t slot = in_offsets[u], end = in_offsets[u + 1]; slot < end; ++slot) {
        const std::uint32_t s = sources[slot];
        if (!visited[s]) {
          visited[s] = 1;
          rows.push_back(s);
        }
      }
    }
  }
  result.starts.push_back(rows.size());
  return result;
}

}  // namespace qv
