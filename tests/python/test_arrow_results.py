"""Search results as Arrow data: SearchResult.to_arrow(), __arrow_c_stream__ and to_polars(),
compared with result.paths, and read directly by pyarrow, Polars and DuckDB."""
import inspect
import json
import math
import sys

import duckdb
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _quarvel
from conftest import assert_next_releases_the_lock, edge_table, node_table

col = pl.col
I64_MAX = 2**63 - 1
FIXED = ["start", "nodes", "edges"]

# ---- The documented column typing, written out independently of the module -----------------

JSON = "json"  # the fallback: each value's JSON text in a large_string column


def plan(values):
    """(arrow type, or JSON) of a column holding `values` (Python values as paths give them)."""
    kinds, items, fields = set(), [], {}
    negative = above_i64 = False
    for v in values:
        if v is None:
            continue
        if isinstance(v, bool):
            kinds.add("bool")
        elif isinstance(v, int):
            kinds.add("int")
            negative |= v < 0
            above_i64 |= v > I64_MAX
        elif isinstance(v, float):
            kinds.add("float")
        elif isinstance(v, str):
            kinds.add("str")
        elif isinstance(v, list):
            kinds.add("list")
            items.extend(v)
        else:
            kinds.add("struct")
            for name, x in v.items():
                fields.setdefault(name, []).append(x)
    families = {"num" if k in ("int", "float") else k for k in kinds}
    if len(families) > 1:
        return JSON
    if not families:
        return pa.null()
    (family,) = families
    if family == "bool":
        return pa.bool_()
    if family == "num":
        if "float" in kinds:
            return pa.float64()
        if negative and above_i64:
            return JSON
        return pa.uint64() if above_i64 else pa.int64()
    if family == "str":
        return pa.large_string()
    if family == "list":
        item = plan(items)
        return JSON if item == JSON else pa.large_list(item)
    sub = {name: plan(xs) for name, xs in fields.items()}
    if JSON in sub.values():
        return JSON
    return pa.struct([(name, t) for name, t in sub.items()])


def arrow_type(p):
    return pa.large_string() if p == JSON else p


def json_form(v):
    """What a value's JSON text reads back as: non-finite floats are null."""
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, list):
        return [json_form(x) for x in v]
    if isinstance(v, dict):
        return {k: json_form(x) for k, x in v.items()}
    return v


def same(actual, expected, p):
    """Whether a cell read from Arrow holds `expected` (a path's value) under plan `p`."""
    if expected is None:
        return actual is None
    if p == JSON:
        return json.loads(actual) == json_form(expected)
    if pa.types.is_floating(p):
        return math.isnan(actual) if isinstance(expected, float) and math.isnan(expected) \
            else actual == float(expected)
    if pa.types.is_large_list(p):
        return len(actual) == len(expected) and all(
            same(a, e, p.value_type) for a, e in zip(actual, expected))
    if pa.types.is_struct(p):
        return set(actual) == {f.name for f in p} and all(
            same(actual[f.name], expected.get(f.name), f.type) for f in p)
    return actual == expected and type(actual) is type(expected)


def check_table(result, table, intermediate):
    """The table holds result.paths, typed as documented."""
    paths = result.paths
    assert table.num_rows == len(paths)
    names = [c for c in table.column_names if c not in FIXED + ["intermediate_states"]]
    assert table.column_names[:3] == FIXED
    assert ("intermediate_states" in table.column_names) == intermediate
    rows = table.to_pylist()
    plans = {}
    for name in names:
        values = [p.state.get(name) for p in paths]
        if intermediate:
            values += [s.get(name) for p in paths for s in p.intermediate_states]
        plans[name] = plan(values)
        field = table.schema.field(name)
        assert field.type == arrow_type(plans[name]), name
        assert (field.metadata == {b"quarvel.json": b"true"}) == (plans[name] == JSON), name
    for row, path in zip(rows, paths):
        assert row["start"] == path.nodes[0]
        assert row["nodes"] == path.nodes and row["edges"] == path.edges
        assert set(path.state) <= set(names)
        for name in names:
            assert same(row[name], path.state.get(name), plans[name]), (name, row[name], path.state)
        if intermediate:
            steps = row["intermediate_states"]
            assert len(steps) == len(path.intermediate_states)
            for got, want in zip(steps, path.intermediate_states):
                assert set(got) == set(names)
                assert all(same(got[n], want.get(n), plans[n]) for n in names)
    return rows


