// String ids: one hash map from each node id (a view into the Arrow column, which the
// repository keeps alive) to its row, and a set of the edge ids seen so far.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <arrow/array.h>

#include <string>

#include "arrow/schema_check.h"
#include "base/debug_str.h"
#include "graph/ingest.h"

namespace qv {

namespace {

// Node lookups are random reads into a table larger than the caches; prefetching the slots a few
// rows ahead overlaps those misses instead of paying them one after another.
constexpr std::int64_t kPrefetchDistance = 16;

bool is_string_type(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
         id == arrow::Type::STRING_VIEW;
}

// A nullable column read as one of the three string layouts.
class StrCol {
 public:
  static Result<StrCol> read(const arrow::RecordBatch& batch, const std::string& name) {
    auto column = batch.GetColumnByName(name);
    if (!column) return Error("missing '" + name + "' column");
    if (!is_string_type(column->type_id())) {
      return Error("'" + name + "' must be a string column (actual type: " +
                   display_type(*column->type()) + ")");
    }
    return StrCol(std::move(column));
  }
  bool is_null(std::int64_t i) const { return has_nulls_ && array_->IsNull(i); }
  std::string_view view(std::int64_t i) const {
    switch (array_->type_id()) {
      case arrow::Type::STRING: return static_cast<const arrow::StringArray&>(*array_).GetView(i);
      case arrow::Type::LARGE_STRING:
        return static_cast<const arrow::LargeStringArray&>(*array_).GetView(i);
      default: return static_cast<const arrow::StringViewArray&>(*array_).GetView(i);
    }
  }
  const std::shared_ptr<arrow::Array>& array() const { return array_; }

 private:
  explicit StrCol(std::shared_ptr<arrow::Array> array)
      : array_(std::move(array)), has_nulls_(array_->null_count() != 0) {}
  std::shared_ptr<arrow::Array> array_;
  bool has_nulls_;
};

}  // namespace

Result<Topology> preprocess_str(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges) {
  QV_ASSIGN_OR_RETURN(StrCol node_id, StrCol::read(nodes, "id"));
  QV_ASSIGN_OR_RETURN(StrCol edge_id, StrCol::read(edges, "id"));
  QV_ASSIGN_OR_RETURN(StrCol src, StrCol::read(edges, "src"));
  QV_ASSIGN_OR_RETURN(StrCol dest, StrCol::read(edges, "dest"));
  const std::int64_t n = nodes.num_rows();
  const std::int64_t m = edges.num_rows();

  StrIdentity ident;
  ident.node_index.reserve(n);
  ident.node_ids.reserve(n);
  for (std::int64_t j = 0; j < n; ++j) {
    if (node_id.is_null(j)) return Error("nodes row " + std::to_string(j) + " has null id");
    if (static_cast<std::uint64_t>(j) >= kU32Rows) return too_many_rows("node");
    std::string_view id = node_id.view(j);
    if (!ident.node_index.try_emplace(id, static_cast<std::uint32_t>(j)).second) {
      return Error("duplicate node id " + debug_str(id));
    }
    ident.node_ids.push_back(id);
  }

  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(m);
  ident.edge_ids.reserve(m);
  Topology topo;
  topo.sources = std::make_unique_for_overwrite<std::uint32_t[]>(m);
  topo.targets = std::make_unique_for_overwrite<std::uint32_t[]>(m);
  for (std::int64_t k = 0; k < m; ++k) {
    if (k + kPrefetchDistance < m && !src.is_null(k + kPrefetchDistance) &&
        !dest.is_null(k + kPrefetchDistance)) {
      ident.node_index.prefetch(src.view(k + kPrefetchDistance));
      ident.node_index.prefetch(dest.view(k + kPrefetchDistance));
    }
    if (edge_id.is_null(k)) return Error("edges row " + std::to_string(k) + " has null id");
    if (src.is_null(k)) return Error("edges row " + std::to_string(k) + " has null src");
    if (dest.is_null(k)) return Error("edges row " + std::to_string(k) + " has null dest");
    std::string_view id = edge_id.view(k);
    if (!seen.insert(id).second) return Error("duplicate edge id " + debug_str(id));
    auto s = ident.node_index.find(src.view(k));
    if (s == ident.node_index.end()) {
      return Error("edge row " + std::to_string(k) + " references missing src " +
                   debug_str(src.view(k)));
    }
    auto d = ident.node_index.find(dest.view(k));
    if (d == ident.node_index.end()) {
      return Error("edge row " + std::to_string(k) + " references missing dest " +
                   debug_str(dest.view(k)));
    }
    if (static_cast<std::uint64_t>(k) >= kU32Rows) return too_many_rows("edge");
    ident.edge_ids.push_back(id);
    topo.sources[k] = s->second;
    topo.targets[k] = d->second;
  }
  ident.owners = {node_id.array(), edge_id.array()};
  topo.identity = std::move(ident);
  return topo;
}

}  // namespace qv
