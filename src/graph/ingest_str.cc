// String ids: the map from node id to row reads the ids in place in the Arrow column (which the
// repository keeps alive), and edge ids are only checked for repeats, never copied.
//
// Like u64 ids, large tables are checked on the worker pool, and a parallel attempt only answers
// "all rows are fine": on any problem the ingestion runs again on one thread, in row order, which
// reports exactly the first failing row with the same message as always. Node ids and endpoints
// are hashed once, edge ids twice (counted by part, then scattered). Repeated edge ids are found by their 64-bit hashes: partitioned by the top bits, each part is
// checked in a small table that stays in cache. Two edge ids with one hash (a repeat, or a rare
// collision) send the ingestion to the ordered pass, which compares the ids themselves. Whatever
// the thread timing, internal ids are the rows, so the result does not depend on it.
//
// UTF-8: the node ids are checked in full before (they become Python strs), the edge columns only
// for their layout. The split attempt checks each edge id as it hashes it, and an endpoint that
// resolves has the bytes of a checked node id; when it cannot prove every row fine, the edge
// columns are checked in full before the ordered pass, so a fault of theirs is reported first,
// with the same message as always.
#include <absl/container/flat_hash_set.h>
#include <arrow/array.h>
#include <arrow/util/utf8.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/schema_check.h"
#include "base/debug_str.h"
#include "base/worker_pool.h"
#include "graph/ingest.h"
#include "graph/row_chunks.h"
#include "graph/str_index.h"

