"""Graphs from the tables and files that data frame libraries write.

`_quarvel.Graph` takes exactly UInt64 or string ids in one record batch. Polars (and pandas, and
most SQL engines) write integer ids as Int64, and hand over tables in several chunks. The two
functions here accept those as they come:

- any integer id type (Int8 to Int64, UInt8 to UInt64) whose values are all non-negative; a
  negative id is refused with a ValueError naming the table, column and row of the first one;
- tables in several chunks (combined, which copies only columns that have more than one chunk);
- `src_id` / `dest_id` as the edge endpoint columns, as `Graph.from_parquet` reads them (when both
  spellings are present, the `_id` one is used and the other left out);
- dictionary-encoded string ids (Polars' Categorical), decoded.

Whatever is already in the form `_quarvel.Graph` takes is passed on without a copy: a signed or
narrower integer id column is cast to UInt64 once, after its minimum was checked.
"""
from __future__ import annotations

import os
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

import _quarvel

__all__ = ["from_frames", "from_files"]

_NODE_IDS = ("id",)
_EDGE_IDS = ("id", "src", "dest")


def _to_table(obj: Any, what: str) -> pa.Table:
    if isinstance(obj, pa.Table):
        return obj
    if isinstance(obj, pa.RecordBatch):
        return pa.Table.from_batches([obj])
    if hasattr(obj, "__arrow_c_stream__"):  # Polars DataFrames, pandas, DuckDB results, ...
        return pa.table(obj)
    to_arrow = getattr(obj, "to_arrow", None)
    if callable(to_arrow):
        table = to_arrow()
        return table if isinstance(table, pa.Table) else pa.table(table)
    raise TypeError(f"{what}: expected an Arrow table, a Polars DataFrame or an object exporting "
                    f"__arrow_c_stream__, got {type(obj).__name__}")


def _endpoint_names(table: pa.Table) -> pa.Table:
    names = table.column_names
    renamed, keep = [], []
    for i, name in enumerate(names):
        if name in ("src", "dest") and f"{name}_id" in names:
            continue  # the _id spelling wins, as in Parquet files
        keep.append(i)
        renamed.append(name[:-3] if name in ("src_id", "dest_id") else name)
    if len(keep) == len(names) and renamed == names:
        return table
    return pa.Table.from_arrays([table.column(i) for i in keep], names=renamed)


def _id_column(column: pa.ChunkedArray, what: str, name: str) -> pa.ChunkedArray:
    kind = column.type
    if pa.types.is_dictionary(kind):
        column = column.cast(kind.value_type)
        kind = column.type
    if not pa.types.is_integer(kind) or kind == pa.uint64():
        return column  # UInt64 and strings as they are; anything else gets _quarvel's own message
    if pa.types.is_signed_integer(kind) and len(column) > 0:
        lowest = pc.min(column).as_py()
        if lowest is not None and lowest < 0:
            row = pc.index(pc.less(column, 0), True).as_py()
            raise ValueError(f"{what} table: column {name!r} holds the negative id {column[row].as_py()} "
                             f"in row {row}; ids must be non-negative")
    return column.cast(pa.uint64())


def _prepare(obj: Any, what: str, id_names: tuple[str, ...]) -> pa.Table:
    table = _to_table(obj, what)
    if what == "edges":
        table = _endpoint_names(table)
    for name in id_names:
        if table.column_names.count(name) != 1:
            continue  # missing or repeated: _quarvel.Graph names the problem
        i = table.column_names.index(name)
        column = table.column(i)
        prepared = _id_column(column, what, name)
        if prepared is not column:
            table = table.set_column(i, name, prepared)
    if any(c.num_chunks != 1 for c in table.columns):
        table = table.combine_chunks()
    return table


def from_frames(nodes: Any, edges: Any) -> _quarvel.Graph:
    """A Graph from a node table and an edge table as data frame libraries produce them.

    nodes, edges: pyarrow Tables or RecordBatches, Polars DataFrames, or anything exporting
    ``__arrow_c_stream__``. Ids may be of any integer type with non-negative values, or strings;
    the edge endpoints may be called ``src``/``dest`` or ``src_id``/``dest_id``; tables may come
    in several chunks. Everything else is as for ``Graph(nodes, edges)``, whose checks (unique
    ids, endpoints that are nodes, ...) still apply and raise ValueError.
    """
    return _quarvel.Graph(_prepare(nodes, "nodes", _NODE_IDS), _prepare(edges, "edges", _EDGE_IDS))


def _signed_ids(path: Any, names: tuple[str, ...]) -> bool:
    import pyarrow.parquet as pq

    schema = pq.read_schema(os.fspath(path))
    return any(name in schema.names and pa.types.is_integer(schema.field(name).type)
               and schema.field(name).type != pa.uint64() for name in names)


def from_files(nodes: Any, edges: Any, payloads: str = "eager",
               cache_bytes: int | None = None) -> _quarvel.Graph:
    """A Graph from a node and an edge Parquet file, whatever integer type their ids have.

    As ``Graph.from_parquet`` (``payloads="eager"`` or ``"lazy"``, ``cache_bytes``), with id,
    source and target columns of any integer type whose values are all non-negative (Polars
    writes Int64) read as UInt64; a negative id raises ValueError naming its file, column and row.
    """
    return _quarvel.Graph.from_parquet(nodes, edges, payloads=payloads, cache_bytes=cache_bytes,
                                       any_integer_ids=True)
