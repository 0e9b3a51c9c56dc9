// Vectors for the large arrays of the adjacency: elements are left uninitialised when the vector
// grows, and allocations of several megabytes ask for huge pages.
//
// A counting sort writes every slot of its output exactly once. Zero-filling the output first
// would touch every page on one thread before the scatter touches them again; left alone, each
// page is first touched (and zeroed by the kernel) by whichever worker writes it, in parallel.
// Everything else behaves as std::vector: `v.resize(n, 0)` or `v.assign(n, 0)` still fill.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "graph/huge_pages.h"

namespace qv {

template <class T>
class BigAllocator : public std::allocator<T> {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BigAllocator<U>;
  };
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>::allocate(n);
    advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  // Value-initialisation (what resize(n) asks for) leaves the element as it is.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T, class U>
bool operator==(const BigAllocator<T>&, const BigAllocator<U>&) noexcept {
  return true;
}

// A vector of 32-bit ids or offsets whose resize(n) does not fill.
using U32Vector = std::vector<std::uint32_t, BigAllocator<std::uint32_t>>;

}  // namespace qv