namespace qv {

namespace {

// Table lookups are random reads into memory larger than the caches; hashing the row this far
// ahead and prefetching its slot overlaps those misses.
constexpr std::uint64_t kPrefetchDistance = 16;
// Rows between two looks at the "another chunk failed" flag.
constexpr std::uint64_t kStopCheckRows = 4096;
// Edge id hashes are split into parts by their top bits, about 2^kPartShift hashes a part (at
// most 2^kPartBits parts): a part's table (16 bytes a hash) stays in the core's cache, and the
// scatter into parts writes to few enough places at once.
constexpr int kPartShift = 13;
constexpr int kPartBits = 12;

bool is_string_type(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
         id == arrow::Type::STRING_VIEW;
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Byte equality of two ids, inline: most ids are short, and a call to memcmp for a dozen bytes
// costs more than the comparison. Two overlapping loads cover 4 to 16 bytes.
bool same_id(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(p, q, n) == 0;
    return ((load64(p) ^ load64(q)) | (load64(p + n - 8) ^ load64(q + n - 8))) == 0;
  }
  if (n >= 4) return ((load32(p) ^ load32(q)) | (load32(p + n - 4) ^ load32(q + n - 4))) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// Whether `id` is valid UTF-8, as Arrow's full check of a string column judges each value; ASCII,
// the common case, is told by a pass over its words.
bool valid_utf8(std::string_view id) {
  const char* p = id.data();
  const std::size_t n = id.size();
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) high |= load64(p + i);
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  if ((high & 0x8080'8080'8080'8080ULL) == 0) return true;
  return arrow::util::ValidateUTF8(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::int64_t>(n));
}

Result<StrIds> str_col(const arrow::RecordBatch& batch, const std::string& name) {
  auto column = batch.GetColumnByName(name);
  if (!column) return Error("missing '" + name + "' column");
  if (!is_string_type(column->type_id())) {
    return Error("'" + name + "' must be a string column (actual type: " +
                 display_type(*column->type()) + ")");
  }
  return StrIds(std::move(column));
}

struct StrTables {
  StrIds node_id, edge_id, src, dest;
  std::uint64_t n, m;
};

// Calls f(row, hash) for rows [begin, end) of `ids` in order, each id hashed once, and
// warm(hash) kPrefetchDistance rows before f sees that row. Stops when f answers false.
template <class Warm, class F>
bool hashed_rows(const StrIds& ids, std::uint64_t begin, std::uint64_t end, Warm&& warm, F&& f) {
  std::uint64_t ring[kPrefetchDistance];
  for (std::uint64_t k = begin; k < std::min(end, begin + kPrefetchDistance); ++k) {
    ring[k % kPrefetchDistance] = str_hash(ids[k]);
    warm(ring[k % kPrefetchDistance]);
  }
  for (std::uint64_t k = begin; k < end; ++k) {
    const std::uint64_t hash = ring[k % kPrefetchDistance];
    if (k + kPrefetchDistance < end) {
      ring[k % kPrefetchDistance] = str_hash(ids[k + kPrefetchDistance]);
      warm(ring[k % kPrefetchDistance]);
    }
    if (!f(k, hash)) return false;
  }
  return true;
}

// Whether every node id is new; fills `index`.
bool index_nodes_split(const StrTables& t, StrIndex& index) {
  std::atomic<bool> ok{true};
  balanced_chunks(t.n).run([&](std::size_t, std::uint64_t begin, std::uint64_t end) {
    const bool fine = hashed_rows(
        t.node_id, begin, end, [&](std::uint64_t h) { index.prefetch(h); },
        [&](std::uint64_t j, std::uint64_t hash) {
          if (j % kStopCheckRows == 0 && !ok.load(std::memory_order_relaxed)) return false;
          return index.insert(static_cast<std::uint32_t>(j), hash);
        });
    if (!fine) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

// Whether every edge id is valid UTF-8 and no two share a 64-bit hash (so that none repeats).
// Each chunk of rows hashes its ids and counts them by part; then hashes them again, scattering
// each into one array ordered by part (in `parted`, m entries), and each part is checked on its
// own. Hashing a short id twice costs less than writing and reading back a buffer of them.
bool edge_hashes_distinct(const StrIds& ids, std::uint64_t m, std::uint64_t* parted) {
  if (m == 0) return true;
  const int part_bits = std::clamp(static_cast<int>(std::bit_width(m >> kPartShift)), 1, kPartBits);
  const std::size_t parts = std::size_t{1} << part_bits;
  const int shift = 64 - part_bits;
  const RowChunks chunks = balanced_chunks(m);
  // counts[c * parts + p]: hashes of part p among chunk c's rows, then where they go.
  std::vector<std::uint64_t> counts(chunks.count() * parts, 0);
  std::atomic<bool> valid{true};
  chunks.run([&](std::size_t c, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t* count = counts.data() + c * parts;
    bool fine = true;
    for (std::uint64_t k = begin; k < end; ++k) {
      const std::string_view id = ids[k];
      fine &= valid_utf8(id);
      ++count[str_hash(id) >> shift];
    }
    if (!fine) valid.store(false, std::memory_order_relaxed);
  });
  if (!valid.load()) return false;
  std::vector<std::uint64_t> part_begin(parts + 1, 0);
  std::uint64_t at = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    part_begin[p] = at;
    for (std::size_t c = 0; c < chunks.count(); ++c) {
      const std::uint64_t count = counts[c * parts + p];
      counts[c * parts + p] = at;
      at += count;
    }
  }
  part_begin[parts] = at;
  chunks.run([&](std::size_t c, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t* cursor = counts.data() + c * parts;
    for (std::uint64_t k = begin; k < end; ++k) {
      const std::uint64_t h = str_hash(ids[k]);
      parted[cursor[h >> shift]++] = h;
    }
  });
  std::atomic<bool> distinct{true};
  RowChunks(parts, 4 * worker_thread_count(), 1).run([&](std::size_t, std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> table;
    for (std::uint64_t p = first; p < last && distinct.load(std::memory_order_relaxed); ++p) {
      const std::uint64_t b = part_begin[p], e = part_begin[p + 1];
      // Open addressing on the low bits (the top bits are the part's), at most half full; the
      // value 0 marks an empty slot, and a hash of 0 is taken for a possible repeat.
      const std::size_t size = std::bit_ceil(std::max<std::uint64_t>(2 * (e - b), 8));
      table.assign(size, 0);
      const std::size_t mask = size - 1;
      for (std::uint64_t k = b; k < e; ++k) {
        const std::uint64_t h = parted[k];
        if (h == 0) return distinct.store(false, std::memory_order_relaxed);
        std::size_t i = h & mask;
        while (table[i] != 0 && table[i] != h) i = (i + 1) & mask;
        if (table[i] == h) return distinct.store(false, std::memory_order_relaxed);
        table[i] = h;
      }
    }
  });
  return distinct.load();
}

// Writes the node row of each id of rows [begin, end) of `ids` to out[row]; false when an id is
// not a node. A lookup reads three places at random (the index slot, then the candidate node's
// offsets, then its bytes), each depending on the one before: they are loaded in stages, the
// slot kSlotAhead rows ahead, the offsets kEntryAhead rows ahead and the bytes kBytesAhead rows
// ahead, so that the misses of many rows overlap instead of following one another.
bool resolve_rows(const StrIds& ids, std::uint64_t begin, std::uint64_t end, const StrIndex& index,
                  std::uint32_t* out, const std::atomic<bool>& ok) {
  constexpr std::uint64_t kSlotAhead = 24, kEntryAhead = 16, kBytesAhead = 8, kRing = 32;
  struct Ahead {
    std::uint64_t hash;
    std::optional<std::uint32_t> candidate;
  };
  Ahead ring[kRing];
  const StrIds& nodes = index.ids();
  for (std::uint64_t k = begin; k < end + kSlotAhead; ++k) {
    if (k < end) {
      Ahead& a = ring[k % kRing];
      a.hash = str_hash(ids[k]);
      index.prefetch(a.hash);
    }
    if (k >= begin + kSlotAhead - kEntryAhead && k - (kSlotAhead - kEntryAhead) < end) {
      Ahead& a = ring[(k - (kSlotAhead - kEntryAhead)) % kRing];
      a.candidate = index.candidate(a.hash);
      if (a.candidate) nodes.prefetch_entry(*a.candidate);
    }
    if (k >= begin + kSlotAhead - kBytesAhead && k - (kSlotAhead - kBytesAhead) < end) {
      const Ahead& a = ring[(k - (kSlotAhead - kBytesAhead)) % kRing];
      if (a.candidate) nodes.prefetch_bytes(*a.candidate);
    }
    if (k >= begin + kSlotAhead) {
      const std::uint64_t row = k - kSlotAhead;
      if (row % kStopCheckRows == 0 && !ok.load(std::memory_order_relaxed)) return false;
      const Ahead& a = ring[row % kRing];
      const std::string_view id = ids[row];
      // Most often the candidate is the node; otherwise the probe goes on from the start.
      if (a.candidate && same_id(nodes[*a.candidate], id)) {
        out[row] = *a.candidate;
        continue;
      }
      const auto found = index.find(id, a.hash);
      if (!found) return false;
      out[row] = *found;
    }
  }
  return true;
}

// Endpoint rows of every edge; false when an endpoint is not a node.
bool map_endpoints_split(const StrTables& t, const StrIndex& index, Topology& topo) {
  std::atomic<bool> ok{true};
  balanced_chunks(t.m).run([&](std::size_t, std::uint64_t begin, std::uint64_t end) {
    if (!resolve_rows(t.src, begin, end, index, topo.sources, ok) ||
        !resolve_rows(t.dest, begin, end, index, topo.targets, ok)) {
      ok.store(false, std::memory_order_relaxed);
    }
  });
  return ok.load();
}

// The parallel attempt: a topology when every row is fine, nothing otherwise.
std::optional<Topology> ingest_split(const StrTables& t) {
  StrIdentity ident;
  ident.node_index = StrIndex(t.node_id, t.n);
  if (!index_nodes_split(t, ident.node_index)) return std::nullopt;
  // The edge id hashes, ordered by part, take the pages the endpoints take next (8 bytes a row).
  Topology topo;
  topo.allocate_endpoints(t.m);
  if (!edge_hashes_distinct(t.edge_id, t.m, reinterpret_cast<std::uint64_t*>(topo.endpoints.get()))) {
    return std::nullopt;
  }
  if (!map_endpoints_split(t, ident.node_index, topo)) return std::nullopt;
  ident.node_ids = t.node_id;
  ident.edge_ids = t.edge_id;
  ident.owners = {t.node_id.array(), t.edge_id.array()};
  topo.identity = std::move(ident);
  return topo;
}

// One thread, row by row, every check in order: the first failing row is the one reported.
Result<Topology> ingest_ordered(const StrTables& t) {
  const std::uint64_t n = t.n, m = t.m;
  StrIdentity ident;
  ident.node_index = StrIndex(t.node_id, std::min(n, kU32Rows));
  for (std::uint64_t j = 0; j < n; ++j) {
    if (t.node_id.is_null(j)) return Error("nodes row " + std::to_string(j) + " has null id");
    if (j >= kU32Rows) return too_many_rows("node");
    const std::string_view id = t.node_id[j];
    if (!ident.node_index.insert(static_cast<std::uint32_t>(j), str_hash(id))) {
      return Error("duplicate node id " + debug_str(id));
    }
  }

  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(m);
  Topology topo;
  topo.allocate_endpoints(m);
  for (std::uint64_t k = 0; k < m; ++k) {
    if (t.edge_id.is_null(k)) return Error("edges row " + std::to_string(k) + " has null id");
    if (t.src.is_null(k)) return Error("edges row " + std::to_string(k) + " has null src");
    if (t.dest.is_null(k)) return Error("edges row " + std::to_string(k) + " has null dest");
    const std::string_view id = t.edge_id[k];
    if (!seen.insert(id).second) return Error("duplicate edge id " + debug_str(id));
    const auto s = ident.node_index.find(t.src[k]);
    if (!s) {
      return Error("edge row " + std::to_string(k) + " references missing src " + debug_str(t.src[k]));
    }
    const auto d = ident.node_index.find(t.dest[k]);
    if (!d) {
      return Error("edge row " + std::to_string(k) + " references missing dest " + debug_str(t.dest[k]));
    }
    if (k >= kU32Rows) return too_many_rows("edge");
    topo.sources[k] = *s;
    topo.targets[k] = *d;
  }
  ident.node_ids = t.node_id;
  ident.edge_ids = t.edge_id;
  ident.owners = {t.node_id.array(), t.edge_id.array()};
  topo.identity = std::move(ident);
  return topo;
}

}  // namespace

Result<Topology> preprocess_str(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges) {
  QV_ASSIGN_OR_RETURN(StrIds node_id, str_col(nodes, "id"));
  QV_ASSIGN_OR_RETURN(StrIds edge_id, str_col(edges, "id"));
  QV_ASSIGN_OR_RETURN(StrIds src, str_col(edges, "src"));
  QV_ASSIGN_OR_RETURN(StrIds dest, str_col(edges, "dest"));
  const StrTables tables{node_id, edge_id, src, dest, static_cast<std::uint64_t>(nodes.num_rows()),
                         static_cast<std::uint64_t>(edges.num_rows())};
  // A null id is an error wherever it is; so is a table too long for u32 rows. Either way the
  // answer is the first failing row, which only the ordered pass reports. Small tables are not
  // worth the passes of the split form.
  const bool may_split = !node_id.has_nulls() && !edge_id.has_nulls() && !src.has_nulls() &&
                         !dest.has_nulls() && tables.n <= kU32Rows && tables.m <= kU32Rows &&
                         tables.n + tables.m >= 2 * kMinChunkRows;
  if (may_split) {
    arrow::util::InitializeUTF8();
    if (auto attempt = ingest_split(tables)) return std::move(*attempt);
  }
  // The split attempt proves the edge columns valid UTF-8 when it succeeds (an endpoint that
  // names a node has the bytes of a checked node id); here they are checked as at the start,
  // where a fault of theirs comes before any row's.
  QV_TRY(validate_edge_strings(edges));
  return ingest_ordered(tables);
}

}  // namespace qv