# ---- Random searches with every kind of state value ------------------------------------------

scalars = (st.none() | st.booleans() | st.integers(-(2**63), 2**64 - 1)
           | st.floats(allow_nan=True, allow_infinity=True) | st.text(max_size=4))
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.sampled_from("abc"), inner, max_size=3),
    max_leaves=6,
)
# Payload columns of every Arrow kind the kernels read; a state variable takes its value from
# one of them, or keeps the one it had (its initial value, of any kind).
COLUMNS = {
    "i": (pa.int64(), st.none() | st.integers(-50, 50)),
    "u": (pa.uint64(), st.integers(0, 2**64 - 1)),
    "f": (pa.float64(), st.none() | st.floats(allow_nan=False, width=32)),
    "s": (pa.string(), st.none() | st.text(max_size=3)),
    "b": (pa.bool_(), st.booleans()),
    "l": (pa.list_(pa.int64()), st.none() | st.lists(st.none() | st.integers(-5, 5), max_size=3)),
    "st": (pa.struct([("a", pa.int64()), ("b", pa.string())]),
           st.fixed_dictionaries({"a": st.none() | st.integers(-3, 3), "b": st.text(max_size=2)})),
}


@st.composite
def searches(draw):
    string_ids = draw(st.booleans())
    n = draw(st.integers(2, 7))
    ids = [f"n{k}é" for k in range(n)] if string_ids else \
        draw(st.lists(st.integers(0, 2**64 - 1), min_size=n, max_size=n, unique=True))
    pairs = draw(st.lists(st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)), min_size=1, max_size=16))
    m = len(pairs)
    eids = [f"e{k}" for k in range(m)] if string_ids else list(range(7, 7 + m))
    payload = {"sel": pa.array(draw(st.lists(st.integers(0, 2), min_size=m, max_size=m)), pa.int64()),
               "stop": pa.array(draw(st.lists(st.sampled_from([True, True, False]), min_size=m, max_size=m)))}
    for name, (arrow, cells) in COLUMNS.items():
        payload[name] = pa.array(draw(st.lists(cells, min_size=m, max_size=m)), arrow)
    edges = edge_table([(eids[k], ids[s], ids[d]) for k, (s, d) in enumerate(pairs)], **payload)
    graph = _quarvel.Graph(node_table(ids), edges)
    variables = draw(st.lists(st.sampled_from(sorted(COLUMNS)), min_size=0, max_size=3))
    # An initial value of the column's own kind keeps the column typed; any other may not.
    initial = {f"v{k}": draw(COLUMNS[c][1] | values) for k, c in enumerate(variables)}
    next_state = {
        f"v{k}": pl.when(col("edge.sel") == 0).then(col(f"state.v{k}")).otherwise(col(f"edge.{c}"))
        for k, c in enumerate(variables)
    }
    kernel = _quarvel.Kernel(visit=pl.lit(True), next_state=next_state, stop=col("edge.stop"),
                             initial_state=initial)
    options = draw(st.fixed_dictionaries({
        "strategy": st.sampled_from(["dfs", "bfs"]), "parallel": st.booleans(),
        "intermediate_states": st.booleans(), "max_visits_per_node": st.integers(1, 2)}))
    starts = draw(st.lists(st.sampled_from(ids), min_size=1, max_size=3))
    return graph, _quarvel.Traversal(kernel, starts, max_depth=3, **options), options, sorted(initial)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(searches())
