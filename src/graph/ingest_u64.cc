// Unsigned 64-bit ids: the dense form (ids are the rows, no map), or a flat index from node id to
// row plus the id lists.
//
// Large tables are checked on the worker pool, chunk by chunk of rows. The row-local checks split
// cleanly, but "duplicate" depends on every earlier row, and two chunks can each find a problem.
// So a parallel attempt only answers "all rows are fine": when any chunk finds a problem, the
// ingestion runs again on one thread, in row order, which reports exactly the first failing row
// with the same message as always. A failing ingestion costs one extra pass; a good one is as
// fast as the pool allows and its result does not depend on how the rows were split.
#include <arrow/array.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "graph/huge_pages.h"
#include "graph/ingest.h"
#include "graph/row_chunks.h"
#include "graph/u64_table.h"

namespace qv {

namespace {

// Node lookups and edge-id inserts are random accesses into tables larger than the caches;
// prefetching the slots of the row this far ahead overlaps those misses.
constexpr std::uint64_t kPrefetchDistance = 16;
// Rows between two looks at the "another chunk failed" flag.
constexpr std::uint64_t kStopCheckRows = 4096;

// A nullable column read as u64.
struct U64Col {
  std::shared_ptr<arrow::UInt64Array> array;
  const std::uint64_t* values;
  bool has_nulls;
  bool is_null(std::uint64_t i) const {
    return has_nulls && array->IsNull(static_cast<std::int64_t>(i));
  }
};

Result<U64Col> u64_col(const arrow::RecordBatch& batch, const std::string& name) {
  auto column = batch.GetColumnByName(name);
  if (!column) return Error("missing '" + name + "' column");
  if (column->type_id() != arrow::Type::UINT64) return Error("'" + name + "' must be UInt64");
  auto array = std::static_pointer_cast<arrow::UInt64Array>(column);
  return U64Col{array, array->raw_values(), array->null_count() != 0};
}

struct U64Tables {
  U64Col node_id, edge_id, src, dest;
  std::uint64_t n, m;
};

// Zeroed memory straight from the system: large blocks arrive as fresh zero pages, so nothing is
// written until the rows touch them (on whichever thread gets there first).
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;
template <class T>
ZeroedArray<T> zeroed_array(std::size_t count) {
  ZeroedArray<T> array(static_cast<T*>(std::calloc(std::max<std::size_t>(count, 1), sizeof(T))));
  advise_huge_pages(array.get(), count * sizeof(T));
  return array;
}

// The id list of a table, copied chunk by chunk (the first touch of its pages too).
template <class Vector>
void copy_ids(const U64Col& col, std::uint64_t rows, Vector& out) {
  out.resize(rows);  // not filled
  balanced_chunks(rows).run([&](std::size_t, std::uint64_t begin, std::uint64_t end) {
    std::copy(col.values + begin, col.values + end, out.data() + begin);
  });
}

// Dense ids: row i has id i and no id is null. Such a table needs no map.
bool ids_are_rows(const U64Col& col, std::uint64_t rows) {
  if (col.has_nulls || rows > kU32Rows) return false;
  std::atomic<bool> dense{true};
  balanced_chunks(rows).run([&](std::size_t, std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t b = begin; b < end && dense.load(std::memory_order_relaxed); b += kStopCheckRows) {
      std::uint64_t e = std::min(end, b + kStopCheckRows), differ = 0;
      for (std::uint64_t i = b; i < e; ++i) differ |= col.values[i] ^ i;
      if (differ != 0) dense.store(false, std::memory_order_relaxed);
    }
  });
  return dense.load();
}

// Where the edge ids lie. Ids that span a compact range (at most 64 times the row count, the
// common case of row numbers with an offset or a shuffle) are tracked with one bit per possible
// id: a few bytes per edge and no hashing. Anything else goes to hash sets.
struct IdRange {
  std::uint64_t lo = ~std::uint64_t{0};
  std::uint64_t hi = 0;
  bool compact(std::uint64_t rows) const { return lo <= hi && hi - lo < std::uint64_t{64} * rows; }
  std::uint64_t words() const { return (hi - lo) / 64 + 1; }
};

IdRange id_range(const U64Col& ids, std::uint64_t rows) {
  RowChunks parts = balanced_chunks(rows);
  std::vector<IdRange> ranges(parts.count());
  parts.run([&](std::size_t c, std::uint64_t begin, std::uint64_t end) {
    IdRange r;
    if (ids.has_nulls) {
      for (std::uint64_t k = begin; k < end; ++k) {
        if (ids.is_null(k)) continue;
        r.lo = std::min(r.lo, ids.values[k]);
        r.hi = std::max(r.hi, ids.values[k]);
      }
    } else {
      for (std::uint64_t k = begin; k < end; ++k) {
        r.lo = std::min(r.lo, ids.values[k]);
        r.hi = std::max(r.hi, ids.values[k]);
      }
    }
    ranges[c] = r;
  });
  IdRange all;
  for (const IdRange& r : ranges) {
    all.lo = std::min(all.lo, r.lo);
    all.hi = std::max(all.hi, r.hi);
  }
  return all;
}

// The edge ids seen so far, filled row by row, so the first repeated id in row order is the one
// found.
class SeenEdgeIds {
 public:
  SeenEdgeIds(const U64Col& ids, std::uint64_t rows) {
    IdRange range = id_range(ids, rows);
    if (range.compact(rows)) {
      base_ = range.lo;
      words_ = range.words();
      bits_ = zeroed_array<std::uint64_t>(words_);
    } else {
      set_.emplace(rows);
    }
  }
  void prefetch(std::uint64_t id) const {
    if (set_) {
      set_->prefetch(id);
    } else if (id - base_ < words_ * 64) {
      __builtin_prefetch(&bits_[(id - base_) >> 6], 1);
    }
  }
  // True when `id` was not seen before (and records it).
  bool insert(std::uint64_t id) {
    if (set_) return set_->insert(id);
    std::uint64_t off = id - base_;
    std::uint64_t mask = std::uint64_t{1} << (off & 63);
    std::uint64_t& word = bits_[off >> 6];
    bool fresh = (word & mask) == 0;
    word |= mask;
    return fresh;
  }

