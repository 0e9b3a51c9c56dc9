// Native kernels by name: the load-time entry lists, the two runner interfaces and the boxed
// runners that registered builders return.
//
// A kernel registers a `KernelEntry` (plain path: runs through the generic engine on the
// in-memory graph, states encoded into (name, Value) pairs) and, if it has a typed form, a
// `TypedKernelEntry` (typed path: decoded payload records, cached per graph or read lazily from
// Parquet). Entries are static objects whose constructors push them at the head of their list
// when the library is loaded, before any lookup; iteration starts at the head, so the entry
// registered last wins a name. Pushing is the only change ever made to the lists, and it happens
// during static initialisation, so they are read without a lock afterwards.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "dsl/named_state.h"
#include "graph/graph.h"
#include "traversal/algo.h"
#include "traversal/graph_search.h"
#include "traversal/kernel.h"
#include "traversal/native/owned_result.h"
#include "traversal/native/typed_kernel.h"
#include "traversal/search_result.h"
#include "traversal/state_encoder.h"
#include "traversal/stream/graph_stream.h"
#include "traversal/stream/native_batch_stream.h"
#include "traversal/stream/typed_stream.h"
#include "traversal/typed/parquet_files.h"
#include "traversal/typed/typed_payload_cache.h"
#include "traversal/typed/typed_run.h"

namespace qv {

// A built plain-path kernel. Used by shared reference; never changed.
class RunKernel {
 public:
  virtual ~RunKernel() = default;
  // A whole search on the in-memory graph, states encoded.
  virtual Result<SearchResult<NamedState>> run(const Graph& graph, RunOptions options) const = 0;
  // A stream that keeps `graph` (a share) and its own copies of the kernel and encoder.
  virtual Result<NativeBatchStreamPtr> stream(std::shared_ptr<const Graph> graph,
                                              RunOptions options) const = 0;
};

// A built typed-path kernel. Used by shared reference; never changed.
class RunTypedKernel {
 public:
  virtual ~RunTypedKernel() = default;
  virtual Result<NativeBatchStreamPtr> stream_eager_cached(std::shared_ptr<const Graph> graph,
                                                           TypedPayloadCache& cache,
                                                           RunOptions options) const = 0;
  virtual Result<NativeBatchStreamPtr> stream_parquet_lazy(std::shared_ptr<const Graph> graph,
                                                           ParquetPaths paths,
                                                           RunOptions options) const = 0;
  virtual Result<OwnedSearchResult> run_eager(const Graph& graph, RunOptions options) const = 0;
  virtual Result<OwnedSearchResult> run_eager_cached(const Graph& graph, TypedPayloadCache& cache,
                                                     RunOptions options) const = 0;
  virtual Result<OwnedSearchResult> run_parquet_lazy(const Graph& graph, ParquetPaths paths,
                                                     RunOptions options) const = 0;
};

using KernelBuilder = Result<std::unique_ptr<RunKernel>> (*)(const nlohmann::json& params);
using TypedKernelBuilder = Result<std::unique_ptr<RunTypedKernel>> (*)(const nlohmann::json& params);

// One plain-path entry. Constructing it registers it: define entries as static objects.
struct KernelEntry {
  KernelEntry(std::string_view name, KernelBuilder build);
  KernelEntry(const KernelEntry&) = delete;
  KernelEntry& operator=(const KernelEntry&) = delete;

  std::string_view name;  // compared byte for byte
  KernelBuilder build;
  const KernelEntry* next = nullptr;
};

// One typed-path entry. Constructing it registers it: define entries as static objects.
struct TypedKernelEntry {
  TypedKernelEntry(std::string_view name, TypedKernelBuilder build);
  TypedKernelEntry(const TypedKernelEntry&) = delete;
  TypedKernelEntry& operator=(const TypedKernelEntry&) = delete;

