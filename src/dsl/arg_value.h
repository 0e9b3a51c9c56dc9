// An evaluated argument of an operator: borrowed or owned.
#pragma once

#include <new>
#include <utility>

#include "dsl/value.h"

namespace qv {

// An evaluated argument: either borrowed from something that outlives the evaluation (a literal
// of the tree, a state slot, the current element, or one of the constants Null, true and false)
// or owned. A borrowed argument holds no Value at all, so making and dropping one costs nothing;
// comparisons and boolean logic, whose results are constants, never build a Value.
class ArgValue {
 public:
  ArgValue() noexcept {}  // borrows Null
  ArgValue(Value value) noexcept : owns_(true) { new (&owned_) Value(std::move(value)); }  // NOLINT: implicit
  static ArgValue borrow(const Value& value) {
    ArgValue arg;
    arg.borrowed_ = &value;
    return arg;
  }
  ArgValue(const ArgValue& other) : borrowed_(other.borrowed_), owns_(other.owns_) {
    if (owns_) new (&owned_) Value(other.owned_);
  }
  ArgValue(ArgValue&& other) noexcept : borrowed_(other.borrowed_), owns_(other.owns_) {
    if (owns_) new (&owned_) Value(std::move(other.owned_));
  }
  ArgValue& operator=(ArgValue other) noexcept {
    if (other.owns_) {
      set(std::move(other.owned_));
    } else {
      set_borrowed(*other.borrowed_);
    }
    return *this;
  }
  ~ArgValue() { drop(); }

  const Value& get() const { return owns_ ? owned_ : *borrowed_; }
  const Value* operator->() const { return &get(); }
  // The value itself: moved out when owned, copied when borrowed.
  Value take() && { return owns_ ? std::move(owned_) : *borrowed_; }

  void set(Value value) {
    if (owns_) {
      owned_ = std::move(value);
    } else {
      new (&owned_) Value(std::move(value));
      owns_ = true;
    }
  }
  void set_borrowed(const Value& value) {
    drop();
    borrowed_ = &value;
  }
  void set_null() { set_borrowed(kNull); }
  void set_bool(bool b) { set_borrowed(b ? kTrue : kFalse); }

 private:
  void drop() {
    if (owns_) {
      owned_.~Value();
      owns_ = false;
    }
  }

  static const Value kNull;
  static const Value kTrue;
  static const Value kFalse;
  // Storage for an owned value, constructed only when owned: a borrowed argument never builds
  // or drops a Value.
  union {
    Value owned_;
  };
  const Value* borrowed_ = &kNull;
  bool owns_ = false;
};

}  // namespace qv
