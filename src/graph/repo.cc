#include "graph/repo.h"

#include <absl/container/flat_hash_set.h>
#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <limits>
#include <string>

#include "arrow/schema_check.h"

namespace qv {

namespace {

constexpr std::uint64_t kU32Rows = std::uint64_t{1} << 32;  // rows 0 .. 2^32-1 fit a u32 id
const char* const kConversionError = "out of range integral type conversion attempted";

bool is_string_type(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
         id == arrow::Type::STRING_VIEW;
}

// Ingestion output besides the identity: the (source, destination) pairs in edge row order.
// With dense node ids the endpoint columns already hold the rows: the pairs are then read straight
// from the input (`direct_*`) instead of being copied.
struct Topology {
  Identity identity;
  std::vector<std::uint32_t> sources;
  std::vector<std::uint32_t> targets;
  bool direct = false;
  std::span<const std::uint64_t> direct_sources;
  std::span<const std::uint64_t> direct_targets;
};

// A nullable column read as u64, or as one of the three string layouts.
struct U64Col {
  std::shared_ptr<arrow::UInt64Array> array;
  const std::uint64_t* values;
  bool has_nulls;
  bool is_null(std::int64_t i) const { return has_nulls && array->IsNull(i); }
};

Result<U64Col> u64_col(const arrow::RecordBatch& batch, const std::string& name) {
  auto column = batch.GetColumnByName(name);
  if (!column) return Error("missing '" + name + "' column");
  if (column->type_id() != arrow::Type::UINT64) return Error("'" + name + "' must be UInt64");
  auto array = std::static_pointer_cast<arrow::UInt64Array>(column);
  return U64Col{array, array->raw_values(), array->null_count() != 0};
}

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

Error too_many(const char* what) {
  return Error(kConversionError).context(std::string("too many ") + what + "s for u32 internal IDs");
}

// Dense ids: row i has id i and no id is null. Such a table needs no map.
bool ids_are_rows(const U64Col& col, std::int64_t rows) {
  if (col.has_nulls || static_cast<std::uint64_t>(rows) > kU32Rows) return false;
  for (std::int64_t i = 0; i < rows; ++i) {
    if (col.values[i] != static_cast<std::uint64_t>(i)) return false;
  }
  return true;
}

// The set of edge ids seen so far. Ids that span a compact range (at most 64 times the row
// count, the common case of row numbers with an offset or a shuffle) use one bit per possible id:
// a few bytes per edge and no hashing. Anything else uses a hash set. Either answers "was this id
// already seen?" row by row, so the first duplicate in row order is the one reported.
class SeenU64 {
 public:
  SeenU64(const U64Col& ids, std::int64_t rows) {
    if (rows == 0) return;
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    for (std::int64_t k = 0; k < rows; ++k) {
      if (ids.is_null(k)) continue;
      lo = std::min(lo, ids.values[k]);
      hi = std::max(hi, ids.values[k]);
    }
    if (lo <= hi && hi - lo < std::uint64_t{64} * static_cast<std::uint64_t>(rows)) {
      base_ = lo;
      bits_.assign((hi - lo) / 64 + 1, 0);
    } else {
      set_.reserve(static_cast<std::size_t>(rows));
    }
  }
  void prefetch(std::uint64_t id) const {
    if (bits_.empty()) {
      set_.prefetch(id);
    } else if (id - base_ < bits_.size() * 64) {
      __builtin_prefetch(&bits_[(id - base_) >> 6], 1);
    }
  }
  // True when `id` was not seen before (and records it).
  bool insert(std::uint64_t id) {
    if (bits_.empty()) return set_.insert(id).second;
    std::uint64_t off = id - base_;
    std::uint64_t mask = std::uint64_t{1} << (off & 63);
    std::uint64_t& word = bits_[off >> 6];
    bool fresh = (word & mask) == 0;
    word |= mask;
    return fresh;
  }

