"""What a new user meets first: misspelt state names, lazily loaded graphs with expression kernels,
Int64 ids from Polars, progress in notebooks, the expressions reached for first, and errors that
say which part of the kernel failed."""
import contextlib
import io
import subprocess
import sys
import warnings

import polars as pl
import pyarrow as pa
import pytest

import _quarvel
import quarvel
from conftest import edge_table, node_table

col = pl.col
STATE_WARNING = "kernel reads state variables it never sets"


def kernel(visit=True, next_state=None, stop=False, initial_state=None):
    lit = lambda v: pl.lit(v) if isinstance(v, bool) else v  # noqa: E731
    return _quarvel.Kernel(lit(visit), next_state or {}, lit(stop), initial_state or {})


@pytest.fixture
def chain():
    """0 -> 1 -> 2 -> 3 with weights -1, 2, -3 and a mode per edge."""
    nodes = node_table([0, 1, 2, 3], kind=pa.array(["s", "m", "m", "t"]))
    edges = edge_table([(10, 0, 1), (11, 1, 2), (12, 2, 3)], w=pa.array([-1, 2, -3]),
                       mode=pa.array(["road", "rail", "road"]))
    return _quarvel.Graph(nodes, edges)


# ---- state variables read but never set --------------------------------------------------------

@pytest.mark.parametrize("parts, expected", [
    (dict(stop=col("state.cots") > 5, next_state={"cost": col("state.cost") + 1},
          initial_state={"cost": 0}), ["state.cots in stop"]),
    (dict(next_state={"cost": col("state.cost") + col("state.days")}, initial_state={"cost": 0}),
     ['state.days in next_state "cost"']),
    (dict(visit=col("state.legs") < 3, stop=col("state.legs") > 1, next_state={"b": col("state.a")}),
     ["state.legs in visit", 'state.a in next_state "b"', "state.legs in stop"]),
])
def test_kernel_warns_once_naming_each_unset_state_read(parts, expected):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kernel(**parts)
    assert len(caught) == 1 and caught[0].category is UserWarning
    text = str(caught[0].message)
    assert text.startswith(STATE_WARNING)
    assert text.split(": ", 1)[1].split("; ")[0] == ", ".join(expected)
    assert caught[0].filename == __file__  # points at the caller's line


def test_no_warning_when_every_read_is_set_and_the_read_stays_null(chain):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kernel(next_state={"cost": col("state.cost") + col("edge.w"), "n": col("state.n") + 1},
               stop=col("state.n") >= 1, initial_state={"cost": 0})
    # The warning changes nothing: the unset variable still reads as null, and the README's
    # filter silences it.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", message=STATE_WARNING)
        k = kernel(next_state={"seen": col("state.days")}, stop=True)
    (p,) = chain.search(_quarvel.Traversal(k, [0])).paths
    assert p.state == {"seen": None}


# ---- the part of the kernel an evaluation error came from --------------------------------------

@pytest.mark.parametrize("parts, message", [
    (dict(visit=col("edge.mode")), 'in visit expression: expected boolean expression, got Str("road")'),
    (dict(next_state={"a": col("state.a") + 1, "cost": col("edge.mode") + 1}, initial_state={"a": 0}),
     'in next_state "cost" expression: expected integer'),
    (dict(stop=col("edge.mode")), 'in stop expression: expected boolean expression, got Str("road")'),
    (dict(stop=col("edge.mode") < 1), "in stop expression: cannot compare values"),
])
def test_evaluation_errors_name_the_kernel_part(chain, parts, message):
    for parallel in (False, True):
        with pytest.raises(RuntimeError) as failure:
            chain.search(_quarvel.Traversal(kernel(**parts), [0], parallel=parallel))
        assert str(failure.value) == message


# ---- Python functions in a kernel --------------------------------------------------------------

