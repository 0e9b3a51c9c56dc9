// How often each node occurs on the current depth-first path.
//
// Depth-first search keeps one path at a time, so it can count visits directly per node: a bit
// per node when a node may occur once (the default), a counter per node otherwise. `Sparse` is
// the empty form a cursor holds before it is sized to a graph and after it is closed, so that an
// idle cursor holds nothing graph-sized.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace qv {

class BitsVisits {
 public:
  explicit BitsVisits(std::size_t node_count) : words_((node_count + 63) / 64, 0) {}
  std::uint64_t count(std::uint32_t node) const { return (words_[node >> 6] >> (node & 63)) & 1; }
  void increment(std::uint32_t node) { words_[node >> 6] |= std::uint64_t{1} << (node & 63); }
  void decrement(std::uint32_t node) { words_[node >> 6] &= ~(std::uint64_t{1} << (node & 63)); }

 private:
  std::vector<std::uint64_t> words_;
};

class CountsVisits {
 public:
  explicit CountsVisits(std::size_t node_count) : counts_(node_count, 0) {}
  std::uint64_t count(std::uint32_t node) const { return counts_[node]; }
  void increment(std::uint32_t node) { ++counts_[node]; }
  void decrement(std::uint32_t node) { --counts_[node]; }

 private:
  std::vector<std::uint64_t> counts_;
};

class SparseVisits {
 public:
  std::uint64_t count(std::uint32_t node) const {
    auto it = counts_.find(node);
    return it == counts_.end() ? 0 : it->second;
  }
  void increment(std::uint32_t node) { ++counts_[node]; }
  void decrement(std::uint32_t node) {
    auto it = counts_.find(node);
    assert(it != counts_.end() && "active path node is counted");
    if (--it->second == 0) counts_.erase(it);
  }

 private:
  absl::flat_hash_map<std::uint32_t, std::uint64_t> counts_;
};

using Visits = std::variant<SparseVisits, BitsVisits, CountsVisits>;

// The form depth-first initialisation gives a cursor for its graph.
inline Visits sized_visits(std::size_t node_count, std::uint64_t max_visits_per_node) {
  if (max_visits_per_node == 1) return BitsVisits(node_count);
  return CountsVisits(node_count);
}

}  // namespace qv