 private:
  std::uint64_t base_ = 0;
  std::vector<std::uint64_t> bits_;
  absl::flat_hash_set<std::uint64_t> set_;
};

// Node lookups are random reads into a table larger than the caches; prefetching the slots a few
// rows ahead overlaps those misses instead of paying them one after another.
constexpr std::int64_t kPrefetchDistance = 16;

Result<Topology> preprocess_u64(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges) {
  QV_ASSIGN_OR_RETURN(U64Col node_id, u64_col(nodes, "id"));
  QV_ASSIGN_OR_RETURN(U64Col edge_id, u64_col(edges, "id"));
  QV_ASSIGN_OR_RETURN(U64Col src, u64_col(edges, "src"));
  QV_ASSIGN_OR_RETURN(U64Col dest, u64_col(edges, "dest"));
  const std::int64_t n = nodes.num_rows();
  const std::int64_t m = edges.num_rows();

  U64Identity ident;
  const bool nodes_dense = ids_are_rows(node_id, n);
  if (!nodes_dense) {
    ident.node_index.reserve(n);
    ident.node_ids.reserve(n);
    for (std::int64_t j = 0; j < n; ++j) {
      if (node_id.is_null(j)) return Error("nodes row " + std::to_string(j) + " has null id");
      if (static_cast<std::uint64_t>(j) >= kU32Rows) return too_many("node");
      std::uint64_t id = node_id.values[j];
      if (!ident.node_index.try_emplace(id, static_cast<std::uint32_t>(j)).second) {
        return Error("duplicate node id " + std::to_string(id));
      }
      ident.node_ids.push_back(id);
    }
  }
  auto lookup = [&](std::uint64_t id) -> std::optional<std::uint32_t> {
    if (nodes_dense) {
      if (id < static_cast<std::uint64_t>(n)) return static_cast<std::uint32_t>(id);
      return std::nullopt;
    }
    auto it = ident.node_index.find(id);
    if (it == ident.node_index.end()) return std::nullopt;
    return it->second;
  };

  // Dense edge ids are unique by construction: the seen-id set is only needed otherwise.
  const bool edges_dense = ids_are_rows(edge_id, m);
  std::optional<SeenU64> seen;
  if (!edges_dense) seen.emplace(edge_id, m);

  Topology topo;
  if (nodes_dense) {
    topo.direct = true;
    topo.direct_sources = {src.values, static_cast<std::size_t>(m)};
    topo.direct_targets = {dest.values, static_cast<std::size_t>(m)};
  } else {
    topo.sources.resize(m);
    topo.targets.resize(m);
  }
  for (std::int64_t k = 0; k < m; ++k) {
    if (k + kPrefetchDistance < m) {
      if (seen) seen->prefetch(edge_id.values[k + kPrefetchDistance]);
      if (!nodes_dense) {
        ident.node_index.prefetch(src.values[k + kPrefetchDistance]);
        ident.node_index.prefetch(dest.values[k + kPrefetchDistance]);
      }
    }
    if (edge_id.is_null(k)) return Error("edges row " + std::to_string(k) + " has null id");
    if (src.is_null(k)) return Error("edges row " + std::to_string(k) + " has null src");
    if (dest.is_null(k)) return Error("edges row " + std::to_string(k) + " has null dest");
    if (seen && !seen->insert(edge_id.values[k])) {
      return Error("duplicate edge id " + std::to_string(edge_id.values[k]));
    }
    auto s = lookup(src.values[k]);
    if (!s) {
      return Error("edge row " + std::to_string(k) + " references missing src " +
                   std::to_string(src.values[k]));
    }
    auto d = lookup(dest.values[k]);
    if (!d) {
      return Error("edge row " + std::to_string(k) + " references missing dest " +
                   std::to_string(dest.values[k]));
    }
    if (static_cast<std::uint64_t>(k) >= kU32Rows) return too_many("edge");
    if (!nodes_dense) {
      topo.sources[k] = *s;
      topo.targets[k] = *d;
    }
  }

  if (nodes_dense && edges_dense) {
    topo.identity = DenseIdentity{static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(m)};
    return topo;
  }
  if (nodes_dense) {
    ident.node_index.reserve(n);
    ident.node_ids.resize(n);
    for (std::int64_t j = 0; j < n; ++j) {
      ident.node_ids[j] = static_cast<std::uint64_t>(j);
      ident.node_index.emplace(static_cast<std::uint64_t>(j), static_cast<std::uint32_t>(j));
    }
  }
  ident.edge_ids.assign(edge_id.values, edge_id.values + m);
  topo.identity = std::move(ident);
  return topo;
}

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
    if (static_cast<std::uint64_t>(j) >= kU32Rows) return too_many("node");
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
  topo.sources.resize(m);
  topo.targets.resize(m);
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
    if (static_cast<std::uint64_t>(k) >= kU32Rows) return too_many("edge");
    ident.edge_ids.push_back(id);
    topo.sources[k] = s->second;
    topo.targets[k] = d->second;
  }
  ident.owners = {node_id.array(), edge_id.array()};
  topo.identity = std::move(ident);
  return topo;
}

}  // namespace