def test_python_functions_are_refused_naming_the_argument():
    udf = col("edge.w").map_elements(lambda v: hash(v), return_dtype=pl.Int64)
    with pytest.raises(TypeError, match=r"^visit is a Python function \(function\): Python functions "
                                        r"cannot run inside a kernel"):
        _quarvel.Kernel(lambda edge: True, {}, pl.lit(False), {})
    with pytest.raises(TypeError, match=r'^next_state "cost" is a Python function'):
        _quarvel.Kernel(pl.lit(True), {"cost": lambda s: s + 1}, pl.lit(False), {})
    with pytest.raises(ValueError, match=r"^invalid stop expression: it calls a Python function "
                                         r"\(map_elements or map_batches\): Python functions cannot run"):
        _quarvel.Kernel(pl.lit(True), {}, udf > 1, {})
    with pytest.raises(ValueError, match=r'^invalid next_state "x" expression: it calls a Python function'):
        _quarvel.Kernel(pl.lit(True), {"x": col("edge.w").map_batches(lambda s: s)}, pl.lit(False), {})


# ---- is_in, abs and unary minus against Polars --------------------------------------------------

ONE_ROW = {
    "edge.i": pl.Series([-7], dtype=pl.Int64),
    "edge.u": pl.Series([5], dtype=pl.UInt64),
    "edge.f": pl.Series([-2.5], dtype=pl.Float64),
    "edge.n": pl.Series([None], dtype=pl.Int64),
    "edge.s": pl.Series(["rail"], dtype=pl.String),
    "edge.l": pl.Series([[1, None, -7]], dtype=pl.List(pl.Int64)),
}

AGREEING = [
    col("edge.s").is_in(["road", "rail"]),
    col("edge.s").is_in(["road"]),
    col("edge.s").is_in(pl.lit(["rail", None])),
    col("edge.i").is_in([-7, 3]),
    col("edge.i").is_in(pl.lit([1, 2])),
    col("edge.i").is_in([]),
    col("edge.i").is_in([1, None]),
    col("edge.n").is_in([1, None]),
    col("edge.n").is_in([1, None], nulls_equal=True),
    col("edge.n").is_in([1], nulls_equal=True),
    col("edge.i").is_in(col("edge.l")),
    col("edge.i").abs(),
    col("edge.u").abs(),
    col("edge.f").abs(),
    col("edge.n").abs(),
    -col("edge.i"),
    -col("edge.f"),
    -col("edge.n"),
    -(col("edge.i") * 3),
    (-col("edge.i")).abs() + col("edge.i").abs(),
    (col("edge.f").abs() > 2) & col("edge.s").is_in(["rail"]),
]


@pytest.fixture
def one_edge():
    frame = pl.DataFrame(ONE_ROW)
    edges = edge_table([(0, 0, 1)], **{name[5:]: frame[name].to_arrow() for name in ONE_ROW})
    return frame, _quarvel.Graph(node_table([0, 1]), edges)


@pytest.mark.parametrize("expr", AGREEING, ids=str)
def test_new_expressions_agree_with_polars_on_one_row(one_edge, expr):
    frame, g = one_edge
    want = frame.select(expr.alias("v")).item()
    (p,) = g.search(_quarvel.Traversal(kernel(next_state={"v": expr}, stop=True), [0])).paths
    assert p.state["v"] == want and type(p.state["v"]) is type(want)


@pytest.mark.parametrize("expr, want", [
    # Exact integers, as the binary operators give them: no wrap to the smallest Int64.
    (pl.lit(-2**63, dtype=pl.Int64).abs(), 2**63),
    (-pl.lit(-2**63, dtype=pl.Int64), 2**63),
    (-pl.lit(2**63, dtype=pl.UInt64), -2**63),
    # Below the Int64 range the result keeps its low 64 bits, as 0 - x does.
    (-pl.lit(2**64 - 1, dtype=pl.UInt64), 1),
    (pl.lit(0) - pl.lit(2**64 - 1, dtype=pl.UInt64), 1),
    # Values of different kinds are compared, not refused: 1 is 1.0, a string is no number.
    (col("edge.i").is_in([-7.0]), True),
    (col("edge.s").is_in([1, 2]), False),
])
def test_where_quarvel_differs_from_polars(one_edge, expr, want):
    _, g = one_edge
    (p,) = g.search(_quarvel.Traversal(kernel(next_state={"v": expr}, stop=True), [0])).paths
    assert p.state["v"] == want


