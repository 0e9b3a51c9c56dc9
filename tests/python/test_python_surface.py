"""The Python surface under misuse: objects made without __init__, __init__ run twice, Python code
running inside set_payloads, and the messages and exception classes of errors that used to
mislead."""
import gc

import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _quarvel
from conftest import edge_table, node_table

WB = "weighted_budget"
FIVE = {"weight_col": "w", "budget": 2, "target": 9}


def five_tables(weights=None):
    """0 -> i -> 9 for i in 1..5: five paths to target 9 with budget 2."""
    nodes = node_table([0, 1, 2, 3, 4, 5, 9])
    rows = [(i, 0, i) for i in range(1, 6)] + [(10 + i, i, 9) for i in range(1, 6)]
    return nodes, edge_table(rows, w=weights if weights is not None else pa.array([1] * 10, pa.int64()))


@pytest.fixture
def five_paths():
    return _quarvel.Graph(*five_tables())


def write_files(tmp_path, nodes, edges):
    node_path, edge_path = tmp_path / "nodes.parquet", tmp_path / "edges.parquet"
    pq.write_table(nodes, node_path, compression="none")
    pq.write_table(edges, edge_path, compression="none")
    return node_path, edge_path


def blank(cls):
    return cls.__new__(cls)


def kernel():
    return _quarvel.Kernel(pl.lit(True), {}, pl.lit(True), {})


# Each use of an object that __new__ made without __init__.
UNINITIALISED = [
    ("Graph", lambda g: blank(_quarvel.Graph).node_count),
    ("Graph", lambda g: blank(_quarvel.Graph).degrees()),
    ("Graph", lambda g: blank(_quarvel.Graph).bfs(0)),
    ("Graph", lambda g: blank(_quarvel.Graph).search_kernel(WB, FIVE, [0])),
    ("Graph", lambda g: blank(_quarvel.Graph).set_payloads(*five_tables())),
    ("Kernel", lambda g: _quarvel.Traversal(blank(_quarvel.Kernel), [0])),
    ("Traversal", lambda g: g.search(blank(_quarvel.Traversal))),
    ("SearchStream", lambda g: next(blank(_quarvel.SearchStream))),
    ("SearchStream", lambda g: blank(_quarvel.SearchStream).close()),
    ("SearchStream", lambda g: blank(_quarvel.SearchStream).stats),
    ("SearchResult", lambda g: len(blank(_quarvel.SearchResult))),
    ("SearchResult", lambda g: blank(_quarvel.SearchResult).paths),
    ("SearchStats", lambda g: blank(_quarvel.SearchStats).evaluated_edges),
    ("SearchStats", lambda g: repr(blank(_quarvel.SearchStats))),
    ("SearchPath", lambda g: blank(_quarvel.SearchPath).nodes),
]


@pytest.mark.parametrize("name, use", UNINITIALISED)
def test_objects_without_init_raise(five_paths, name, use):
    with pytest.raises(RuntimeError, match=f"^{name} object is not initialised: it was created without __init__$"):
        use(five_paths)
    # The module and the graph are still fine.
    assert len(five_paths.search_kernel(WB, FIVE, [0]).paths) == 5


def test_init_runs_once(five_paths):
    nodes, edges = five_tables()
    other_nodes = node_table([7, 8])
    other_edges = edge_table([(0, 7, 8)])
    with pytest.raises(RuntimeError, match="^Graph object is already initialised; __init__ may run only once$"):
        five_paths.__init__(other_nodes, other_edges)
    assert five_paths.node_count == 7 and len(five_paths.search_kernel(WB, FIVE, [0]).paths) == 5
    k = kernel()
    with pytest.raises(RuntimeError, match="^Kernel object is already initialised"):
        k.__init__(pl.lit(True), {}, pl.lit(True), {})
    t = _quarvel.Traversal(k, [0])
    with pytest.raises(RuntimeError, match="^Traversal object is already initialised"):
        t.__init__(k, [1])
    # A blank object may still be initialised once, and then works.
    g = blank(_quarvel.Graph)
    g.__init__(nodes, edges)
    assert len(g.search_kernel(WB, FIVE, [0]).paths) == 5