Status validate_type_col(const arrow::RecordBatch& batch, std::string_view table) {
  auto field = batch.schema()->GetFieldByName(std::string("type"));
  if (!field || is_string_type(field->type()->id())) return ok_status();
  return Error("validation failed for " + std::string(table) + " table: 'type' must be a string when present");
}

Result<IdKind> id_mode(const arrow::RecordBatch& batch, std::string_view column) {
  QV_ASSIGN_OR_RETURN(auto type, validate_field_exists(batch, column));
  if (type->id() == arrow::Type::UINT64) return IdKind::U64;
  if (is_string_type(type->id())) return IdKind::Str;
  return Error("'" + std::string(column) + "' must be UInt64 or string (actual type: " +
               display_type(*type) + ")");
}

namespace {

Status require_mode(const arrow::RecordBatch& batch, std::string_view column, IdKind expected) {
  QV_ASSIGN_OR_RETURN(IdKind kind, id_mode(batch, column));
  if (kind != expected) {
    return Error("'" + std::string(column) + "' must use the same ID type as nodes.id");
  }
  return ok_status();
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> strip_topology_columns(
    const arrow::RecordBatch& batch, std::initializer_list<std::string_view> names) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  const auto& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto& field = schema.field(i);
    bool drop = false;
    for (auto name : names) drop = drop || field->name() == name;
    if (drop) continue;
    fields.push_back(field);
    columns.push_back(batch.column(i));
  }
  // Schema-level metadata is dropped; field metadata stays with each field.
  auto result = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch.num_rows(),
                                         std::move(columns));
  if (!result) return Error("failed to build payload table");
  auto status = result->Validate();
  if (!status.ok()) return Error(status.message()).context("failed to build payload table");
  return result;
}

Result<Repo> Repo::from_tables(std::shared_ptr<arrow::RecordBatch> nodes,
                               std::shared_ptr<arrow::RecordBatch> edges) {
  QV_TRY(validate_type_col(*nodes, "nodes"));
  QV_TRY(validate_type_col(*edges, "edges"));
  QV_ASSIGN_OR_RETURN(IdKind kind,
                      id_mode(*nodes, "id").context("validation failed for nodes table"));
  for (const char* column : {"id", "src", "dest"}) {
    QV_TRY(require_mode(*edges, column, kind).context("validation failed for edges table"));
  }

  QV_ASSIGN_OR_RETURN(Topology topo, kind == IdKind::U64 ? preprocess_u64(*nodes, *edges)
                                                         : preprocess_str(*nodes, *edges));
  const auto node_count = static_cast<std::size_t>(nodes->num_rows());
  auto csr_result = topo.direct
                        ? build_csr(node_count, topo.direct_sources, topo.direct_targets)
                        : build_csr(node_count, std::span<const std::uint32_t>(topo.sources),
                                    std::span<const std::uint32_t>(topo.targets));
  QV_ASSIGN_OR_RETURN(Csr csr, std::move(csr_result).context("failed to construct CSR"));
  topo.sources = {};
  topo.targets = {};

  Repo repo;
  QV_ASSIGN_OR_RETURN(repo.node_payloads_, strip_topology_columns(*nodes, {"id"}));
  QV_ASSIGN_OR_RETURN(repo.edge_payloads_, strip_topology_columns(*edges, {"id", "src", "dest"}));
  repo.identity_ = std::move(topo.identity);
  repo.csr_ = std::move(csr);
  repo.node_count_ = static_cast<std::uint64_t>(nodes->num_rows());
  repo.edge_count_ = static_cast<std::uint64_t>(edges->num_rows());
  return repo;
}

