"""quarvel: an in-memory directed property graph with kernel-driven path search.

This package re-exports the compiled module `_quarvel` (whose classes and behaviour are
documented in its stub, `_quarvel.pyi`) and is the home of the pure-Python additions built on
it. `import quarvel as qv` gives the same `Graph`, `Kernel`, `Traversal` ... as
`import _quarvel`; code written against either keeps working.

Additions: `quarvel.from_frames(nodes, edges)` and `quarvel.from_files(nodes, edges, payloads=...)`
build graphs from tables and Parquet files as data frame libraries write them (Int64 ids,
chunked tables, `src_id`/`dest_id`); see `quarvel.frames`.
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

from quarvel.frames import from_files, from_frames  # noqa: E402

__all__ = [
    "Graph",
    "Kernel",
    "SearchPath",
    "SearchResult",
    "SearchStats",
    "SearchStream",
    "Traversal",
    "worker_thread_count",
    "from_files",
    "from_frames",
]
