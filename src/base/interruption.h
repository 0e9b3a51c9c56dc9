// A request to abandon a long computation, and the place where the computation looks for it.
//
// The thread that starts an interruptible computation (a search called from Python) makes an
// `Interruption` on its stack; the computation calls `interruption_requested()` every few hundred
// units of work. On the thread that made the interruption this asks its poll (which may look for
// a pending signal) at most once per interval and reads a clock otherwise; on any other thread it
// only reads the request flag. Worker pool rounds hand the caller's interruption to the threads
// that take part (`InterruptionMember`), so the members of a parallel search stop with the owner.
#pragma once

#include <atomic>
#include <chrono>

namespace qv {

class Interruption {
 public:
  // Answers true when the computation should stop. Called on the owning thread only.
  using Poll = bool (*)(void* context);

  // Takes effect on this thread until destroyed (the one in effect before is restored then).
  // A null poll only ever stops on `request`.
  Interruption(Poll poll, void* context, std::chrono::steady_clock::duration interval);
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  // From any thread.
  void request() { requested_.store(true, std::memory_order_relaxed); }

  // The interruption in effect on this thread (owned or as a member), or null.
  static Interruption* current();

 private:
  friend bool interruption_requested();
  bool poll_when_due();

  std::atomic<bool> requested_{false};
  Poll poll_;
  void* context_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_poll_;
  Interruption* outer_;
  bool outer_owned_;
};

// True when the computation running on this thread should stop; false when no interruption is
// in effect. Costs a clock read on the owning thread, so call it every few hundred units of work,
// not per unit.
bool interruption_requested();

// Makes `interruption` (may be null) the one in effect on this thread, as a member that only
// reads its flag, for the lifetime of this object.
class InterruptionMember {
 public:
  explicit InterruptionMember(Interruption* interruption);
  ~InterruptionMember();
  InterruptionMember(const InterruptionMember&) = delete;
  InterruptionMember& operator=(const InterruptionMember&) = delete;

 private:
  Interruption* outer_;
  bool outer_owned_;
};

}  // namespace qv