Status Repo::set_payloads(std::shared_ptr<arrow::RecordBatch> nodes,
                          std::shared_ptr<arrow::RecordBatch> edges) {
  if (static_cast<std::uint64_t>(nodes->num_rows()) != node_count_) {
    return Error("projected nodes table has " + std::to_string(nodes->num_rows()) +
                 " rows but topology expects " + std::to_string(node_count_));
  }
  if (static_cast<std::uint64_t>(edges->num_rows()) != edge_count_) {
    return Error("projected edges table has " + std::to_string(edges->num_rows()) +
                 " rows but topology expects " + std::to_string(edge_count_));
  }
  QV_ASSIGN_OR_RETURN(auto node_payloads, strip_topology_columns(*nodes, {"id"}));
  QV_ASSIGN_OR_RETURN(auto edge_payloads, strip_topology_columns(*edges, {"id", "src", "dest"}));
  node_payloads_ = std::move(node_payloads);
  edge_payloads_ = std::move(edge_payloads);
  return ok_status();
}

std::optional<std::uint32_t> Repo::internal_node(GraphId id) const {
  return std::visit(
      [&](const auto& ident) -> std::optional<std::uint32_t> {
        using T = std::decay_t<decltype(ident)>;
        if constexpr (std::is_same_v<T, DenseIdentity>) {
          if (id.is_u64() && id.as_u64() < ident.node_count) {
            return static_cast<std::uint32_t>(id.as_u64());
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, U64Identity>) {
          if (!id.is_u64()) return std::nullopt;
          auto it = ident.node_index.find(id.as_u64());
          if (it == ident.node_index.end()) return std::nullopt;
          return it->second;
        } else {
          if (!id.is_str()) return std::nullopt;
          auto it = ident.node_index.find(id.as_str());
          if (it == ident.node_index.end()) return std::nullopt;
          return it->second;
        }
      },
      identity_);
}

std::optional<GraphId> Repo::external_node(std::uint32_t node) const {
  if (node >= node_count_) return std::nullopt;
  switch (identity_.index()) {
    case 0: return GraphId::u64(node);
    case 1: return GraphId::u64(std::get<1>(identity_).node_ids[node]);
    default: return GraphId::str(std::get<2>(identity_).node_ids[node]);
  }
}

std::optional<GraphId> Repo::external_edge(std::uint32_t edge) const {
  if (edge >= edge_count_) return std::nullopt;
  switch (identity_.index()) {
    case 0: return GraphId::u64(edge);
    case 1: return GraphId::u64(std::get<1>(identity_).edge_ids[edge]);
    default: return GraphId::str(std::get<2>(identity_).edge_ids[edge]);
  }
}

const IncomingCsr& Repo::incoming() const {
  absl::call_once(lazy_->incoming_once, [&] {
    lazy_->incoming = build_incoming_csr(node_count_, csr_.offsets, csr_.targets);
  });
  return lazy_->incoming;
}

const std::vector<std::uint64_t>& Repo::out_degrees() const {
  absl::call_once(lazy_->out_once, [&] { lazy_->out_degrees = degrees_from_offsets(csr_.offsets); });
  return lazy_->out_degrees;
}

const std::vector<std::uint64_t>& Repo::in_degrees() const {
  absl::call_once(lazy_->in_once,
                  [&] { lazy_->in_degrees = degrees_from_offsets(incoming().offsets); });
  return lazy_->in_degrees;
}

const std::vector<std::uint64_t>& Repo::degrees() const {
  absl::call_once(lazy_->total_once, [&] {
    lazy_->degrees = compute_degrees(csr_.offsets, incoming().offsets);
  });
  return lazy_->degrees;
}

}  // namespace qv
