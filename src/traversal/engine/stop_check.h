// Where a search looks for a request to abandon it (base/interruption.h).
//
// The steps look every kStopCheckUnits units of work, on the thread that started the search and
// on the members of a parallel one alike, so an interrupted search ends within a fraction of a
// step even when it finds no path for a long time. A look costs a thread-local read, plus a
// clock read on the starting thread.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/interruption.h"

namespace qv {

// Units of work between two looks; a divisor of the work quantum, so that the looks do not move
// the step boundaries.
inline constexpr std::uint64_t kStopCheckUnits = 1024;

inline constexpr const char* kInterruptedMessage = "search interrupted";

// An error when the search should stop now.
inline Status check_stop() {
  if (interruption_requested()) [[unlikely]] return Error(kInterruptedMessage);
  return ok_status();
}

}  // namespace qv
