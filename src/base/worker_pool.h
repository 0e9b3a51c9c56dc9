// The process-wide worker pool that parallel searches run on.
//
// One TBB arena with a fixed thread count equal to the machine's available parallelism, created
// when the module is imported and kept for the life of the process. Worker tasks never touch
// Python objects.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstddef>

namespace qv {

// Creates the pool on first call (later calls return the same pool).
tbb::task_arena& worker_pool();

// Number of threads of the pool (creates it if needed).
std::size_t worker_thread_count();

// The hardware threads this process may use, or 1 when the system cannot tell.
std::size_t available_parallelism();

}  // namespace qv
