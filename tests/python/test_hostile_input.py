"""Hostile input: values nested past the limit, Arrow arrays whose buffers lie, files that are not
regular files, paths that are not UTF-8, and repeated topology column names. Each ends in a clean
exception, and the graph that saw it keeps working."""
import os
import re

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _quarvel
from conftest import edge_table, node_table

col = pl.col
LIMIT = 1000  # the deepest nesting of lists and structs a value may have


def nested(depth, leaf=0, wrap=lambda v: [v]):
    value = leaf
    for _ in range(depth):
        value = wrap(value)
    return value


def unwrap(value, step=lambda v: v[0] if isinstance(v, list) else None):
    """(levels, leaf) of a value nested through single lists (or `step`), without recursion: Python's
    own comparison of such values stops at its recursion limit, which is about as deep."""
    levels = 0
    while (inner := step(value)) is not None:
        value, levels = inner, levels + 1
    return levels, value


def chain_graph(length, **edge_payload):
    nodes = node_table(list(range(length + 1)))
    edges = edge_table([(k, k, k + 1) for k in range(length)], **edge_payload)
    return _quarvel.Graph(nodes, edges)


def search(graph, next_state=None, initial_state=None, visit=True, stop=False, **traversal):
    kernel = _quarvel.Kernel(pl.lit(True) if visit is True else visit, next_state or {},
                             pl.lit(False) if stop is False else stop, initial_state or {})
    traversal.setdefault("start_nodes", [0])
    return graph.search(_quarvel.Traversal(kernel, **traversal))


# ---- nesting -------------------------------------------------------------------------------


def self_containing_list():
    items = [1]
    items.append(items)
    return items


@pytest.mark.parametrize("value", [
    nested(30_000),
    nested(LIMIT + 1),
    nested(20_000, wrap=lambda v: {"a": v}),
    self_containing_list(),
], ids=["list-30000", "list-1001", "dict-20000", "cycle"])
def test_values_nested_past_the_limit_are_refused(value):
    message = f"^value nests lists and dicts deeper than {LIMIT} levels$"
    with pytest.raises(ValueError, match=message):
        _quarvel.Kernel(pl.lit(True), {}, pl.lit(False), {"x": value})
    g = chain_graph(3, w=pa.array([1, 1, 1], pa.int64()))
    params = {"weight_col": "w", "budget": 5, "target": 3, "p": value}
    with pytest.raises(ValueError, match=f"^params nests lists and dicts deeper than {LIMIT} levels$"):
        g.search_kernel("weighted_budget", params, [0])
    del params["p"]
    assert [p.nodes for p in g.search_kernel("weighted_budget", params, [0]).paths] == [[0, 1, 2, 3]]


def test_expression_texts_nested_past_the_reader_limit_are_refused():
    text = "[" * 30_000 + "]" * 30_000
    with pytest.raises(ValueError, match="^invalid visit expression: recursion limit exceeded at line 1 column 128$"):
        _quarvel.Kernel(text, {}, pl.lit(False), {})


@pytest.mark.parametrize("parallel", [False, True])
def test_deepest_allowed_state_is_copied_compared_and_cast_on_every_thread(parallel):
    deep = nested(LIMIT, leaf="x")
    g = chain_graph(40)
    result = search(
        g,
        next_state={"copy": col("state.deep"), "same": col("state.deep") == col("state.copy"),
                    "text": col("state.deep").cast(pl.String)},
        initial_state={"deep": deep, "copy": deep}, stop=col("dest.id") == 40,
        max_depth=40, parallel=parallel, strategy="bfs")
    (path,) = result.paths
    assert unwrap(path.state["copy"]) == (LIMIT, "x") and path.state["same"] is True
    assert path.state["text"] == "[" * LIMIT + '"x"' + "]" * LIMIT


@pytest.mark.parametrize("parallel", [False, True])
def test_state_growing_a_level_per_edge_stops_the_search_at_the_limit(parallel):
    # Every edge wraps the previous state in one more struct.
    g = chain_graph(LIMIT + 10)
    wrap = col("state.s").struct.with_fields(col("state.s").alias("inner"))
    message = f'^next_state "s" nests lists and structs deeper than {LIMIT} levels$'
    with pytest.raises(RuntimeError, match=message):
        search(g, next_state={"s": wrap}, initial_state={"s": {"inner": None}}, max_depth=None,
               parallel=parallel, strategy="dfs")
    # Up to the limit the same search succeeds, and the graph is unharmed.
    (path,) = search(g, next_state={"s": wrap}, initial_state={"s": {"inner": None}}, max_depth=None,
                     stop=col("dest.id") == LIMIT - 1, parallel=parallel, strategy="dfs").paths
    assert unwrap(path.state["s"], step=lambda v: v["inner"]) == (LIMIT - 1, {"inner": None})