def test_set_payloads_checks_again_after_importing(five_paths):
    nodes, edges = five_tables()
    opened = []

    class Sneaky:
        """A table whose export opens a stream on the graph being changed."""

        def __arrow_c_stream__(self, requested_schema=None):
            opened.append(five_paths.search_kernel_batches(WB, FIVE, [0]))
            return edges.__arrow_c_stream__(requested_schema)

    with pytest.raises(RuntimeError, match="^cannot replace payloads while a search stream is open$"):
        five_paths.set_payloads(nodes, Sneaky())
    # The stream opened during the import reads the payloads it was opened on.
    (stream,) = opened
    assert sum(len(batch) for batch in stream) == 5
    five_paths.set_payloads(nodes, edges)


@pytest.mark.parametrize("method, message", [
    ("search_kernel", 'unknown kernel "nope"; no legacy or typed native kernel is registered with that name'),
    ("search_kernel_batches", 'unknown kernel "nope"'),
])
@pytest.mark.parametrize("payloads", ["eager", "lazy"])
def test_unknown_kernel_on_parquet_graph(tmp_path, method, message, payloads):
    g = _quarvel.Graph.from_parquet(*write_files(tmp_path, *five_tables()), payloads=payloads)
    with pytest.raises(ValueError) as failure:
        getattr(g, method)("nope", FIVE, [0])
    assert str(failure.value) == message


@pytest.mark.parametrize("source", ["memory", "eager", "lazy"])
def test_weight_column_error_names_the_callers_column(tmp_path, source):
    nodes, edges = five_tables(weights=pa.array([1.0] * 10, pa.float64()))
    edges = edges.rename_columns(["id", "src", "dest", "fw"])
    g = (_quarvel.Graph(nodes, edges) if source == "memory"
         else _quarvel.Graph.from_parquet(*write_files(tmp_path, nodes, edges), payloads=source))
    with pytest.raises(RuntimeError) as failure:
        g.search_kernel(WB, {"weight_col": "fw", "budget": 2, "target": 9}, [0])
    text = str(failure.value)
    assert '"fw" must be an integer column' in text and '"weight"' not in text


@pytest.mark.parametrize("entry", ["search", "search_kernel", "search_kernel_batches"])
def test_max_visits_zero_is_a_value_error_everywhere(five_paths, entry):
    calls = {
        "search": lambda: five_paths.search(_quarvel.Traversal(kernel(), [0], max_visits_per_node=0)),
        "search_kernel": lambda: five_paths.search_kernel(WB, FIVE, [0], max_visits_per_node=0),
        "search_kernel_batches": lambda: five_paths.search_kernel_batches(WB, FIVE, [0], max_visits_per_node=0),
    }
    with pytest.raises(ValueError, match="^max_visits_per_node must be at least 1$"):
        calls[entry]()


def corrupt_column_page(path, column):
    """Overwrites the start of the first data page of `column` (its page header) with garbage."""
    offset = pq.ParquetFile(path).metadata.row_group(0).column(column).data_page_offset
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(b"\xff" * 16)


@pytest.mark.parametrize("payloads", ["eager", "lazy"])
def test_corrupt_data_page_names_the_file(tmp_path, payloads):
    node_path, edge_path = write_files(tmp_path, *five_tables())
    corrupt_column_page(edge_path, 3)  # the weight column
    if payloads == "eager":
        with pytest.raises(ValueError) as failure:
            _quarvel.Graph.from_parquet(node_path, edge_path)
    else:
        g = _quarvel.Graph.from_parquet(node_path, edge_path, payloads="lazy")
        with pytest.raises(RuntimeError) as failure:
            g.search_kernel(WB, FIVE, [0])
    assert str(edge_path) in str(failure.value)


def end_exhausted(s):
    for _ in s:
        pass


def end_closed_unpulled(s):
    s.close()


def end_dropped_unpulled(s):
    del s
    gc.collect()


def end_dropped_after_a_pull(s):
    next(s)
    del s
    gc.collect()


@pytest.mark.parametrize("end", [end_exhausted, end_closed_unpulled, end_dropped_unpulled,
                                 end_dropped_after_a_pull])
def test_stream_writes_its_final_progress_line_however_it_ends(five_paths, capfd, end):
    capfd.readouterr()
    end(five_paths.search_kernel_batches(WB, FIVE, [0], batch_size=1, progress=True))
    gc.collect()
    err = capfd.readouterr().err
    assert err.count("quarvel search done: ") == 1, err


def test_quarvel_package_is_the_compiled_module():
    import quarvel

    for name in set(quarvel.__all__) & set(dir(_quarvel)):
        assert getattr(quarvel, name) is getattr(_quarvel, name)
    assert isinstance(quarvel.Graph(*five_tables()), _quarvel.Graph)