 private:
  std::uint64_t base_ = 0;
  std::uint64_t words_ = 0;
  ZeroedArray<std::uint64_t> bits_;
  std::optional<U64Set> set_;
};

// Whether no edge id repeats (nulls excluded), checked on the worker pool. Each task owns a
// share of the ids, a slice of the bitset or one hash set of a partition by hash, and reads the
// whole column, taking only its own ids: no two tasks ever touch the same memory, so the check
// needs no locked instructions (which would stall the other random reads in flight).
bool edge_ids_unique(const U64Col& ids, std::uint64_t rows, std::size_t shares) {
  const std::uint64_t* values = ids.values;
  const IdRange range = id_range(ids, rows);
  std::atomic<bool> unique{true};
  RowChunks owners(shares, shares, 1);  // share s: [owners.begin(s), owners.end(s)) of the keys
  if (range.compact(rows)) {
    const std::uint64_t base = range.lo;
    const std::uint64_t words = range.words();
    ZeroedArray<std::uint64_t> bits = zeroed_array<std::uint64_t>(words);
    RowChunks slices(words, shares, 1);
    owners.run([&](std::size_t s, std::uint64_t, std::uint64_t) {
      const std::uint64_t first = slices.begin(s), count = slices.end(s) - first;
      std::uint64_t* slice = bits.get() + first;
      // Ids of other shares go to a scratch word cleared every row: no branch per row.
      std::uint64_t scratch = 0, repeated = 0;
      for (std::uint64_t k = 0; k < rows; ++k) {
        if (k + kPrefetchDistance < rows) {
          std::uint64_t w = ((values[k + kPrefetchDistance] - base) >> 6) - first;
          __builtin_prefetch(w < count ? slice + w : &scratch, 1);
        }
        const std::uint64_t off = values[k] - base;
        const std::uint64_t w = (off >> 6) - first;
        std::uint64_t* word = w < count ? slice + w : &scratch;
        const std::uint64_t mask = std::uint64_t{1} << (off & 63);
        const std::uint64_t old = *word;
        repeated |= old & mask;
        *word = old | mask;
        scratch = 0;
        if (k % kStopCheckRows == 0 && (repeated != 0 || !unique.load(std::memory_order_relaxed))) break;
      }
      if (repeated != 0) unique.store(false, std::memory_order_relaxed);
    });
    return unique.load();
  }
  // Share of an id by a hash independent of the one the sets probe with.
  auto share_of = [shares](std::uint64_t id) {
    return static_cast<std::size_t>(
        (static_cast<unsigned __int128>((id ^ (id >> 29)) * 0xD6E8FEB86659FD93ULL) * shares) >> 64);
  };
  owners.run([&](std::size_t s, std::uint64_t, std::uint64_t) {
    std::uint64_t mine = 0;
    for (std::uint64_t k = 0; k < rows; ++k) mine += share_of(values[k]) == s;
    U64Set set(mine);
    for (std::uint64_t k = 0; k < rows; ++k) {
      if (share_of(values[k]) == s && !set.insert(values[k])) {
        unique.store(false, std::memory_order_relaxed);
        return;
      }
      if (k % kStopCheckRows == 0 && !unique.load(std::memory_order_relaxed)) return;
    }
  });
  return unique.load();
}

// The first problem each chunk found, in chunk order, and a flag telling the other chunks to stop.
class ChunkErrors {
 public:
  explicit ChunkErrors(std::size_t chunks) : errors_(chunks) {}
  void set(std::size_t chunk, Error error) {
    errors_[chunk] = std::move(error);
    stop_.store(true, std::memory_order_relaxed);
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  // The first chunk's error; with a single chunk that is the first failing row.
  std::optional<Error> first() {
    for (auto& e : errors_) {
      if (e) return std::move(e);
    }
    return std::nullopt;
  }

 private:
  std::vector<std::optional<Error>> errors_;
  std::atomic<bool> stop_{false};
};

class U64Ingest {
 public:
  U64Ingest(const U64Tables& t, std::size_t max_chunks, bool ordered)
      : t_(t), max_chunks_(max_chunks), ordered_(ordered) {}