# ---- Arrow arrays with invalid offsets --------------------------------------------------------


def utf8_from_offsets(offsets, data):
    """A string array straight from buffers: pyarrow's cheap validate() passes it, full does not."""
    array = pa.Array.from_buffers(pa.string(), len(offsets) - 1,
                                  [None, pa.py_buffer(np.array(offsets, np.int32).tobytes()),
                                   pa.py_buffer(data)])
    array.validate()
    with pytest.raises(pa.ArrowInvalid):
        array.validate(full=True)
    return array


def test_string_id_columns_with_invalid_offsets_are_refused_at_ingestion():
    good = pa.array(["a", "b", "c"])
    backwards = utf8_from_offsets([0, 2, 1, 3], b"abc")
    beyond = utf8_from_offsets([0, 1, 1000, 3], b"abc")
    edges = pa.table({"id": pa.array(["e0", "e1"]), "src": pa.array(["a", "b"]), "dest": pa.array(["b", "c"])})
    for bad in (backwards, beyond):
        with pytest.raises(ValueError, match="^validation failed for nodes table: invalid Arrow data in column 'id': "):
            _quarvel.Graph(pa.table({"id": bad}), edges)
        for column in ("id", "src", "dest"):
            broken = edges.set_column(edges.schema.get_field_index(column), column, bad.slice(0, 2))
            with pytest.raises(ValueError, match=f"^validation failed for edges table: invalid Arrow data in column '{column}': "):
                _quarvel.Graph(pa.table({"id": good}), broken)
    assert _quarvel.Graph(pa.table({"id": good}), edges).bfs("a") == ["a", "b", "c"]


@pytest.mark.parametrize("offsets", [[0, 2, 1, 3], [0, 1, 1000, 3]], ids=["backwards", "beyond-data"])
def test_payload_columns_with_invalid_offsets_fail_the_search_that_binds_them(offsets):
    bad = utf8_from_offsets(offsets, b"abc")
    g = chain_graph(3, s=bad, n=pa.array([1, 2, 3], pa.int64()))
    message = "^validation failed for edges table: invalid Arrow data in column 's': "
    for _ in range(2):  # the verdict is kept and given again
        for visit in (col("edge.s") == "b", col("edge.s").str.starts_with("b")):
            with pytest.raises(RuntimeError, match=message):
                search(g, visit=visit, max_depth=3)
        with pytest.raises(RuntimeError, match=message):
            search(g, next_state={"t": col("edge.s")}, max_depth=3, parallel=True)
        with pytest.raises((RuntimeError, ValueError), match=message):
            g.search_kernel("weighted_budget", {"weight_col": "s", "budget": 5, "target": 3}, [0])
    # Other columns of the same table still serve.
    (path,) = search(g, visit=col("edge.n") < 3, stop=col("dest.id") == 2, max_depth=3).paths
    assert path.nodes == [0, 1, 2]
    # Replaced payloads are checked afresh.
    nodes = node_table(list(range(4)), tag=utf8_from_offsets([0, 1, 1000, 2, 3], b"abc"))
    g.set_payloads(nodes, edge_table([(k, k, k + 1) for k in range(3)]))
    with pytest.raises(RuntimeError, match="^validation failed for nodes table: invalid Arrow data in column 'tag': "):
        search(g, visit=col("dest.tag") == "b", max_depth=3)


# ---- files and paths ----------------------------------------------------------------------------


@pytest.fixture
def graph_files(tmp_path):
    u = lambda v: pa.array(v, pa.uint64())  # noqa: E731
    pq.write_table(pa.table({"id": u([0, 1])}), tmp_path / "n.parquet")
    pq.write_table(pa.table({"id": u([0]), "src": u([0]), "dest": u([1])}), tmp_path / "e.parquet")
    return tmp_path / "n.parquet", tmp_path / "e.parquet"