  std::string_view name;
  TypedKernelBuilder build;
  const TypedKernelEntry* next = nullptr;
};

// The heads of the two lists (the last registered entry first); null when empty.
const KernelEntry* kernel_entries();
const TypedKernelEntry* typed_kernel_entries();

// Builds the first plain entry named `name` with `params`: the builder's error, its runner, or
// null when no plain entry has that name (the caller words the unknown name).
Result<std::unique_ptr<RunKernel>> try_build_kernel(std::string_view name,
                                                    const nlohmann::json& params);

// The runner a native search from Python uses: exactly one of the two is set.
struct ChosenRunner {
  std::unique_ptr<RunTypedKernel> typed;
  std::unique_ptr<RunKernel> plain;
};

// How an unknown name is worded: a whole search explains it, a batched search only names it.
enum class UnknownKernelWording { Search, Batches };

// The choice of path: the first typed entry of that name is built (its error is final, with no
// fall-back to the plain path); a file-backed graph accepts only typed kernels; otherwise the
// plain entries are consulted. Every error here is the caller's (a ValueError in Python).
Result<ChosenRunner> choose_runner(std::string_view name, const nlohmann::json& params,
                                   bool file_backed, UnknownKernelWording wording);

// The state encoder of every plain entry: a state record as (name, Value) pairs.
template <Describable S>
struct encode_state {
  Result<NamedState> operator()(const S& state) const { return encode(state); }
};

namespace boxed_run_with_state_encoder {

// K: a copyable kernel over PayloadCache; E: const K::State& -> Result<NamedState>.
template <class K, class E>
class Runner final : public RunKernel {
 public:
  Runner(K kernel, std::shared_ptr<const E> encoder)
      : kernel_(std::move(kernel)), encoder_(std::move(encoder)) {}

  Result<SearchResult<NamedState>> run(const Graph& graph, RunOptions options) const override {
    QV_ASSIGN_OR_RETURN(auto result, search_paths_with(graph, K(kernel_), std::move(options)));
    const E& encoder = *encoder_;
    return std::move(result).try_map_state(
        [&encoder](typename K::State&& state) { return encoder(state); });
  }

  Result<NativeBatchStreamPtr> stream(std::shared_ptr<const Graph> graph,
                                      RunOptions options) const override {
    return open_graph_stream(std::move(graph), K(kernel_), encoder_, std::move(options));
  }

 private:
  K kernel_;
  std::shared_ptr<const E> encoder_;  // shared so that streams keep it after the runner is gone
};

// The runner of a plain entry whose kernel state encodes with `encode_state`.
template <class K>
std::unique_ptr<RunKernel> make(K kernel) {
  using E = encode_state<typename K::State>;
  return std::make_unique<Runner<K, E>>(std::move(kernel), std::make_shared<const E>());
}

}  // namespace boxed_run_with_state_encoder

namespace boxed_typed_run {

// Every operation copies the kernel and forwards to the typed run or stream of the same purpose.
template <TypedKernel K>
class Runner final : public RunTypedKernel {
 public:
  explicit Runner(K kernel) : kernel_(std::move(kernel)) {}

  Result<NativeBatchStreamPtr> stream_eager_cached(std::shared_ptr<const Graph> graph,
                                                   TypedPayloadCache& cache,
                                                   RunOptions options) const override {
    return stream_typed_eager_cached(std::move(graph), cache, K(kernel_), std::move(options));
  }
  Result<NativeBatchStreamPtr> stream_parquet_lazy(std::shared_ptr<const Graph> graph,
                                                   ParquetPaths paths,
                                                   RunOptions options) const override {
    return stream_typed_parquet_lazy(std::move(graph), std::move(paths), K(kernel_),
                                     std::move(options));
  }
  Result<OwnedSearchResult> run_eager(const Graph& graph, RunOptions options) const override {
    return run_typed_eager(graph, K(kernel_), std::move(options));
  }
  Result<OwnedSearchResult> run_eager_cached(const Graph& graph, TypedPayloadCache& cache,
                                             RunOptions options) const override {
    return run_typed_eager_cached(graph, cache, K(kernel_), std::move(options));
  }
  Result<OwnedSearchResult> run_parquet_lazy(const Graph& graph, ParquetPaths paths,
                                             RunOptions options) const override {
    return run_typed_parquet_lazy(graph, std::move(paths), K(kernel_), std::move(options));
  }

 private:
  K kernel_;
};

template <TypedKernel K>
std::unique_ptr<RunTypedKernel> make(K kernel) {
  return std::make_unique<Runner<K>>(std::move(kernel));
}

}  // namespace boxed_typed_run

}  // namespace qv
