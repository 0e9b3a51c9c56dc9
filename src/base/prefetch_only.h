// QV_PREFETCH_ONLY marks a function made only of cache prefetches (or of calls to such
// functions, perhaps with the arithmetic that picks the addresses).
//
// GCC judges such a function to have no effect and drops calls to it, and the search loses its
// cache hints (a search over a graph much larger than the cache then takes about twice as long).
// Always inlining the function keeps its prefetches at the call site.
#pragma once

#define QV_PREFETCH_ONLY [[gnu::always_inline]]