@pytest.mark.parametrize("payloads", ["eager", "lazy"])
def test_files_that_are_not_regular_files_are_refused(tmp_path, graph_files, payloads):
    nodes, edges = graph_files
    fifo = tmp_path / "fifo.parquet"
    os.mkfifo(fifo)
    # Held open for reading and writing, so that even a blocking open would return at once.
    held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    try:
        for special in (str(fifo), "/dev/null"):
            for args in ((special, edges), (nodes, special)):
                with pytest.raises(ValueError, match=f"^failed to open {special}: not a regular file$"):
                    _quarvel.Graph.from_parquet(*args, payloads=payloads)
    finally:
        os.close(held)
    assert _quarvel.Graph.from_parquet(nodes, edges, payloads=payloads).bfs(0) == [0, 1]


@pytest.mark.parametrize("payloads", ["eager", "lazy"])
def test_paths_that_are_not_utf8_keep_their_message(tmp_path, graph_files, payloads):
    nodes, edges = graph_files
    raw = os.fsencode(tmp_path) + b"/caf\xe9-\xff.parquet"
    shown = f"{tmp_path}/caf\\xe9-\\xff.parquet"
    for path in (raw, os.fsdecode(raw)):
        for args in ((path, edges), (nodes, path)):
            with pytest.raises(ValueError, match=f"^failed to open {re.escape(shown)}: No such file or directory"):
                _quarvel.Graph.from_parquet(*args, payloads=payloads)
    # Valid UTF-8 beyond ASCII is shown as it is.
    with pytest.raises(ValueError, match=f"^failed to open {tmp_path}/café.parquet: "):
        _quarvel.Graph.from_parquet(tmp_path / "café.parquet", edges, payloads=payloads)


# ---- repeated topology columns --------------------------------------------------------------


def table_with(names, arrays):
    return pa.Table.from_arrays(arrays, names=names)


U = lambda v: pa.array(v, pa.uint64())  # noqa: E731
NODE_CASES = [
    (["id", "id"], [U([0, 1]), U([0, 1])], "id"),
    (["id", "type", "type"], [U([0, 1]), pa.array(["a", "b"]), pa.array([1, 2])], "type"),
]
EDGE_CASES = [
    (["id", "src", "dest", "id"], [U([0]), U([0]), U([1]), U([5])], "id"),
    (["id", "src", "dest", "src"], [U([0]), U([0]), U([1]), U([1])], "src"),
    (["id", "dest", "src", "dest"], [U([0]), U([1]), U([0]), U([0])], "dest"),
    (["id", "src", "dest", "type", "type"], [U([0]), U([0]), U([1]), pa.array(["t"]), pa.array([1])], "type"),
]
GOOD_NODES = (["id"], [U([0, 1])])
GOOD_EDGES = (["id", "src", "dest"], [U([0]), U([0]), U([1])])


def repeated_cases():
    for names, arrays, column in NODE_CASES:
        yield "nodes", (names, arrays), GOOD_EDGES, column
    for names, arrays, column in EDGE_CASES:
        yield "edges", GOOD_NODES, (names, arrays), column


@pytest.mark.parametrize("table, nodes, edges, column", list(repeated_cases()))
def test_repeated_topology_columns_are_refused_in_memory(table, nodes, edges, column):
    count = (nodes if table == "nodes" else edges)[0].count(column)
    with pytest.raises(ValueError, match=f"^validation failed for {table} table: column '{column}' appears {count} times$"):
        _quarvel.Graph(table_with(*nodes), table_with(*edges))


PARQUET_EDGE_CASES = EDGE_CASES + [
    (["id", "src_id", "dest", "src_id"], [U([0]), U([0]), U([1]), U([1])], "src_id"),
    (["id", "src", "dest_id", "dest_id"], [U([0]), U([0]), U([1]), U([0])], "dest_id"),
]


@pytest.mark.parametrize("payloads", ["eager", "lazy"])
def test_repeated_topology_columns_are_refused_from_parquet(tmp_path, payloads):
    cases = [("nodes", n, GOOD_EDGES, c) for *n, c in NODE_CASES]
    cases += [("edges", GOOD_NODES, e, c) for *e, c in PARQUET_EDGE_CASES]
    for k, (table, nodes, edges, column) in enumerate(cases):
        node_path, edge_path = tmp_path / f"n{k}.parquet", tmp_path / f"e{k}.parquet"
        pq.write_table(table_with(*nodes), node_path)
        pq.write_table(table_with(*edges), edge_path)
        count = (nodes if table == "nodes" else edges)[0].count(column)
        message = f"^validation failed for {table} table: column '{column}' appears {count} times$"
        with pytest.raises(ValueError, match=message):
            _quarvel.Graph.from_parquet(node_path, edge_path, payloads=payloads)
