// Ctrl-C during a search: the search looks for pending signals while it runs and ends early when a
// signal handler raised (KeyboardInterrupt by default), which then propagates to the caller.
//
// A `SignalInterruption` made by the calling thread around a search is the search's interruption
// (base/interruption.h): every ~20 ms the thread runs Python's pending signal handlers, holding
// the interpreter lock or taking it back for the moment when the search runs without it. Only
// the main thread receives signals, so on other threads nothing is polled.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "base/interruption.h"

namespace qv::py {

class SignalInterruption {
 public:
  // Whether the search runs with the interpreter lock held or released.
  enum class Lock { Held, Released };

  // Made, and later asked, with the interpreter lock held.
  explicit SignalInterruption(Lock lock);
  SignalInterruption(const SignalInterruption&) = delete;
  SignalInterruption& operator=(const SignalInterruption&) = delete;

  // A signal handler raised during the search; its exception is kept aside.
  bool raised() const { return raised_.has_value(); }
  // Throws the handler's exception when one was raised.
  void raise_if_raised() const {
    if (raised_) throw *raised_;
  }
  // The same, calling `before()` first (which may run Python code: the exception is kept aside
  // from the moment the handler raised it, so nothing on the way out can replace it).
  template <class F>
  void raise_if_raised(F&& before) const {
    if (!raised_) return;
    std::forward<F>(before)();
    throw *raised_;
  }

 private:
  static bool poll_holding(void* self);
  static bool poll_released(void* self);

  std::optional<pybind11::error_already_set> raised_;
  Interruption interruption_;
};

// Runs `search()` (with the interpreter lock held) under a SignalInterruption: when a signal
// handler raised, its exception is thrown in place of the search's answer or error.
template <class F>
auto interruptible(F&& search) {
  SignalInterruption interruption(SignalInterruption::Lock::Held);
  try {
    auto out = std::forward<F>(search)();
    interruption.raise_if_raised();
    return out;
  } catch (...) {
    // The search's own error (for example the one it ends with when interrupted, or any other it
    // met on the way out) gives way to the handler's exception.
    interruption.raise_if_raised();
    throw;
  }
}

}  // namespace qv::py
