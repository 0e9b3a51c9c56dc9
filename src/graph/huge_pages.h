// Transparent huge pages for the large arrays that ingestion reads or writes at random.
//
// The node index, the seen-id bits and the adjacency arrays take tens of megabytes each and are
// accessed in random order, one row at a time: with 4 KiB pages nearly every access also misses
// the TLB and pays a page-table walk, and every first touch costs a page fault. Asking the kernel
// for 2 MiB pages before the first touch removes most of both. Where the system does not offer
// them (or refuses), this is a no-op and nothing else changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes). Call before the
// memory is first written.
inline void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < 2 * kHugePage) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace qv
