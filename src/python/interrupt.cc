#include "python/interrupt.h"

#include <chrono>

namespace qv::py {

namespace {

namespace pyb = pybind11;

// How often the search looks for signals: often enough that Ctrl-C feels immediate, rarely
// enough that taking the interpreter lock back costs nothing visible.
constexpr auto kSignalPollInterval = std::chrono::milliseconds(20);

// Signal handlers run only on the main thread of the main interpreter.
bool on_main_thread() {
  static const unsigned long main_ident =
      pyb::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == main_ident;
}

}  // namespace

SignalInterruption::SignalInterruption(Lock lock)
    : interruption_(on_main_thread() ? (lock == Lock::Held ? &poll_holding : &poll_released)
                                     : nullptr,
                    this, kSignalPollInterval) {}

bool SignalInterruption::poll_holding(void* self) {
  auto* s = static_cast<SignalInterruption*>(self);
  // The handler's exception is taken out of the interpreter at once: the error the search then
  // ends with is turned into a Python exception too, which would replace it.
  if (!s->raised_ && PyErr_CheckSignals() != 0) s->raised_.emplace();
  return s->raised_.has_value();
}

bool SignalInterruption::poll_released(void* self) {
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = poll_holding(self);
  PyGILState_Release(state);
  return raised;
}

}  // namespace qv::py