  Result<Topology> run() {
    const bool nodes_dense = ids_are_rows(t_.node_id, t_.n);
    U64Identity ident;
    if (!nodes_dense) QV_TRY(index_nodes(ident));

    // Dense edge ids are unique by construction: the seen-id check is only needed otherwise. On
    // the pool it is a pass of its own; in row order it is part of each row's checks.
    const bool edges_dense = ids_are_rows(t_.edge_id, t_.m);
    std::optional<SeenEdgeIds> seen;
    if (!edges_dense) {
      if (max_chunks_ == 1) {
        seen.emplace(t_.edge_id, t_.m);
      } else if (!edge_ids_unique(t_.edge_id, t_.m, worker_thread_count())) {
        return Error("repeated edge id");  // the ordered pass names the row
      }
    }

    Topology topo;
    if (nodes_dense) {
      topo.direct = true;
      topo.direct_sources = {t_.src.values, t_.m};
      topo.direct_targets = {t_.dest.values, t_.m};
      QV_TRY(scan_edges<true>(ident, seen, topo));
    } else {
      topo.allocate_endpoints(t_.m);
      QV_TRY(scan_edges<false>(ident, seen, topo));
    }
    seen.reset();

    if (nodes_dense && edges_dense) {
      topo.identity = DenseIdentity{t_.n, t_.m};
      return topo;
    }
    if (nodes_dense) {
      // Only the edge ids differ from the rows: the nodes still get a map, from i to i.
      ident.node_index = U64Index(t_.n);
      ident.node_ids.resize(t_.n);
      std::iota(ident.node_ids.begin(), ident.node_ids.end(), std::uint64_t{0});
      chunks(t_.n).run([&](std::size_t, std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t j = b; j < e; ++j) ident.node_index.insert(j, static_cast<std::uint32_t>(j));
      });
    }
    copy_ids(t_.edge_id, t_.m, ident.edge_ids);
    topo.identity = std::move(ident);
    return topo;
  }

 private:
  RowChunks chunks(std::uint64_t rows) const {
    return max_chunks_ == 1 ? RowChunks(rows, 1) : RowChunks(rows, max_chunks_);
  }

  // Per node row: null, 32-bit fit, duplicate.
  Status index_nodes(U64Identity& ident) {
    const U64Col& id = t_.node_id;
    ident.node_index = U64Index(t_.n);
    copy_ids(id, t_.n, ident.node_ids);
    RowChunks parts = chunks(t_.n);
    ChunkErrors errors(parts.count());
    parts.run([&](std::size_t c, std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t j = begin; j < end; ++j) {
        if (j % kStopCheckRows == 0 && errors.stopped()) return;
        if (j + kPrefetchDistance < end) ident.node_index.prefetch(id.values[j + kPrefetchDistance]);
        if (id.is_null(j)) return errors.set(c, Error("nodes row " + std::to_string(j) + " has null id"));
        if (j >= kU32Rows) return errors.set(c, too_many_rows("node"));
        if (!ident.node_index.insert(id.values[j], static_cast<std::uint32_t>(j))) {
          return errors.set(c, Error("duplicate node id " + std::to_string(id.values[j])));
        }
      }
    });
    if (auto error = errors.first()) return std::move(*error);
    return ok_status();
  }

