// An evaluated argument of an operator, borrowed or owned.
#pragma once

#include <utility>

#include "dsl/value.h"

namespace qv {

// Either borrowed from something that outlives the evaluation (a literal of the tree, a state
// slot, the current list element) or owned. Borrowing is what lets an operator read a list held
// in the state (the nodes visited so far, say) in place at every edge instead of copying it.
class ArgValue {
 public:
  ArgValue() = default;  // an owned Null
  ArgValue(Value value) : owned_(std::move(value)) {}  // NOLINT: implicit, an owned value
  static ArgValue borrow(const Value& value) {
    ArgValue arg;
    arg.borrowed_ = &value;
    return arg;
  }

  const Value& get() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }
  const Value* operator->() const { return &get(); }
  // The value itself: moved out when owned, copied when borrowed.
  Value take() && { return borrowed_ != nullptr ? *borrowed_ : std::move(owned_); }

  void set(Value value) {
    owned_ = std::move(value);
    borrowed_ = nullptr;
  }
  void set_borrowed(const Value& value) { borrowed_ = &value; }

 private:
  Value owned_;
  const Value* borrowed_ = nullptr;
};

}  // namespace qv
