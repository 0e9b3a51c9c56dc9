// The result paths of an expression search, packed flat: per batch of paths one array of ids,
// one end offset per path and one array of state values, rather than objects per path.
//
// A search may find hundreds of thousands of paths and a result keeps them until it goes. Kept
// as one object per path (inline id and value vectors sized for the usual short path, 24-byte
// ids), a path of five nodes took about four times the bytes of its ids and state values; packed,
// it takes little more than those bytes, and a batch costs four allocations whatever its size.
//
// Ids are kept as words: on a u64 graph the external id itself, on a string graph the row in the
// graph's id columns (4 bytes), read through the columns when a path is read. The columns are
// held by the batch (`CompactIds`), so that a result stays valid once its graph has gone or has
// had its payloads replaced, without holding the graph itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "dsl/value.h"
#include "graph/graph.h"
#include "graph/graph_id.h"
#include "graph/repo.h"
#include "graph/str_index.h"
#include "traversal/compact_path.h"
#include "traversal/config.h"
#include "traversal/search_result.h"

namespace qv {

// What turns the id words of a graph's result paths back into external ids.
class CompactIds {
 public:
  // Ids of a u64 graph: a word is the id.
  CompactIds() = default;
  // Ids of a string graph: a word is a row of these columns.
  CompactIds(StrIds nodes, StrIds edges)
      : kind_(IdKind::Str), nodes_(std::move(nodes)), edges_(std::move(edges)) {}
  static std::shared_ptr<const CompactIds> of(const Repo& repo);

  IdKind kind() const { return kind_; }
  GraphId node(std::uint64_t word) const {
    return kind_ == IdKind::U64 ? GraphId::u64(word) : GraphId::str(nodes_[word]);
  }
  GraphId edge(std::uint64_t word) const {
    return kind_ == IdKind::U64 ? GraphId::u64(word) : GraphId::str(edges_[word]);
  }

 private:
  IdKind kind_ = IdKind::U64;
  StrIds nodes_, edges_;
};

class CompactPathBatch {
 public:
  std::size_t size() const { return ends_.size(); }
  IdKind id_kind() const { return ids_->kind(); }
  // Values per state: the kernel's slot count.
  std::size_t width() const { return width_; }
  bool has_steps() const { return has_steps_; }

  std::size_t node_count(std::size_t path) const { return (id_count(path) + 1) / 2; }
  std::size_t edge_count(std::size_t path) const { return id_count(path) / 2; }
  GraphId node(std::size_t path, std::size_t k) const { return ids_->node(word(begin(path) + k)); }
  GraphId edge(std::size_t path, std::size_t k) const {
    return ids_->edge(word(begin(path) + node_count(path) + k));
  }
  // On a u64 graph (id_kind() U64), the path's node ids and edge ids as they are stored.
  std::span<const std::uint64_t> u64_nodes(std::size_t path) const {
    return {u64_.data() + begin(path), node_count(path)};
  }
  std::span<const std::uint64_t> u64_edges(std::size_t path) const {
    return {u64_.data() + begin(path) + node_count(path), edge_count(path)};
  }
  // The final state's values in slot order.
  std::span<const Value> state(std::size_t path) const {
    return {states_.data() + path * width_, width_};
  }
  // With has_steps(): the state at node k of the path (k = 0: the start node's).
  std::span<const Value> step(std::size_t path, std::size_t k) const {
    return {steps_.data() + (first_node(path) + k) * width_, width_};
  }

  // Heap bytes the batch holds (its capacity), for tests of its size.
  std::size_t bytes() const;

 private:
  friend class CompactBatchBuilder;

