// The state vector of the expression kernel: one StateValue per state name.
//
// The engine copies a path's state for every accepted edge and moves it several times on the way
// into the path store (the kernel's Transition, the Result around it), so copies and moves must
// cost little more than the slots themselves. A general-purpose small vector spends more on its
// own bookkeeping than on one or two scalar slots; this one keeps up to eight slots inline, copies
// and moves them with plain loops, and puts larger states on the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "dsl/value.h"

namespace qv {

class PackedStates;

class StateVector {
 public:
  static constexpr std::size_t kInline = 8;
  // How a search that keeps many states at once stores them (see PackedStates).
  using Store = PackedStates;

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

// Many states kept at once, one after the other, as a breadth-first search keeps the state of
// every queued path. A StateVector reserves room for eight slots whatever the kernel uses (about
// 400 bytes); here a state takes 16 bytes per slot it has: a scalar (Null, Bool, a number) is
// held as its kind and its eight bytes, anything else (a string, a list, a struct) as the index
// of a StateValue kept aside. States are read back into a StateVector the caller owns, with
// exactly the values they were stored with.
//
// The states of one search all have the kernel's width. Should a state of another width come,
// the store keeps every state as a whole StateVector from then on, which is only slower.
class PackedStates {
 public:
  std::size_t size() const { return count_; }

  void push(const StateVector& state) {
    if (!boxed_.empty() || (count_ > 0 && state.size() != width_)) [[unlikely]] {
      push_boxed(state);
      return;
    }
    width_ = state.size();
    Slot* to = new_slots(count_);
    for (const StateValue& v : state) *to++ = pack(v);
    ++count_;
  }

  // Makes `out` a copy of state `i`.
  void load(std::size_t i, StateVector& out) const {
    if (!boxed_.empty()) [[unlikely]] {
      out = boxed_[i];
      return;
    }
    if (out.size() != width_) out = StateVector(width_);
    if (width_ == 0) return;
    const Slot* from = slots(i);
    for (std::size_t k = 0; k < width_; ++k) unpack(from[k], out[k]);
  }

  // Appends the states of `other` after these, in order.
  void append(PackedStates&& other) {
    if (other.count_ == 0) return;
    if (boxed_.empty() && other.boxed_.empty() && (count_ == 0 || other.width_ == width_)) {
      width_ = other.width_;
      const std::uint64_t base = heavy_.size();
      for (std::size_t i = 0; i < other.count_ && width_ > 0; ++i) {
        const Slot* from = other.slots(i);
        Slot* to = new_slots(count_ + i);
        for (std::size_t k = 0; k < width_; ++k) {
          to[k] = from[k];
          if (to[k].kind == kHeavy) to[k].bits += base;
        }
      }
      count_ += other.count_;
      for (StateValue& v : other.heavy_) heavy_.push_back(std::move(v));
    } else {
      StateVector state;
      for (std::size_t i = 0; i < other.count_; ++i) {
        other.load(i, state);
        push_boxed(state);
      }
    }
    other.release();
  }

  // Drops every state and releases the storage.
  void release() {
    std::vector<std::unique_ptr<Slot[]>>().swap(blocks_);
    std::vector<StateValue>().swap(heavy_);
    std::vector<StateVector>().swap(boxed_);
    count_ = 0;
    width_ = 0;
  }

  // Bytes held for the states (allocated, the values kept aside included).
  std::size_t bytes() const {
    return blocks_.size() * (kBlockStates * width_ * sizeof(Slot)) +
           blocks_.capacity() * sizeof(void*) + heavy_.capacity() * sizeof(StateValue) +
           boxed_.capacity() * sizeof(StateVector);
  }

 private:
  struct Slot {
    std::uint64_t bits;  // the scalar's payload, or the index in heavy_
    std::uint8_t kind;   // a ValueKind, or kHeavy
  };
  static_assert(sizeof(Slot) == 16);
  static constexpr std::uint8_t kHeavy = 0xFF;
  // States per block. Blocks never move, and the storage stays within a block of the states
  // held (a doubling vector holds up to twice, and three times while it grows).
  static constexpr std::size_t kBlockShift = 12;
  static constexpr std::size_t kBlockStates = std::size_t{1} << kBlockShift;

  const Slot* slots(std::size_t i) const {
    return blocks_[i >> kBlockShift].get() + (i & (kBlockStates - 1)) * width_;
  }
  // The slots of the next state, `i` (== count_ or later), in a new block when the last one
  // is full.
  Slot* new_slots(std::size_t i) {
    if (width_ == 0) return nullptr;
    if ((i >> kBlockShift) == blocks_.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<Slot[]>(kBlockStates * width_));
    }
    return blocks_[i >> kBlockShift].get() + (i & (kBlockStates - 1)) * width_;
  }

  Slot pack(const StateValue& v) {
    const Value& value = v.get();
    Slot slot{0, static_cast<std::uint8_t>(value.kind())};
    switch (value.kind()) {
      case ValueKind::Null:
        break;
      case ValueKind::Bool:
        slot.bits = value.bool_value() ? 1 : 0;
        break;
      case ValueKind::I64:
        slot.bits = static_cast<std::uint64_t>(value.i64_value());
        break;
      case ValueKind::U64:
        slot.bits = value.u64_value();
        break;
      case ValueKind::F64: {
        const double d = value.f64_value();
        std::memcpy(&slot.bits, &d, sizeof d);
        break;
      }
      default:
        slot.kind = kHeavy;
        slot.bits = heavy_.size();
        heavy_.push_back(v);
        break;
    }
    return slot;
  }

  void unpack(const Slot& slot, StateValue& out) const {
    switch (slot.kind) {
      case static_cast<std::uint8_t>(ValueKind::Null):
        out.assign(Value());
        break;
      case static_cast<std::uint8_t>(ValueKind::Bool):
        out.assign(Value::boolean(slot.bits != 0));
        break;
      case static_cast<std::uint8_t>(ValueKind::I64):
        out.assign(Value::i64(static_cast<std::int64_t>(slot.bits)));
        break;
      case static_cast<std::uint8_t>(ValueKind::U64):
        out.assign(Value::u64(slot.bits));
        break;
      case static_cast<std::uint8_t>(ValueKind::F64): {
        double d;
        std::memcpy(&d, &slot.bits, sizeof d);
        out.assign(Value::f64(d));
        break;
      }
      default:
        out = heavy_[slot.bits];
        break;
    }
  }

  // Moves every state kept so far into boxed_ (once), then appends `state` there.
  [[gnu::noinline]] void push_boxed(const StateVector& state) {
    if (boxed_.empty() && count_ > 0) {
      std::vector<StateVector> all(count_);
      for (std::size_t i = 0; i < count_; ++i) load(i, all[i]);
      std::vector<std::unique_ptr<Slot[]>>().swap(blocks_);
      std::vector<StateValue>().swap(heavy_);
      boxed_ = std::move(all);
    }
    boxed_.push_back(state);
    ++count_;
  }

  std::vector<std::unique_ptr<Slot[]>> blocks_;  // width_ slots per state, states in order
  std::vector<StateValue> heavy_;  // the values that are not scalars
  std::vector<StateVector> boxed_;  // every state, once widths differed
  std::size_t count_ = 0;
  std::size_t width_ = 0;
};

}  // namespace qv
