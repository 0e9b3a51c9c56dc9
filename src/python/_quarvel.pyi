"""Type stub for quarvel's extension module `_quarvel`."""

from os import PathLike
from typing import Any, Literal, Mapping, Sequence

GraphId = int | str

def worker_thread_count() -> int:
    """Number of threads of the worker pool that parallel searches run on."""

class Graph:
    """A directed property graph held in memory.

    nodes: an Arrow table (pyarrow Table, Polars DataFrame, ... anything exporting
    __arrow_c_stream__) with an 'id' column (UInt64 or string) and payload columns.
    edges: an Arrow table with 'id', 'src', 'dest' of the same id kind and payload columns.
    """

    def __init__(self, nodes: Any, edges: Any) -> None: ...
    @staticmethod
    def from_parquet(
        nodes: str | PathLike[str],
        edges: str | PathLike[str],
        payloads: Literal["eager", "lazy"] = "eager",
        cache_bytes: int | None = None,
        any_integer_ids: bool = False,
    ) -> Graph:
        """cache_bytes: the byte budget of the graph's cache of decoded payloads (row groups read
        by lazy searches, records decoded for typed kernels); 1 GiB when None."""
    def set_payloads(self, nodes: Any, edges: Any) -> None: ...
    @property
    def node_count(self) -> int: ...
    @property
    def edge_count(self) -> int: ...
    def degrees(self) -> list[int]: ...
    def in_degrees(self) -> list[int]: ...
    def out_degrees(self) -> list[int]: ...
    def bfs(self, start: GraphId, max_depth: int | None = None) -> list[GraphId]: ...
    def dfs(self, start: GraphId, max_depth: int | None = None) -> list[GraphId]: ...
    def reachable_nodes(self, start: GraphId) -> list[GraphId]: ...
    def shortest_path(self, source: GraphId, target: GraphId) -> list[GraphId] | None: ...
    def weakly_connected_components(self) -> list[list[GraphId]]: ...
    def search(self, traversal: Traversal) -> SearchResult:
        """Runs an expression-kernel search. Options no search accepts (max_visits_per_node=0)
        raise ValueError; every error of the search itself raises RuntimeError."""
    def search_kernel(
        self,
        name: str,
        params: Any,
        start_nodes: Sequence[GraphId],
        max_depth: int | None = None,
        max_paths: int | None = None,
        strategy: Literal["dfs", "bfs"] = "dfs",
        parallel: bool = True,
        intermediate_states: bool = False,
        progress: bool = False,
        max_visits_per_node: int = 1,
    ) -> SearchResult:
        """Runs the native kernel registered as `name`, built from `params` (converted to JSON and
        passed unchanged: node-valued parameters must already be external ids). `params` and
        option errors (max_visits_per_node=0) raise ValueError, search errors RuntimeError."""
    def search_kernel_batches(
        self,
        name: str,
        params: Any,
        start_nodes: Sequence[GraphId],
        max_depth: int | None = None,
        max_paths: int | None = None,
        strategy: Literal["dfs", "bfs"] = "dfs",
        parallel: bool = True,
        intermediate_states: bool = False,
        progress: bool = False,
        max_visits_per_node: int = 1,
        batch_size: int = 1024,
        format: Literal["tuples", "arrow"] = "tuples",
    ) -> SearchStream:
        """A stream of the same search as search_kernel: lists of at most batch_size path tuples,
        or with format="arrow" pyarrow.RecordBatches in the columns of SearchResult.to_arrow()."""
    def search_batches(
        self, traversal: Traversal, batch_size: int = 1024, format: Literal["tuples", "arrow"] = "arrow"
    ) -> SearchStream:
        """A stream of the expression search Graph.search would run, under the rules of
        search_kernel_batches (each batch computed without the GIL, set_payloads refused while it
        is open, close() and with). format="arrow" (the default here): pyarrow.RecordBatches of at
        most batch_size rows in the columns of SearchResult.to_arrow(); format="tuples": lists of
        path tuples. batch_size=0 and a bad format raise ValueError, a kernel that does not bind to
        the graph RuntimeError; errors of the search come with the batch they happen in."""

class Kernel:
    """A search kernel written as Polars expressions (or their JSON text)."""

    def __init__(
        self, visit: Any, next_state: Mapping[str, Any], stop: Any, initial_state: Mapping[str, Any]
    ) -> None: ...

