"""Building graphs from Arrow tables, counts, degrees, payload replacement, module basics."""
import inspect
import os
import threading

import polars as pl
import pyarrow as pa
import pytest

import _quarvel
from conftest import edge_table, node_table, u64


def test_module_basics():
    assert "standard Python extension" in _quarvel.__doc__
    assert _quarvel.worker_thread_count() == len(os.sched_getaffinity(0))
    assert str(inspect.signature(_quarvel.Graph)) == "(nodes, edges)"
    assert str(inspect.signature(_quarvel.Graph.set_payloads)) == "(self, nodes, edges)"
    g = _quarvel.Graph(node_table([0]), edge_table([]))
    assert str(inspect.signature(g.set_payloads)) == "(nodes, edges)"
    for name in ["degrees", "in_degrees", "out_degrees"]:
        assert str(inspect.signature(getattr(_quarvel.Graph, name))) == "(self)"
        assert str(inspect.signature(getattr(g, name))) == "()"
    assert str(inspect.signature(_quarvel.worker_thread_count)) == "()"
    assert _quarvel.Graph.set_payloads.__doc__.startswith(
        "Replaces the payload tables in place, reusing the existing topology.\n\n"
    )


def test_counts_and_degrees_with_self_loop_and_parallel_edges():
    g = _quarvel.Graph(
        node_table([10, 20, 30]),
        edge_table([(1, 10, 20), (2, 10, 20), (3, 20, 20)]),
    )
    assert (g.node_count, g.edge_count) == (3, 3)
    assert g.out_degrees() == [2, 1, 0]
    assert g.in_degrees() == [0, 3, 0]
    assert g.degrees() == [2, 4, 0]


@pytest.mark.parametrize(
    "id_type", [pa.string(), pa.large_string(), pa.string_view()], ids=["utf8", "large", "view"]
)
def test_string_id_layouts(id_type):
    nodes = pa.table({"id": pa.array(["a", "b"], id_type)})
    edges = pa.table(
        {"id": pa.array(["x"], pa.string()), "src": pa.array(["a"], id_type), "dest": pa.array(["b"], pa.large_string())}
    )
    g = _quarvel.Graph(nodes, edges)
    assert g.out_degrees() == [1, 0]


def test_polars_frames_and_empty_tables():
    g = _quarvel.Graph(
        pl.DataFrame({"id": ["a", "b", "c"], "type": ["x", "y", "x"]}),
        pl.DataFrame({"id": ["e"], "src": ["c"], "dest": ["a"], "w": [1.5]}),
    )
    assert g.in_degrees() == [1, 0, 0]
    g = _quarvel.Graph(
        pl.DataFrame({"id": pl.Series([0, 1], dtype=pl.UInt64)}),
        pl.DataFrame({"id": pl.Series([], dtype=pl.UInt64), "src": pl.Series([], dtype=pl.UInt64),
                      "dest": pl.Series([], dtype=pl.UInt64)}),
    )
    assert g.degrees() == [0, 0]
    empty = _quarvel.Graph(node_table([]), edge_table([]))
    assert (empty.node_count, empty.edge_count, empty.degrees()) == (0, 0, [])


@pytest.mark.parametrize(
    "nodes, edges, message",
    [
        (pa.table({"id": pa.array([1], pa.int64())}), edge_table([]),
         "validation failed for nodes table: 'id' must be UInt64 or string (actual type: Int64)"),
        (node_table([0], type=pa.array([1], pa.int32())), edge_table([]),
         "validation failed for nodes table: 'type' must be a string when present"),
        (node_table([0, 1]), pa.table({"id": ["x"], "src": u64([0]), "dest": u64([1])}),
         "validation failed for edges table: 'id' must use the same ID type as nodes.id"),
        (node_table([0, 1]), pa.table({"id": u64([0]), "src": u64([0])}),
         "validation failed for edges table: Missing the 'dest' column"),
        (node_table(["a", "a"]), edge_table([]) , None),
        (pa.table({"id": pa.array([0, None], pa.uint64())}), edge_table([]), "nodes row 1 has null id"),
        (node_table([]), edge_table([(0, 7, 8)]), "edge row 0 references missing src 7"),
        (node_table(["a"]), edge_table([("e", "a", "b\n")]), 'edge row 0 references missing dest "b\\n"'),
        (node_table([0, 1]), edge_table([(3, 0, 1), (3, 1, 0)]), "duplicate edge id 3"),
        (node_table(["a"]), edge_table([("e", "a", "a"), ("e", "a", "a")]), 'duplicate edge id "e"'),
    ],
)
def test_bad_tables_raise_value_error(nodes, edges, message):
    if message is None:  # string nodes with u64 edges: kind mismatch on the edge table
        message = "validation failed for edges table: 'id' must use the same ID type as nodes.id"
    with pytest.raises(ValueError) as err:
        _quarvel.Graph(nodes, edges)
    assert str(err.value) == message


def test_duplicate_string_node_id():
    with pytest.raises(ValueError, match='^duplicate node id "a"$'):
        _quarvel.Graph(node_table(["a", "a"]), edge_table([("e", "a", "a")]))


def test_table_shape_and_argument_errors():
    two_batches = pa.Table.from_batches([pa.record_batch({"id": u64([0])}), pa.record_batch({"id": u64([1])})])
    with pytest.raises(ValueError, match="^nodes must be a single Arrow record batch$"):
        _quarvel.Graph(two_batches, two_batches)
    with pytest.raises(ValueError, match="^edges must be a single Arrow record batch$"):
        _quarvel.Graph(node_table([0]), pa.concat_tables([edge_table([(0, 0, 0)])] * 2))
    with pytest.raises(TypeError, match="^argument 'edges': "):
        _quarvel.Graph(node_table([0]), {"id": [0]})
    with pytest.raises(TypeError, match="^argument 'nodes': "):
        _quarvel.Graph(None, edge_table([]))


def test_set_payloads():
    g = _quarvel.Graph(node_table([0, 1], w=pa.array([1, 2])), edge_table([(0, 0, 1)]))
    with pytest.raises(ValueError, match="^projected nodes table has 3 rows but topology expects 2$"):
        g.set_payloads(pa.table({"w": [1, 2, 3]}), pa.table({"x": [1]}))
    with pytest.raises(ValueError, match="^projected edges table has 2 rows but topology expects 1$"):
        g.set_payloads(pa.table({"w": [1, 2]}), pa.table({"x": [1, 2]}))
    assert g.set_payloads(pa.table({"w": [5, 6]}), pa.table({"x": [1]})) is None
    assert g.degrees() == [1, 1]  # topology untouched


def test_graph_is_bound_to_its_thread():
    g = _quarvel.Graph(node_table([0]), edge_table([]))
    errors = []

    def use():
        try:
            g.node_count
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 1 and "Graph" in errors[0] and "another thread" in errors[0]
    assert g.node_count == 1
