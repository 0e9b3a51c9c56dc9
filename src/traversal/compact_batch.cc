/*
 * Packs search paths into flat batches: add() checks a path's shape, appends its ids, end offset
 * and state values to reused buffers, and seal() copies them at exact size into a new
 * CompactPathBatch once the batch is full or its 32-bit offsets would overflow. finish() seals the
 * last batch and frees the buffers.
 */
#include "traversal/compact_batch.h"

#include <limits>
#include <utility>
#include <variant>

namespace qv {

std::shared_ptr<const CompactIds> CompactIds::of(const Repo& repo) {
  if (const auto* ident = std::get_if<StrIdentity>(&repo.identity())) {
    return std::make_shared<const CompactIds>(ident->node_ids, ident->edge_ids);
  }
  return std::make_shared<const CompactIds>();
}

std::size_t CompactPathBatch::bytes() const {
  return ends_.capacity() * sizeof(std::uint32_t) + u64_.capacity() * sizeof(std::uint64_t) +
         rows_.capacity() * sizeof(std::uint32_t) +
         (states_.capacity() + steps_.capacity()) * sizeof(Value);
}

Status CompactBatchBuilder::add(CompactPath&& path) {
  const std::size_t ids = path.ids.size();
  // Ids are the nodes then the edges, one node more than edges, so the count is odd: 3 nodes and 2
  // edges make 5.
  if (ids % 2 == 0) return Error("a result path without nodes or with an edge too many", ErrorKind::Internal);
  // The first path fixes the state width for every later path and batch.
  if (paths_ == 0) width_ = path.state.size();
  if (path.state.size() != width_) {
    return Error("result states differ in their number of values", ErrorKind::Internal);
  }
  if (has_steps_ && path.steps.size() != path.node_count() * width_) {
    return Error("a result path has intermediate states of another number", ErrorKind::Internal);
  }
  // A path's end must fit the 32-bit offsets: a batch that would overflow them ends first.
  constexpr std::size_t kMaxIds = std::numeric_limits<std::uint32_t>::max();
  if (ids > kMaxIds) return Error("a result path has too many ids", ErrorKind::Internal);
  // Sealing before appending puts the path at the start of a fresh batch, where the check above
  // guarantees it fits.
  if (words_.size() + ids > kMaxIds || ends_.size() == batch_paths_) seal();

  words_.insert(words_.end(), path.ids.begin(), path.ids.end());
  ends_.push_back(static_cast<std::uint32_t>(words_.size()));
  for (Value& value : path.state) states_.push_back(std::move(value));
  if (has_steps_) {
    for (Value& value : path.steps) steps_.push_back(std::move(value));
  }
  ++paths_;
  return ok_status();
}

void CompactBatchBuilder::seal() {
  if (ends_.empty()) return;
  auto batch = std::make_shared<CompactPathBatch>();
  // Copies at the exact size: the buffers here keep their room for the next batch.
  batch->ends_.assign(ends_.begin(), ends_.end());
  if (ids_->kind() == IdKind::U64) {
    batch->u64_.assign(words_.begin(), words_.end());
  } else {
    batch->rows_.reserve(words_.size());
    // On a string graph the words are rows of the id columns, kept in 4 bytes each.
    for (std::uint64_t row : words_) batch->rows_.push_back(static_cast<std::uint32_t>(row));
  }
  batch->states_.reserve(states_.size());
  for (Value& value : states_) batch->states_.push_back(std::move(value));
  batch->steps_.reserve(steps_.size());
  for (Value& value : steps_) batch->steps_.push_back(std::move(value));
  batch->ids_ = ids_;
  batch->width_ = width_;
  batch->has_steps_ = has_steps_;
  batches_.push_back(std::move(batch));
  // clear() keeps the capacity, so the next batch reuses these buffers.
  ends_.clear();
  words_.clear();
  states_.clear();
  steps_.clear();
}

std::vector<CompactBatchPtr> CompactBatchBuilder::finish() {
  seal();
  // Swapping with an empty vector releases the capacity that clear() kept.
  std::vector<std::uint32_t>().swap(ends_);
  std::vector<std::uint64_t>().swap(words_);
  std::vector<Value>().swap(states_);
  std::vector<Value>().swap(steps_);
  return std::exchange(batches_, {});
}

}  // namespace qv