class Traversal:
    """A kernel with start nodes and search options, ready for Graph.search."""

    def __init__(
        self,
        kernel: Kernel,
        start_nodes: Sequence[GraphId],
        max_depth: int | None = None,
        max_paths: int | None = None,
        strategy: Literal["dfs", "bfs"] = "dfs",
        parallel: bool = True,
        intermediate_states: bool = False,
        progress: bool = False,
        max_visits_per_node: int = 1,
    ) -> None: ...

class SearchResult:
    """The paths a search found, in the order it found them, and its statistics.

    As a table (`to_arrow`, `to_polars`, `__arrow_c_stream__`, built in C++ without a Python
    object per path), one row per path, columns in this order:

    - `start`: the start node's id.
    - `nodes`: large_list of node ids, start node first.
    - `edges`: large_list of edge ids, in path order.
    - one column per state variable, named as the variable, in the kernel's order (expression
      kernels order their variables by name); a variable named `start`, `nodes`, `edges` or
      `intermediate_states` gets its column as `state.<name>`.
    - `intermediate_states`: large_list of struct (one field per variable, under its own name),
      one element per node; only when the search was asked for intermediate states.

    Ids are uint64 on u64 graphs and large_string on string graphs. A state column's type holds
    every value of its variable (final and intermediate states alike): bool; int64 (uint64 when a
    value exceeds int64 and none is negative); float64 when floats occur (integers among them
    become floats); large_string; large_list of the items' type; struct of every field name seen,
    in first-seen order (a missing field is null); null when every value is None. Where values of
    one variable do not go together (a string and a number, a list and a struct, at any depth;
    a negative integer and one above int64's range) the column holds each value's JSON text
    (large_string; None stays null, NaN and infinities become JSON null).
    """

    @property
    def paths(self) -> list[SearchPath]: ...
    @property
    def stats(self) -> SearchStats: ...
    def _take_paths(
        self,
    ) -> list[tuple[list[GraphId], list[GraphId], dict[str, Any], list[dict[str, Any]] | None]]: ...
    def __len__(self) -> int: ...
    def to_arrow(self) -> Any:
        """The paths as a pyarrow.Table with the columns above (one record batch per 2**20
        rows)."""
    def to_polars(self) -> Any:
        """The paths as a polars.DataFrame with the columns above. Polars is imported when this
        is called: ImportError naming `pip install polars` when it is missing."""
    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """An 'arrow_array_stream' PyCapsule over the same table, so that pyarrow.table(result),
        polars.DataFrame(result) and DuckDB (`duckdb.sql("from result")`) read it directly.
        requested_schema is not applied: the stream has the schema above."""

PathTuple = tuple[list[GraphId], list[GraphId], dict[str, Any], list[dict[str, Any]] | None]

class SearchStream:
    """Batches of a search (search_kernel_batches, search_batches); each __next__ computes one
    batch without the GIL.

    A stream of record batches types each batch's state columns by every value it has handed
    out so far (the rules of SearchResult), so a column's type only widens from one batch to the
    next, and the last batch has the schema the whole result's to_arrow() would have."""

    def __iter__(self) -> SearchStream: ...
    def __next__(self) -> list[PathTuple] | list[Any] | Any: ...
    def __enter__(self) -> SearchStream: ...
    def __exit__(self, _ty: Any, _value: Any, _traceback: Any) -> None: ...
    def close(self) -> None: ...
    @property
    def stats(self) -> SearchStats: ...
    def _set_path_factory(self, factory: Any) -> None:
        """Tuple streams only: ValueError on a stream of record batches."""

class SearchStats:
    @property
    def start_nodes(self) -> int: ...
    @property
    def path_entries(self) -> int: ...
    @property
    def evaluated_edges(self) -> int: ...
    @property
    def parallel_edges(self) -> int: ...
    @property
    def accepted_edges(self) -> int: ...
    @property
    def rejected_edges(self) -> int: ...
    @property
    def skipped_revisits(self) -> int: ...
    @property
    def stopped_paths(self) -> int: ...
    @property
    def max_depth(self) -> int: ...
    @property
    def materialized_node_payloads(self) -> int: ...
    @property
    def materialized_edge_payloads(self) -> int: ...
    @property
    def lazy_payload_read_calls(self) -> int: ...
    @property
    def lazy_payload_requested_rows(self) -> int: ...
    @property
    def lazy_payload_selected_rows(self) -> int: ...
    @property
    def lazy_payload_row_groups(self) -> int: ...

class SearchPath:
    @property
    def nodes(self) -> list[GraphId]: ...
    @property
    def edges(self) -> list[GraphId]: ...
    @property
    def state(self) -> dict[str, Any]: ...
    @property
    def intermediate_states(self) -> list[dict[str, Any]] | None: ...
