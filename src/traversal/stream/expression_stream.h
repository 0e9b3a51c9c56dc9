// An expression-kernel search consumed batch by batch: the plain graph stream over the kernel
// bound to the graph, with each result state named by the kernel's variables. Like every plain
// stream it may spread a batch over the worker pool, and it holds a share of the graph until it
// ends.
#pragma once

#include <memory>

#include "base/error.h"
#include "dsl/dsl_kernel.h"
#include "graph/graph.h"
#include "traversal/algo.h"
#include "traversal/stream/native_batch_stream.h"

namespace qv {

// Binds `kernel` to `graph` (a binding error comes back at once, before any start node is
// looked at, as from a whole search) and opens the stream; an option error is returned too.
Result<NativeBatchStreamPtr> open_expression_stream(std::shared_ptr<const Graph> graph,
                                                    const DslKernel& kernel, RunOptions options);

}  // namespace qv