  // Per edge row: id null, src null, dest null, duplicate id, missing src, missing dest, 32-bit
  // fit. Writes the endpoint rows unless they are read straight from the input.
  template <bool kDenseNodes>
  Status scan_edges(const U64Identity& ident, std::optional<SeenEdgeIds>& seen, Topology& topo) {
    const U64Col &edge_id = t_.edge_id, &src = t_.src, &dest = t_.dest;
    const std::uint64_t n = t_.n;
    const bool no_nulls = !edge_id.has_nulls && !src.has_nulls && !dest.has_nulls;
    RowChunks parts = chunks(t_.m);
    ChunkErrors errors(parts.count());
    auto lookup = [&](std::uint64_t id) -> std::optional<std::uint32_t> {
      if constexpr (kDenseNodes) {
        if (id < n) return static_cast<std::uint32_t>(id);
        return std::nullopt;
      } else {
        return ident.node_index.find(id);
      }
    };
    parts.run([&](std::size_t c, std::uint64_t begin, std::uint64_t end) {
      if constexpr (kDenseNodes) {
        // Dense nodes, dense edge ids, no nulls: the only check left is the endpoint bound, which
        // the adjacency build makes as it reads the endpoints (on a failure the ordered pass
        // names the row).
        if (!seen && no_nulls && end <= kU32Rows && !ordered_) return;
      }
      for (std::uint64_t k = begin; k < end; ++k) {
        if (k % kStopCheckRows == 0 && errors.stopped()) return;
        if (k + kPrefetchDistance < end) {
          if (seen) seen->prefetch(edge_id.values[k + kPrefetchDistance]);
          if constexpr (!kDenseNodes) {
            ident.node_index.prefetch(src.values[k + kPrefetchDistance]);
            ident.node_index.prefetch(dest.values[k + kPrefetchDistance]);
          }
        }
        if (edge_id.is_null(k)) return errors.set(c, Error("edges row " + std::to_string(k) + " has null id"));
        if (src.is_null(k)) return errors.set(c, Error("edges row " + std::to_string(k) + " has null src"));
        if (dest.is_null(k)) return errors.set(c, Error("edges row " + std::to_string(k) + " has null dest"));
        if (seen && !seen->insert(edge_id.values[k])) {
          return errors.set(c, Error("duplicate edge id " + std::to_string(edge_id.values[k])));
        }
        auto s = lookup(src.values[k]);
        if (!s) {
          return errors.set(c, Error("edge row " + std::to_string(k) + " references missing src " +
                                     std::to_string(src.values[k])));
        }
        auto d = lookup(dest.values[k]);
        if (!d) {
          return errors.set(c, Error("edge row " + std::to_string(k) + " references missing dest " +
                                     std::to_string(dest.values[k])));
        }
        if (k >= kU32Rows) return errors.set(c, too_many_rows("edge"));
        if constexpr (!kDenseNodes) {
          topo.sources[k] = *s;
          topo.targets[k] = *d;
        }
      }
    });
    if (auto error = errors.first()) return std::move(*error);
    return ok_status();
  }

  const U64Tables& t_;
  std::size_t max_chunks_;
  bool ordered_;  // every check made here, none left to the adjacency build
};

}  // namespace

Result<Topology> preprocess_u64(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges,
                                bool ordered) {
  QV_ASSIGN_OR_RETURN(U64Col node_id, u64_col(nodes, "id"));
  QV_ASSIGN_OR_RETURN(U64Col edge_id, u64_col(edges, "id"));
  QV_ASSIGN_OR_RETURN(U64Col src, u64_col(edges, "src"));
  QV_ASSIGN_OR_RETURN(U64Col dest, u64_col(edges, "dest"));
  const U64Tables tables{node_id, edge_id, src, dest, static_cast<std::uint64_t>(nodes.num_rows()),
                         static_cast<std::uint64_t>(edges.num_rows())};
  // A null id is an error wherever it is; so is a table too long for u32 rows. Either way the
  // answer is the first failing row, which only the ordered pass reports.
  const bool may_split = !node_id.has_nulls && !edge_id.has_nulls && !src.has_nulls &&
                         !dest.has_nulls && tables.n <= kU32Rows && tables.m <= kU32Rows;
  const std::size_t threads = worker_thread_count();
  if (!ordered && may_split && threads > 1) {
    auto attempt = U64Ingest(tables, 4 * threads, false).run();
    if (attempt.ok()) return attempt;
  }
  return U64Ingest(tables, 1, ordered).run();
}

}  // namespace qv