def test_to_arrow_holds_the_paths_of_random_searches(search):
    graph, traversal, options, names = search
    result = graph.search(traversal)
    table = result.to_arrow()
    check_table(result, table, options["intermediate_states"])
    assert table.column_names == FIXED + names + ["intermediate_states"] * options["intermediate_states"]


@pytest.mark.parametrize("string_ids", [False, True])
@pytest.mark.parametrize("intermediate", [False, True])
def test_native_kernel_results(string_ids, intermediate):
    """weighted_budget's state is {"spent": u64}: an int64 column."""
    ids = ["a", "b", "c", "d"] if string_ids else [10, 20, 30, 40]
    rows = [(e, ids[s], ids[d]) for e, (s, d) in zip(
        ["x", "y", "z", "w"] if string_ids else [1, 2, 3, 4], [(0, 1), (0, 2), (1, 3), (2, 3)])]
    graph = _quarvel.Graph(node_table(ids), edge_table(rows, w=pa.array([1, 2, 3, 4], pa.int64())))
    result = graph.search_kernel("weighted_budget", {"weight_col": "w", "budget": 10, "target": ids[3]},
                                 [ids[0]], intermediate_states=intermediate)
    table = result.to_arrow()
    assert table.schema.field("spent").type == pa.int64()
    assert table.schema.field("start").type == (pa.large_string() if string_ids else pa.uint64())
    rows = check_table(result, table, intermediate)
    assert sorted(r["spent"] for r in rows) == [4, 6]


# ---- Fixed cases -------------------------------------------------------------------------------


@pytest.fixture
def chain():
    """0 -> 1 -> 2, edge ids 5 and 6."""
    return _quarvel.Graph(node_table([0, 1, 2]), edge_table([(5, 0, 1), (6, 1, 2)]))


def chain_search(graph, initial, stop=True, **options):
    kernel = _quarvel.Kernel(visit=pl.lit(True), next_state={k: col(f"state.{k}") for k in initial},
                             stop=pl.lit(stop), initial_state=initial)
    return graph.search(_quarvel.Traversal(kernel, [0], **options))


@pytest.mark.parametrize("initial, columns", [
    # The kernel orders its variables by name. Variables named like fixed columns get their
    # column as state.<name>.
    ({"nodes": 1, "start": 2, "cost": 3}, ["cost", "state.nodes", "state.start"]),
    ({"intermediate_states": 1, "edges": 2}, ["state.edges", "state.intermediate_states"]),
    ({}, []),
])
def test_state_columns_follow_the_kernel_order(chain, initial, columns):
    table = chain_search(chain, initial, intermediate_states=True).to_arrow()
    assert table.column_names == FIXED + columns + ["intermediate_states"]
    # Inside intermediate_states the fields keep the variables' own names.
    assert [f.name for f in table.schema.field("intermediate_states").type.value_type] == sorted(initial)
    assert table.to_pylist()[0]["intermediate_states"] == [dict(initial)] * 2


@pytest.mark.parametrize("intermediate", [False, True])
@pytest.mark.parametrize("string_ids", [False, True])
def test_a_result_without_paths_keeps_its_columns(intermediate, string_ids):
    ids = ["a", "b"] if string_ids else [0, 1]
    graph = _quarvel.Graph(node_table(ids), edge_table([("e" if string_ids else 3, ids[0], ids[1])]))
    kernel = _quarvel.Kernel(visit=pl.lit(True), next_state={"c": col("state.c")}, stop=pl.lit(False),
                             initial_state={"c": 1})
    result = graph.search(_quarvel.Traversal(kernel, [ids[0]], intermediate_states=intermediate))
    table = result.to_arrow()
    id_type = pa.large_string() if string_ids else pa.uint64()
    assert table.num_rows == 0
    assert table.schema.field("start").type == id_type
    assert table.schema.field("nodes").type == pa.large_list(pa.field("item", id_type, False))
    assert table.schema.field("c").type == pa.null()
    assert ("intermediate_states" in table.column_names) == intermediate
    assert pl.DataFrame(result).height == 0 and duckdb.sql("from result").fetchall() == []