@pytest.mark.parametrize("expr, message", [
    (-col("edge.s"), "expected number"),
    (col("edge.s").abs(), "expected number"),
    (col("edge.i").is_in(pl.lit(3)), "expected list"),
])
def test_new_expressions_refuse_wrong_kinds(one_edge, expr, message):
    _, g = one_edge
    with pytest.raises(RuntimeError, match=f'^in next_state "v" expression: .*{message}'):
        g.search(_quarvel.Traversal(kernel(next_state={"v": expr}, stop=True), [0]))


# ---- lazily loaded graphs serve expression kernels ---------------------------------------------

def write_files(tmp_path, modes=("road", "rail", "road"), **extra_edges):
    ids = {"id": pl.UInt64, "src_id": pl.UInt64, "dest_id": pl.UInt64}
    nodes = pl.DataFrame({"id": [0, 1, 2, 3], "kind": ["s", "m", "m", "t"], "spare": [1, 2, 3, 4]},
                         schema_overrides={"id": pl.UInt64})
    edges = pl.DataFrame({"id": [10, 11, 12], "src_id": [0, 1, 2], "dest_id": [1, 2, 3],
                          "cost": [1.5, 2.0, 4.0], "mode": list(modes), **extra_edges}, schema_overrides=ids)
    n, e = tmp_path / "nodes.parquet", tmp_path / "edges.parquet"
    nodes.write_parquet(n)
    edges.write_parquet(e)
    return str(n), str(e)


def paths_of(g, k):
    return sorted((p.nodes, p.state["cost"]) for p in g.search(_quarvel.Traversal(k, [0, 1])).paths)


ROAD_TO_M = dict(visit=col("edge.mode").is_in(["road", "rail"]),
                 next_state={"cost": col("state.cost") + col("edge.cost")},
                 stop=(col("dest.kind") == "m") & (col("edge.mode") != "air"), initial_state={"cost": 0.0})


def test_lazy_graph_runs_expression_kernels_like_an_eager_one(tmp_path):
    files = write_files(tmp_path)
    lazy = quarvel.Graph.from_parquet(*files, payloads="lazy")
    eager = quarvel.Graph.from_parquet(*files)
    k = kernel(**ROAD_TO_M)
    assert paths_of(lazy, k) == paths_of(eager, k) == [([0, 1], 1.5), ([1, 2], 2.0)]
    # The columns read are kept: a later search does not go back to the files.
    write_files(tmp_path, modes=("air", "air", "air"))
    assert paths_of(lazy, k) == [([0, 1], 1.5), ([1, 2], 2.0)]
    # set_payloads drops them: the next search reads the files again, and refuses them changed.
    new_payloads = pa.table({"extra": [0, 0, 0, 0]}), pa.table({"cost": [1.0, 1.0, 1.0]})
    lazy.set_payloads(*new_payloads)
    with pytest.raises(RuntimeError, match="nodes.parquet: file changed since the graph was loaded$"):
        paths_of(lazy, k)
    # A graph of the files as they are now reads them beside its new payloads.
    lazy = quarvel.Graph.from_parquet(*files, payloads="lazy")
    lazy.set_payloads(*new_payloads)
    assert paths_of(lazy, k) == []


def test_lazy_graph_keeps_the_message_for_a_column_it_does_not_have(tmp_path):
    files = write_files(tmp_path)
    for payloads in ("eager", "lazy"):
        g = quarvel.Graph.from_parquet(*files, payloads=payloads)
        for name, text in [("edge.nope", 'nope'), ("edge.src_id", "src_id"), ("dest.nope", "nope")]:
            with pytest.raises(RuntimeError) as failure:
                g.search(_quarvel.Traversal(kernel(visit=col(name) > 1), [0]))
            eager = quarvel.Graph.from_parquet(*files)
            with pytest.raises(RuntimeError) as expected:
                eager.search(_quarvel.Traversal(kernel(visit=col(name) > 1), [0]))
            assert str(failure.value) == str(expected.value) and text in str(failure.value)


