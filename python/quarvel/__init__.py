"""quarvel: an in-memory directed property graph with kernel-driven path search.

This package re-exports the compiled module `_quarvel` (whose classes and behaviour are
documented in its stub, `_quarvel.pyi`) and is the home of the pure-Python additions built on
it. `import quarvel as qv` gives the same `Graph`, `Kernel`, `Traversal` ... as
`import _quarvel`; code written against either keeps working.

Additions: `quarvel.from_frames(nodes, edges)` and `quarvel.from_files(nodes, edges, payloads=...)`
build graphs from tables and Parquet files as data frame libraries write them (Int64 ids,
chunked tables, `src_id`/`dest_id`); see `quarvel.frames`.

Submodules, imported when first used (`quarvel.distributed` or `from quarvel import distributed`):
- `quarvel.distributed`: one search spread over the workers of a Ray cluster, giving the answer of
  a serial search (needs Ray: `pip install quarvel[distributed]`).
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


def __getattr__(name: str):
    # Submodules load on first use: `import quarvel` stays free of their dependencies (Ray).
    if name == "distributed":
        import importlib

        return importlib.import_module("quarvel.distributed")
    raise AttributeError(f"module 'quarvel' has no attribute {name!r}")