def test_taken_paths_leave_an_empty_table(chain):
    result = chain_search(chain, {"c": 1})
    assert result.to_arrow().num_rows == 1
    result._take_paths()
    table = result.to_arrow()
    assert table.num_rows == 0 and table.column_names == FIXED + ["c"]


@pytest.mark.parametrize("initial, arrow, cell", [
    ({"x": 2**64 - 1}, pa.uint64(), 2**64 - 1),
    ({"x": -1}, pa.int64(), -1),
    ({"x": [1, 2.5]}, pa.large_list(pa.float64()), [1.0, 2.5]),
    ({"x": [[], [None]]}, pa.large_list(pa.large_list(pa.null())), [[], [None]]),
    ({"x": {"a": [True], "b": None}}, pa.struct([("a", pa.large_list(pa.bool_())), ("b", pa.null())]),
     {"a": [True], "b": None}),
    # Kinds that no Arrow type holds together fall back to the values' JSON text.
    ({"x": [1, "a"]}, pa.large_string(), '[1,"a"]'),
    ({"x": [-1, 2**64 - 1]}, pa.large_string(), "[-1,18446744073709551615]"),
    ({"x": {"b": 1, "a": float("nan")}, "y": [{}]}, None, None),
])
def test_value_types(chain, initial, arrow, cell):
    table = chain_search(chain, initial).to_arrow()
    if arrow is None:  # structs keep their field order; NaN survives outside JSON
        assert table.schema.field("x").type == pa.struct([("b", pa.int64()), ("a", pa.float64())])
        assert table.schema.field("y").type == pa.large_list(pa.struct([]))
        row = table.to_pylist()[0]
        assert row["x"]["b"] == 1 and math.isnan(row["x"]["a"]) and row["y"] == [{}]
        return
    assert table.schema.field("x").type == arrow
    assert table.column("x").to_pylist() == [cell]


def test_readers_read_results_directly(chain):
    result = chain_search(chain, {"cost": 4, "tag": "t"})
    expected = result.to_arrow()
    assert pa.table(result).equals(expected)
    # (pl.from_arrow reads a bare stream as one struct Series, so it is given the table.)
    for frame in (pl.DataFrame(result), pl.from_arrow(result.to_arrow()), result.to_polars()):
        assert frame.columns == expected.column_names
        assert frame.to_dicts() == expected.to_pylist()
    assert duckdb.sql("select start, nodes, edges, cost, tag from result").fetchall() == [
        (0, [0, 1], [5], 4, "t")]
    # Every call exports anew; an export that is never read is released with its capsule.
    assert result.__arrow_c_stream__() is not result.__arrow_c_stream__()
    assert pa.table(result).equals(expected)


def test_to_polars_names_the_missing_package(chain, monkeypatch):
    result = chain_search(chain, {"c": 1})
    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(ImportError, match="pip install polars"):
        result.to_polars()


