/*
 * Keeps, per thread, the interruption in effect and whether this thread owns it. Each Interruption
 * or InterruptionMember saves the previous pair when made and restores it when destroyed, so on
 * one thread they must be destroyed in reverse order of making. Owners ask their poll when an
 * interval has passed. Members only read the atomic flag, which any thread may set.
 */
#include "base/interruption.h"

namespace qv {

namespace {

thread_local Interruption* current_interruption = nullptr;
thread_local bool current_owned = false;  // this thread made `current_interruption`

}  // namespace

Interruption::Interruption(Poll poll, void* context, std::chrono::steady_clock::duration interval)
    : poll_(poll),
      context_(context),
      interval_(interval),
      next_poll_(std::chrono::steady_clock::now() + interval),
      outer_(current_interruption),
      outer_owned_(current_owned) {
  current_interruption = this;
  current_owned = true;
}

Interruption::~Interruption() {
  current_interruption = outer_;
  current_owned = outer_owned_;
}

Interruption* Interruption::current() { return current_interruption; }

bool Interruption::poll_when_due() {
  if (requested()) return true;
  if (poll_ == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  // Before the due time nothing is polled. The poll's answer sets the shared flag, so members on
  // other threads stop too.
  if (now < next_poll_) return false;
  if (poll_(context_)) request();
  // The next interval starts after the poll, which may have taken a while (waiting for a lock).
  next_poll_ = std::chrono::steady_clock::now() + interval_;
  return requested();
}

bool interruption_requested() {
  Interruption* const interruption = current_interruption;
  if (interruption == nullptr) return false;
  // A member never calls the poll, because the poll may run on the owning thread only.
  return current_owned ? interruption->poll_when_due() : interruption->requested();
}

InterruptionMember::InterruptionMember(Interruption* interruption)
    : outer_(current_interruption), outer_owned_(current_owned) {
  // A member does not own the interruption: interruption_requested then only reads its flag, and a
  // null interruption answers false.
  current_interruption = interruption;
  current_owned = false;
}

InterruptionMember::~InterruptionMember() {
  current_interruption = outer_;
  current_owned = outer_owned_;
}

}  // namespace qv