def test_lazy_column_reads_wait_for_open_streams(tmp_path):
    g = quarvel.Graph.from_parquet(*write_files(tmp_path, weight=[1, 2, 3]), payloads="lazy")
    params = {"weight_col": "weight", "budget": 10, "target": 3}
    with g.search_kernel_batches("weighted_budget", params, [0]) as stream:
        with pytest.raises(RuntimeError, match="^cannot read payload columns from the files while a "
                                               "search stream is open on this graph$"):
            g.search(_quarvel.Traversal(kernel(**ROAD_TO_M), [0]))
        assert len([path for batch in stream for path in batch]) == 1
    assert paths_of(g, kernel(**ROAD_TO_M)) == [([0, 1], 1.5), ([1, 2], 2.0)]


# ---- progress where Python's stderr is not descriptor 2 -----------------------------------------

def test_progress_goes_through_a_replaced_sys_stderr(chain):
    buffer = io.StringIO()
    with contextlib.redirect_stderr(buffer):
        chain.search(_quarvel.Traversal(kernel(stop=True), [0], progress=True, parallel=False))
        chain.search(_quarvel.Traversal(kernel(stop=True), [0], progress=True, parallel=True))
    lines = buffer.getvalue().splitlines()
    assert [line.split(":")[0] for line in lines] == ["quarvel search", "quarvel search done"] * 2
    assert lines[1].endswith("edges 1  accepted 1  paths 1")