# ---- Streams of record batches ----------------------------------------------------------------


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(searches(), st.integers(1, 4))
def test_streams_hand_out_the_paths_of_the_search(search, batch_size):
    """Batch k of an Arrow stream holds batch k of the same stream as tuples, typed by every
    value seen up to it; the last batch has the whole result's schema."""
    graph, traversal, options, names = search
    with graph.search_batches(traversal, batch_size=batch_size, format="tuples") as s:
        tuples = list(s)
    with graph.search_batches(traversal, batch_size=batch_size) as s:
        batches = list(s)
    assert [b.num_rows for b in batches] == [len(t) for t in tuples]
    intermediate = options["intermediate_states"]
    seen = {name: [] for name in names}
    for batch, paths in zip(batches, tuples):
        assert isinstance(batch, pa.RecordBatch)
        assert batch.schema.names == FIXED + names + ["intermediate_states"] * intermediate
        for name in names:
            seen[name] += [state.get(name) for _, _, state, _ in paths]
            if intermediate:
                seen[name] += [step.get(name) for *_, steps in paths for step in steps]
        plans = {name: plan(values) for name, values in seen.items()}
        for name in names:
            assert batch.schema.field(name).type == arrow_type(plans[name])
        for row, (nodes, edges, state, steps) in zip(batch.to_pylist(), paths):
            assert (row["start"], row["nodes"], row["edges"]) == (nodes[0], nodes, edges)
            assert all(same(row[n], state.get(n), plans[n]) for n in names)
            if intermediate:
                assert all(same(got[n], want.get(n), plans[n])
                           for got, want in zip(row["intermediate_states"], steps) for n in names)
    whole = graph.search(traversal)
    if batches:
        assert batches[-1].schema == whole.to_arrow().schema
    key = lambda p: repr((p[0], p[1]))  # noqa: E731
    assert sorted([(n, e) for t in tuples for n, e, *_ in t], key=key) == \
        sorted([(p.nodes, p.edges) for p in whole.paths], key=key)


@pytest.fixture
def five_paths():
    """0 -> i -> 9 for i in 1..5, weight 1 each: five paths to 9 within a budget of 2."""
    nodes = node_table([0, 1, 2, 3, 4, 5, 9])
    rows = [(i, 0, i) for i in range(1, 6)] + [(10 + i, i, 9) for i in range(1, 6)]
    return nodes, edge_table(rows, w=pa.array([1] * 10, pa.int64()))


def spent_traversal(starts=(0,), **options):
    kernel = _quarvel.Kernel(visit=pl.lit(True), next_state={"spent": col("state.spent") + col("edge.w")},
                             stop=col("dest.id") == 9, initial_state={"spent": 0})
    return _quarvel.Traversal(kernel, list(starts), **options)


OPENERS = {
    "expression": lambda g, **kw: g.search_batches(spent_traversal(), **kw),
    "native": lambda g, **kw: g.search_kernel_batches(
        "weighted_budget", {"weight_col": "w", "budget": 2, "target": 9}, [0], format="arrow", **kw),
}


@pytest.mark.parametrize("opener", OPENERS)
def test_arrow_streams_follow_the_stream_rules(five_paths, opener):
    nodes, edges = five_paths
    graph = _quarvel.Graph(nodes, edges)
    open_stream = OPENERS[opener]
    s = open_stream(graph, batch_size=2)
    assert iter(s) is s and s.stats.stopped_paths == 0
    batches = list(s)
    assert [b.num_rows for b in batches] == [2, 2, 1]
    assert all(b.schema.names == FIXED + ["spent"] for b in batches)
    assert [r["spent"] for b in batches for r in b.to_pylist()] == [2] * 5
    assert s.stats.stopped_paths == 5
    with pytest.raises(StopIteration):
        next(s)
    s.close()
    s.close()

    # Open streams hold the graph: set_payloads waits for their end, with blocks end them.
    with open_stream(graph, batch_size=1) as s:
        with pytest.raises(RuntimeError, match="^cannot replace payloads while a search stream is open$"):
            graph.set_payloads(nodes, edges)
        assert next(s).num_rows == 1
    with pytest.raises(StopIteration):
        next(s)
    graph.set_payloads(nodes, edges)
    with pytest.raises(KeyError):
        with open_stream(graph) as s:
            raise KeyError("inside")
    graph.set_payloads(nodes, edges)

    s = open_stream(graph)
    with pytest.raises(ValueError, match="^a stream of record batches makes no path objects$"):
        s._set_path_factory(lambda *a: a)
    s.close()


