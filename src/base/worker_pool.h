// The process-wide worker pool that parallel searches run on.
//
// One TBB arena with a fixed thread count equal to the machine's available parallelism, created
// when the module is imported and kept for the life of the process. Worker tasks never touch
// Python objects.
#pragma once

#include <absl/functional/function_ref.h>
#include <oneapi/tbb/task_arena.h>

#include <cstddef>

namespace qv {

// Creates the pool on first call (later calls return the same pool).
tbb::task_arena& worker_pool();

// Number of threads of the pool (creates it if needed).
std::size_t worker_thread_count();

// The hardware threads this process may use, or 1 when the system cannot tell.
std::size_t available_parallelism();

// Runs task(0) .. task(count - 1) on the worker pool and waits for them; the calling thread
// takes part. A task answers false to stop the others: tasks not yet started are then not run.
// A task that throws stops the others likewise; once all that started are done, the first
// exception is rethrown here. The caller's interruption (base/interruption.h) is in effect for
// the tasks on every thread.
// Within a `PoolTeam` of the calling thread the tasks run on its team; otherwise this is one fork
// and join.
void run_on_pool(std::size_t count, absl::FunctionRef<bool(std::size_t)> task);

}  // namespace qv