def test_progress_stays_on_descriptor_2_when_sys_stderr_is_it():
    script = (
        "import _quarvel, pyarrow as pa, polars as pl\n"
        "u = lambda v: pa.array(v, pa.uint64())\n"
        "g = _quarvel.Graph(pa.table({'id': u([0, 1])}), pa.table({'id': u([0]), 'src': u([0]), 'dest': u([1])}))\n"
        "k = _quarvel.Kernel(pl.lit(True), {}, pl.lit(True), {})\n"
        "g.search(_quarvel.Traversal(k, [0], progress=True))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stderr.startswith("quarvel search: ") and "quarvel search done: " in done.stderr
    assert done.stdout == ""


# ---- graphs from data frames: Int64 ids, chunks, src_id/dest_id ---------------------------------

def frames(id_type=pl.Int64, src="src", dest="dest"):
    nodes = pl.DataFrame({"id": [5, 6, 7], "kind": ["a", "b", "a"]}, schema_overrides={"id": id_type})
    edges = pl.DataFrame({"id": [0, 1], src: [5, 6], dest: [6, 7], "w": [1.5, 2.5]},
                         schema_overrides={"id": id_type, src: id_type, dest: id_type})
    return nodes, edges


def summary(g):
    k = kernel(next_state={"w": col("edge.w"), "k": col("dest.kind")}, stop=True)
    return g.node_count, g.edge_count, sorted((p.nodes, p.edges, p.state["w"], p.state["k"])
                                              for p in g.search(_quarvel.Traversal(k, [5, 6])).paths)


WANT = (3, 2, [([5, 6], [0], 1.5, "b"), ([6, 7], [1], 2.5, "a")])


@pytest.mark.parametrize("id_type", [pl.Int64, pl.Int32, pl.Int8, pl.UInt8, pl.UInt32, pl.UInt64])
@pytest.mark.parametrize("form", ["polars", "arrow", "chunked", "batch"])
def test_from_frames_takes_any_non_negative_integer_ids(id_type, form):
    nodes, edges = frames(id_type)
    if form == "arrow":
        nodes, edges = nodes.to_arrow(), edges.to_arrow()
    elif form == "chunked":
        nodes = pa.concat_tables([nodes.to_arrow().slice(0, 1), nodes.to_arrow().slice(1)])
        edges = pa.concat_tables([edges.to_arrow().slice(0, 1), edges.to_arrow().slice(1)])
        assert nodes.column("id").num_chunks == 2
    elif form == "batch":
        nodes, edges = nodes.to_arrow().to_batches()[0], edges.to_arrow().to_batches()[0]
    assert summary(quarvel.from_frames(nodes, edges)) == WANT


def test_from_frames_reads_endpoint_spellings_as_from_parquet_does():
    assert summary(quarvel.from_frames(*frames(src="src_id", dest="dest_id"))) == WANT
    nodes, edges = frames(src="src_id", dest="dest_id")
    both = edges.with_columns(src=pl.lit(99), dest=pl.lit(99))  # ignored beside the _id spelling
    assert summary(quarvel.from_frames(nodes, both)) == WANT


def test_from_frames_passes_uint64_and_string_ids_without_a_copy():
    nodes = pa.table({"id": pa.array([5, 6, 7], pa.uint64()), "kind": ["a", "b", "a"]})
    edges = pa.table({"id": pa.array([0, 1], pa.uint64()), "src": pa.array([5, 6], pa.uint64()),
                      "dest": pa.array([6, 7], pa.uint64()), "w": [1.5, 2.5]})
    from quarvel.frames import _prepare
    assert _prepare(nodes, "nodes", ("id",)) is nodes
    assert _prepare(edges, "edges", ("id", "src", "dest")) is edges
    strs = pl.DataFrame({"id": ["a", "b"]})
    g = quarvel.from_frames(strs, pl.DataFrame({"id": ["e"], "src_id": ["a"], "dest_id": ["b"]}))
    assert g.shortest_path("a", "b") == ["a", "b"]


@pytest.mark.parametrize("table, column, row, value", [("nodes", "id", 1, -6), ("edges", "dest", 1, -1),
                                                       ("edges", "id", 0, -3)])
def test_from_frames_names_the_row_of_the_first_negative_id(table, column, row, value):
    nodes, edges = frames()
    frame = nodes if table == "nodes" else edges
    values = frame[column].to_list()
    values[row] = value
    frame = frame.with_columns(pl.Series(column, values, dtype=pl.Int64))
    nodes, edges = (frame, edges) if table == "nodes" else (nodes, frame)
    with pytest.raises(ValueError, match=f"^{table} table: column '{column}' holds the negative id "
                                         f"{value} in row {row}; ids must be non-negative$"):
        quarvel.from_frames(nodes, edges)


def test_from_frames_leaves_other_problems_to_graph():
    nodes, edges = frames()
    with pytest.raises(ValueError, match="not present|endpoint|missing"):
        quarvel.from_frames(nodes, edges.with_columns(dest=pl.Series([6, 9])))
    with pytest.raises(ValueError, match="Float64"):
        quarvel.from_frames(nodes.with_columns(id=pl.Series([5.0, 6.0, 7.0])), edges)


@pytest.mark.parametrize("id_type", [pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16,
                                     pl.UInt32, pl.UInt64])
def test_from_files_reads_ids_of_every_integer_type(tmp_path, id_type):
    n, e = tmp_path / "n.parquet", tmp_path / "e.parquet"
    nodes, edges = frames(id_type)
    nodes.write_parquet(n)
    edges.write_parquet(e)
    assert summary(quarvel.from_files(n, e)) == WANT


@pytest.mark.parametrize("payloads", ["eager", "lazy"])
def test_from_files_loads_what_polars_writes(tmp_path, payloads):
    nodes, edges = frames()  # Int64 ids, as Polars writes them
    n, e = tmp_path / "n.parquet", tmp_path / "e.parquet"
    nodes.write_parquet(n)
    edges.rename({"src": "src_id", "dest": "dest_id"}).write_parquet(e)
    assert summary(quarvel.from_files(n, e, payloads=payloads)) == WANT
    with pytest.raises(ValueError, match="must be UInt64 or string"):  # _quarvel keeps its check
        quarvel.Graph.from_parquet(n, e, payloads=payloads)
    edges.with_columns(pl.col("id").cast(pl.Int16), pl.col("src").cast(pl.UInt32)).write_parquet(e)
    assert summary(quarvel.from_files(n, e, payloads=payloads)) == WANT
    dest = edges["dest"].to_list()
    dest[1] = -1
    edges.with_columns(pl.Series("dest", dest, dtype=pl.Int64)).write_parquet(e)
    with pytest.raises(ValueError, match="^edges file: column 'dest' holds the negative id -1 in "
                                         "row 1; ids must be non-negative$"):
        quarvel.from_files(n, e, payloads=payloads)