def test_string_id_streams_with_intermediate_states():
    ids = ["a", "b", "c"]
    graph = _quarvel.Graph(node_table(ids), edge_table([("x", "a", "b"), ("y", "b", "c")],
                                                       w=pa.array([3, 4], pa.int64())))
    params = {"weight_col": "w", "budget": 10, "target": "c"}
    with graph.search_kernel_batches("weighted_budget", params, ["a"], intermediate_states=True,
                                     format="arrow") as s:
        (batch,) = list(s)
    assert batch.schema.field("start").type == pa.large_string()
    assert batch.to_pylist() == [{
        "start": "a", "nodes": ["a", "b", "c"], "edges": ["x", "y"], "spent": 7,
        "intermediate_states": [{"spent": 0}, {"spent": 3}, {"spent": 7}]}]
    assert pl.from_arrow(batch).row(0, named=True)["nodes"] == ["a", "b", "c"]


def test_search_batches_releases_the_interpreter_lock():
    # A dense graph where one batch takes a long while: every path of up to 6 edges is tried and
    # none stops.
    n = 14
    rows = [(i * n + j, i, j) for i in range(n) for j in range(n) if i != j]
    graph = _quarvel.Graph(node_table(list(range(n))), edge_table(rows))
    kernel = _quarvel.Kernel(visit=pl.lit(True), next_state={}, stop=pl.lit(False), initial_state={})
    s = graph.search_batches(_quarvel.Traversal(kernel, [0], max_depth=6, parallel=False))
    assert_next_releases_the_lock(s)
    assert s.stats.evaluated_edges > 1_000_000


def test_search_batches_signature():
    assert str(inspect.signature(_quarvel.Graph.search_batches)) == \
        "(self, traversal, batch_size=1024, format='arrow')"


@pytest.mark.parametrize("call, exc, message", [
    (dict(batch_size=0), ValueError, "batch_size must be at least 1"),
    (dict(format="csv"), ValueError, "unknown stream format \"csv\"; expected 'tuples' or 'arrow'"),
    (dict(traversal="not one"), TypeError, "argument 'traversal': expected Traversal, got str"),
    (dict(kernel_column="edge.nope"), RuntimeError, "column \"nope\" is missing"),
])
def test_search_batches_refusals(five_paths, call, exc, message):
    graph = _quarvel.Graph(*five_paths)
    traversal = call.get("traversal")
    if traversal is None:
        kernel = _quarvel.Kernel(visit=col(call.get("kernel_column", "edge.w")) > 0, next_state={},
                                 stop=pl.lit(True), initial_state={})
        traversal = _quarvel.Traversal(kernel, [0])
    kwargs = {k: call[k] for k in ("batch_size", "format") if k in call}
    with pytest.raises(exc) as failure:
        graph.search_batches(traversal, **kwargs)
    text = str(failure.value)
    assert text.startswith(message.rstrip("*")) if message.endswith("*") else text == message
    with pytest.raises(ValueError, match="^unknown stream format \"\"; expected 'tuples' or 'arrow'$"):
        graph.search_kernel_batches("weighted_budget", {}, [0], format="")


def test_search_errors_end_arrow_streams(five_paths):
    graph = _quarvel.Graph(*five_paths)
    s = graph.search_batches(spent_traversal(starts=[77]))
    with pytest.raises(RuntimeError, match="^unknown start node 77$"):
        next(s)
    with pytest.raises(StopIteration):
        next(s)
    graph.set_payloads(*five_paths)


@pytest.mark.parametrize("name, use", [
    ("SearchResult", lambda: _quarvel.SearchResult.__new__(_quarvel.SearchResult).to_arrow()),
    ("SearchResult", lambda: pa.table(_quarvel.SearchResult.__new__(_quarvel.SearchResult))),
    ("Graph", lambda: _quarvel.Graph.__new__(_quarvel.Graph).search_batches(spent_traversal())),
])
def test_uninitialised_objects_refuse_the_arrow_methods(name, use):
    with pytest.raises(RuntimeError, match=f"^{name} object is not initialised: it was created without __init__$"):
        use()