  // A path's ids are [begin, end) of the words: its nodes, then its edges. Every path has one
  // node more than edges, so an odd number of ids.
  std::size_t begin(std::size_t path) const { return path == 0 ? 0 : ends_[path - 1]; }
  std::size_t id_count(std::size_t path) const { return ends_[path] - begin(path); }
  // Nodes on the paths before this one: each has (ids + 1) / 2, and the ids add up to begin().
  std::size_t first_node(std::size_t path) const { return (begin(path) + path) / 2; }
  std::uint64_t word(std::size_t at) const {
    return ids_->kind() == IdKind::U64 ? u64_[at] : rows_[at];
  }

  std::vector<std::uint32_t> ends_;   // per path, the end of its ids
  std::vector<std::uint64_t> u64_;    // the ids, on a u64 graph
  std::vector<std::uint32_t> rows_;   // the id rows, on a string graph
  std::vector<Value> states_;         // width_ per path
  std::vector<Value> steps_;          // width_ per node of every path, with has_steps_
  std::shared_ptr<const CompactIds> ids_;
  std::size_t width_ = 0;
  bool has_steps_ = false;
};

using CompactBatchPtr = std::shared_ptr<const CompactPathBatch>;

// One path of a batch, read in place (valid while the batch is).
struct CompactPathRef {
  const CompactPathBatch* batch;
  std::size_t index;
};

// Paths [begin, end) of one batch, a range of CompactPathRef with the slicing of std::span.
class CompactSlice {
 public:
  class iterator {
   public:
    using value_type = CompactPathRef;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const CompactPathBatch* batch, std::size_t index) : batch_(batch), index_(index) {}
    CompactPathRef operator*() const { return {batch_, index_}; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }

   private:
    const CompactPathBatch* batch_ = nullptr;
    std::size_t index_ = 0;
  };

  explicit CompactSlice(const CompactPathBatch& batch) : CompactSlice(&batch, 0, batch.size()) {}
  CompactSlice(const CompactPathBatch* batch, std::size_t begin, std::size_t end)
      : batch_(batch), begin_(begin), end_(end) {}

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  CompactSlice first(std::size_t n) const { return {batch_, begin_, begin_ + n}; }
  CompactSlice subspan(std::size_t n) const { return {batch_, begin_ + n, end_}; }
  iterator begin() const { return {batch_, begin_}; }
  iterator end() const { return {batch_, end_}; }

 private:
  const CompactPathBatch* batch_;
  std::size_t begin_, end_;
};

// Packs the paths a search hands over, in order, into batches of at most `batch_paths` paths.
// The batches are built in buffers reused from batch to batch, then copied at their exact size.
class CompactBatchBuilder {
 public:
  CompactBatchBuilder(std::shared_ptr<const CompactIds> ids, bool steps, std::size_t batch_paths)
      : ids_(std::move(ids)), has_steps_(steps), batch_paths_(batch_paths) {}

  // Fails (an internal error) for a path whose state width differs from the first path's, or
  // whose ids do not make a path; the batches already made are kept.
  Status add(CompactPath&& path);
  // The batches, the last one included; the builder is left empty.
  std::vector<CompactBatchPtr> finish();
  std::size_t path_count() const { return paths_; }

 private:
  void seal();

  std::shared_ptr<const CompactIds> ids_;
  bool has_steps_;
  std::size_t batch_paths_;
  std::size_t width_ = 0;
  std::size_t paths_ = 0;
  std::vector<CompactBatchPtr> batches_;
  // The batch being filled.
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint64_t> words_;
  std::vector<Value> states_;
  std::vector<Value> steps_;
};

struct CompactSearchResult {
  // The paths in the order the search produced them.
  std::vector<CompactBatchPtr> batches;
  std::size_t path_count = 0;
  SearchStats stats;
  // Slot i of every state is the variable state_names[i]; shared by every path.
  std::shared_ptr<const std::vector<std::string>> state_names;
};

// An expression-kernel search with compact result paths: the same paths, order, states and
// statistics as graph_search.
Result<CompactSearchResult> graph_search_compact(const Graph& graph, TraversalConfigBuilder config);

}  // namespace qv
