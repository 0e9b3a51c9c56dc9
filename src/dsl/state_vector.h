// The state vector of the expression kernel: one StateValue per state name.
//
// The engine copies a path's state for every accepted edge and moves it several times on the way
// into the path store (the kernel's Transition, the Result around it), so copies and moves must
// cost little more than the slots themselves. A general-purpose small vector spends more on its
// own bookkeeping than on one or two scalar slots; this one keeps up to four slots inline, copies
// and moves them with plain loops, and puts larger states on the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <utility>

#include "dsl/value.h"

namespace qv {

class StateVector {
 public:
  static constexpr std::size_t kInline = 4;

  StateVector() noexcept {}
  // `n` Null slots.
  explicit StateVector(std::size_t n) {
    reserve(n);
    for (std::size_t i = 0; i < n; ++i) emplace_back();
  }
  StateVector(std::initializer_list<StateValue> values) {
    reserve(values.size());
    for (const auto& v : values) emplace_back(v);
  }
  StateVector(const StateVector& other) {
    reserve(other.size_);
    StateValue* out = data();
    for (std::size_t i = 0; i < other.size_; ++i) new (out + i) StateValue(other.data()[i]);
    size_ = other.size_;
  }
  StateVector(StateVector&& other) noexcept { take(std::move(other)); }
  StateVector& operator=(const StateVector& other) {
    if (this != &other) {
      StateVector copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  StateVector& operator=(StateVector&& other) noexcept {
    if (this != &other) {
      release();
      take(std::move(other));
    }
    return *this;
  }
  ~StateVector() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  StateValue* data() { return heap_ != nullptr ? heap_ : inline_data(); }
  const StateValue* data() const { return heap_ != nullptr ? heap_ : inline_data(); }
  StateValue& operator[](std::size_t i) { return data()[i]; }
  const StateValue& operator[](std::size_t i) const { return data()[i]; }
  StateValue* begin() { return data(); }
  StateValue* end() { return data() + size_; }
  const StateValue* begin() const { return data(); }
  const StateValue* end() const { return data() + size_; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    auto* grown = static_cast<StateValue*>(::operator new(n * sizeof(StateValue)));
    StateValue* old = data();
    for (std::size_t i = 0; i < size_; ++i) {
      new (grown + i) StateValue(std::move(old[i]));
      old[i].~StateValue();
    }
    if (heap_ != nullptr) ::operator delete(heap_);
    heap_ = grown;
    capacity_ = n;
  }
  template <class... Args>
  StateValue& emplace_back(Args&&... args) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    StateValue* slot = new (data() + size_) StateValue(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(StateValue v) { emplace_back(std::move(v)); }

 private:
  StateValue* inline_data() { return std::launder(reinterpret_cast<StateValue*>(inline_)); }
  const StateValue* inline_data() const { return std::launder(reinterpret_cast<const StateValue*>(inline_)); }

  // Takes `other`'s slots (its heap block as is), leaving it empty. `this` holds nothing.
  void take(StateVector&& other) noexcept {
    if (other.heap_ != nullptr) {
      heap_ = other.heap_;
      capacity_ = other.capacity_;
      other.heap_ = nullptr;
      other.capacity_ = kInline;
    } else {
      StateValue* from = other.inline_data();
      StateValue* to = inline_data();
      for (std::size_t i = 0; i < other.size_; ++i) {
        new (to + i) StateValue(std::move(from[i]));
        from[i].~StateValue();
      }
    }
    size_ = other.size_;
    other.size_ = 0;
  }
  // Destroys the slots and frees the heap block; leaves an empty inline vector.
  void release() noexcept {
    StateValue* d = data();
    for (std::size_t i = 0; i < size_; ++i) d[i].~StateValue();
    if (heap_ != nullptr) ::operator delete(heap_);
    heap_ = nullptr;
    size_ = 0;
    capacity_ = kInline;
  }

  StateValue* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
  alignas(StateValue) unsigned char inline_[kInline * sizeof(StateValue)];
};

}  // namespace qv
