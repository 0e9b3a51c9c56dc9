// How a graph store refers to the graph and to decoded record lists: borrowed, for a run that
// ends before the data can change, or by a share, for a stream that outlives the call that
// opened it.
#pragma once

#include <memory>
#include <utility>

namespace qv {

template <class T>
class OwnerHandle {
 public:
  // The caller guarantees that `value` outlives the handle and everything built on it.
  static OwnerHandle borrowed(const T& value) { return OwnerHandle(&value, nullptr); }
  // Keeps `value` alive as long as the handle; `value` must not be null.
  static OwnerHandle shared(std::shared_ptr<const T> value) {
    const T* ptr = value.get();
    return OwnerHandle(ptr, std::move(value));
  }

  const T& get() const { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_; }
  bool is_shared() const { return share_ != nullptr; }

 private:
  OwnerHandle(const T* ptr, std::shared_ptr<const T> share) : ptr_(ptr), share_(std::move(share)) {}

  const T* ptr_;
  std::shared_ptr<const T> share_;  // null when borrowed
};

}  // namespace qv
