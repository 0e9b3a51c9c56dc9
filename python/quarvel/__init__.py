"""quarvel: an in-memory directed property graph with kernel-driven path search.

This package re-exports the compiled module `_quarvel` (whose classes and behaviour are
documented in its stub, `_quarvel.pyi`) and is the home of the pure-Python additions built on
it. `import quarvel as qv` gives the same `Graph`, `Kernel`, `Traversal` ... as
`import _quarvel`; code written against either keeps working.
"""

from _quarvel import (
    Graph,
    Kernel,
    SearchPath,
    SearchResult,
    SearchStats,
    SearchStream,
    Traversal,
    worker_thread_count,
)

__all__ = [
    "Graph",
    "Kernel",
    "SearchPath",
    "SearchResult",
    "SearchStats",
    "SearchStream",
    "Traversal",
    "worker_thread_count",
]
