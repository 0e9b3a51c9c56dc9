// The stream of a plain native kernel over the in-memory graph. Its cursor is a GraphCursor, so a
// batch may be spread over the worker pool like any graph search.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "dsl/arrow_value.h"
#include "dsl/named_state.h"
#include "graph/graph.h"
#include "traversal/algo.h"
#include "traversal/engine/cursor/parallel.h"
#include "traversal/graph_adapter.h"
#include "traversal/native/owned_result.h"
#include "traversal/stream/managed.h"
#include "traversal/stream/native_batch_stream.h"

namespace qv {

namespace graph_stream {

// K: a kernel over PayloadCache; E: const K::State& -> Result<NamedState>.
template <class K, class E>
class Stream {
 public:
  using State = typename K::State;
  using CursorT = GraphCursor<State, PayloadCache>;

  Stream(CursorT cursor, K kernel, std::shared_ptr<const Graph> graph,
         std::shared_ptr<const E> encoder)
      : cursor_(std::move(cursor)),
        kernel_(std::move(kernel)),
        graph_(std::move(graph)),
        encoder_(std::move(encoder)) {}

  // The cursor checks the batch size itself ("batch_size must be at least 1").
  BatchResult next_batch(std::size_t batch_size) {
    const E& encoder = *encoder_;
    auto encode_state = [&encoder](const State& state) -> Result<NamedState> {
      return encoder(state);
    };
    // Batches outlive the graph: their paths own their ids from the start.
    auto adapter = graph_adapter<NamedState, OwnedGraphId>(*graph_, kernel_, encode_state);
    QV_ASSIGN_OR_RETURN(auto batch, cursor_.next_batch(adapter, batch_size));
    if (!batch) return std::optional<OwnedSearchResult>();
    return std::optional<OwnedSearchResult>(OwnedSearchResult{std::move(*batch), cursor_.stats()});
  }

  SearchStats stats() const { return cursor_.stats(); }
  void close() { cursor_.close(); }

 private:
  CursorT cursor_;
  K kernel_;
  std::shared_ptr<const Graph> graph_;
  std::shared_ptr<const E> encoder_;
};

}  // namespace graph_stream

// Opens a plain stream; an option error (for example "max_visits_per_node must be at least 1") is
// returned at once and everything is dropped.
template <class K, class E>
Result<NativeBatchStreamPtr> open_graph_stream(std::shared_ptr<const Graph> graph, K kernel,
                                               std::shared_ptr<const E> encoder,
                                               RunOptions options) {
  using StreamT = graph_stream::Stream<K, E>;
  QV_ASSIGN_OR_RETURN(typename StreamT::CursorT cursor,
                      StreamT::CursorT::create(std::move(options)));
  return make_managed(std::make_unique<StreamT>(std::move(cursor), std::move(kernel),
                                                std::move(graph), std::move(encoder)));
}

}  // namespace qv
