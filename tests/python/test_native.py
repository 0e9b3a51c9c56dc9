"""Native kernel searches from Python: weighted_budget through search_kernel and SearchStream, on
in-memory graphs and on graphs loaded eagerly or lazily from Parquet files."""
import gc
import inspect
import os
import threading

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _quarvel
from conftest import assert_next_releases_the_lock, edge_table, node_table

WB = "weighted_budget"
STAT_NAMES = [n for n in dir(_quarvel.SearchStats) if not n.startswith("_")]


def stats_dict(stats):
    return {n: getattr(stats, n) for n in STAT_NAMES}


def random_tables(num_nodes=60, num_edges=400, seed=7):
    rng = np.random.default_rng(seed)
    nodes = node_table(list(range(100, 100 + num_nodes)))
    rows = [(1000 + k, 100 + int(s), 100 + int(d))
            for k, (s, d) in enumerate(zip(rng.integers(0, num_nodes, num_edges),
                                           rng.integers(0, num_nodes, num_edges)))]
    edges = edge_table(rows, w=pa.array(rng.integers(0, 6, num_edges), pa.int64()))
    return nodes, edges


def write_files(tmp_path, nodes, edges, row_group_size=64):
    node_path, edge_path = tmp_path / "nodes.parquet", tmp_path / "edges.parquet"
    pq.write_table(nodes, node_path, row_group_size=row_group_size)
    pq.write_table(edges, edge_path, row_group_size=row_group_size)
    return node_path, edge_path


@pytest.fixture
def graphs(tmp_path):
    """The same random graph in memory, loaded eagerly and loaded lazily."""
    nodes, edges = random_tables()
    node_path, edge_path = write_files(tmp_path, nodes, edges)
    return {
        "memory": _quarvel.Graph(nodes, edges),
        "eager": _quarvel.Graph.from_parquet(node_path, edge_path),
        "lazy": _quarvel.Graph.from_parquet(node_path, edge_path, payloads="lazy"),
    }


@pytest.fixture
def five_paths():
    """0 -> i -> 9 for i in 1..5, weight 1 each: five paths to target 9 with budget 2."""
    nodes = node_table([0, 1, 2, 3, 4, 5, 9])
    rows = [(i, 0, i) for i in range(1, 6)] + [(10 + i, i, 9) for i in range(1, 6)]
    return _quarvel.Graph(nodes, edge_table(rows, w=pa.array([1] * 10, pa.int64())))


FIVE = {"weight_col": "w", "budget": 2, "target": 9}


def test_signatures_and_class_order():
    names = [n for n in vars(_quarvel) if not n.startswith("__")]
    order = ["Graph", "Kernel", "Traversal", "SearchResult", "SearchStream", "SearchStats", "SearchPath",
             "worker_thread_count"]
    assert [n for n in names if n in order] == order
    common = ("(self, name, params, start_nodes, max_depth=None, max_paths=None, strategy='dfs', "
              "parallel=True, intermediate_states=False, progress=False, max_visits_per_node=1")
    assert str(inspect.signature(_quarvel.Graph.search_kernel)) == common + ")"
    assert str(inspect.signature(_quarvel.Graph.search_kernel_batches)) == \
        common + ", batch_size=1024, format='tuples')"
    stream = _quarvel.SearchStream
    assert str(inspect.signature(stream.__exit__)) == "(self, _ty, _value, _traceback)"
    assert str(inspect.signature(stream._set_path_factory)) == "(self, factory)"
    assert str(inspect.signature(stream.close)) == "(self)"
    doc = _quarvel.Graph.search_kernel.__doc__
    assert "params" in doc and "JSON" in doc and "id translation" in doc and "Graph.search" in doc


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
@pytest.mark.parametrize("target", [105, 130, 159])
def test_same_result_in_memory_eager_and_lazy(graphs, strategy, target):
    params = {"weight_col": "w", "budget": 7, "target": target}
    starts = [100, 101, 102, 100]
    outcome = {}
    for kind, g in graphs.items():
        r = g.search_kernel(WB, params, starts, max_depth=6, strategy=strategy, intermediate_states=True)
        streamed = []
        with g.search_kernel_batches(WB, params, starts, max_depth=6, strategy=strategy,
                                     intermediate_states=True, batch_size=3) as s:
            for batch in s:
                assert 1 <= len(batch) <= 3
                streamed.extend(batch)
        paths = r._take_paths()
        assert streamed == paths
        if kind == "lazy":
            # The stream follows the search on the same graph: the row groups the search decoded
            # are in the graph's cache, so the stream reads nothing from the files.
            reads = {n for n in STAT_NAMES if n.startswith("lazy_")}
            assert all(getattr(s.stats, n) == 0 for n in reads)
            assert {n: v for n, v in stats_dict(s.stats).items() if n not in reads} == {
                n: v for n, v in stats_dict(r.stats).items() if n not in reads}
        else:
            assert stats_dict(s.stats) == stats_dict(r.stats)
        outcome[kind] = (paths, stats_dict(r.stats))
    paths, stats = outcome["memory"]
    assert paths and all(p[2]["spent"] <= 7 and p[0][-1] == target for p in paths)
    assert all(p[3][-1] == p[2] and p[3][0] == {"spent": 0} for p in paths)
    assert outcome["eager"] == outcome["memory"]
    lazy_paths, lazy_stats = outcome["lazy"]
    assert lazy_paths == paths
    payload = {n for n in STAT_NAMES if n.startswith(("lazy_", "materialized_"))}
    assert {n: v for n, v in lazy_stats.items() if n not in payload} == {
        n: v for n, v in stats.items() if n not in payload}
    assert all(stats[n] == 0 for n in payload)
    assert lazy_stats["materialized_edge_payloads"] > 0 and lazy_stats["lazy_payload_read_calls"] > 0


U64_MAX = 2**64 - 1


def budget_paths(edges, starts, target, budget, strategy, max_depth):
    """weighted_budget's paths, enumerated independently: simple paths, a null weight counts 0, the
    total saturates at the largest u64, a path ends at the target. edges: (id, src, dest, weight)."""
    out = {}
    for e in edges:
        out.setdefault(e[1], []).append(e)
    found = []

    def children(nodes, ids, spent):
        if len(ids) < max_depth:
            for eid, _, d, w in out.get(nodes[-1], []):
                t = min(U64_MAX, spent + (w or 0))
                if d not in nodes and t <= budget:
                    yield nodes + [d], ids + [eid], t

    if strategy == "dfs":
        def walk(nodes, ids, spent):
            for n2, e2, t in children(nodes, ids, spent):
                if n2[-1] == target:
                    found.append((n2, e2, {"spent": t}))
                else:
                    walk(n2, e2, t)
        for s in starts:
            walk([s], [], 0)
    else:
        queue = [([s], [], 0) for s in starts]
        for nodes, ids, spent in queue:
            for n2, e2, t in children(nodes, ids, spent):
                if n2[-1] == target:
                    found.append((n2, e2, {"spent": t}))
                else:
                    queue.append((n2, e2, t))
    return found


@pytest.mark.parametrize("seed", range(4))
def test_weighted_budget_against_brute_force(tmp_path, seed):
    """Every path (memory, eager, lazy, streamed) against an enumeration, on u64 and string ids, with
    rows in adjacency order or not, null weights and weights that saturate the total."""
    rng = np.random.default_rng(seed)
    n, m = 120, 700
    ids = [f"n{i}" for i in range(n)] if seed % 2 else [7 + 3 * i for i in range(n)]
    src, dest = rng.integers(0, n, m), rng.integers(0, n, m)
    weights = [None if r < 0.05 else (U64_MAX - 5 if r > 0.97 else int(w))
               for r, w in zip(rng.random(m), rng.integers(0, 8, m))]
    edge_id = (lambda k: f"e{k}") if seed % 2 else (lambda k: 1000 + k)
    edges = [(edge_id(k), ids[s], ids[d], w) for k, (s, d, w) in enumerate(zip(src, dest, weights))]
    if seed >= 2:
        edges.sort(key=lambda e: ids.index(e[1]))
    nodes = node_table(ids)
    table = edge_table([e[:3] for e in edges], w=pa.array([e[3] for e in edges], pa.uint64()))
    node_path, edge_path = write_files(tmp_path, nodes, table, row_group_size=50)
    graphs = {"memory": _quarvel.Graph(nodes, table),
              "eager": _quarvel.Graph.from_parquet(node_path, edge_path),
              "lazy": _quarvel.Graph.from_parquet(node_path, edge_path, payloads="lazy")}
    starts = [ids[int(i)] for i in rng.integers(0, n, 25)]
    target = ids[int(dest[0])]
    params = {"weight_col": "w", "budget": 9 if seed != 3 else U64_MAX, "target": target}
    for strategy in ("dfs", "bfs"):
        expected = budget_paths(edges, starts, target, params["budget"], strategy, max_depth=4)
        assert len(expected) > 20
        for kind, g in graphs.items():
            r = g.search_kernel(WB, params, starts, max_depth=4, strategy=strategy)
            assert [(p.nodes, p.edges, p.state) for p in r.paths] == expected, kind
            with g.search_kernel_batches(WB, params, starts, max_depth=4, strategy=strategy, batch_size=7) as s:
                assert [(p[0], p[1], p[2]) for batch in s for p in batch] == expected, kind


@pytest.mark.parametrize("sorted_edges", [True, False], ids=["sorted by source", "unsorted"])
def test_lazy_searches_share_row_groups_within_a_budget(tmp_path, sorted_edges):
    """Larger lazy searches, with row groups of 100 rows, against the in-memory graph: with the
    default budget a second search decodes nothing; with a budget of a tenth of the weight column
    row groups are dropped and decoded again, and every answer stays the same."""
    rng = np.random.default_rng(5)
    n, m = 2000, 20000
    src, dest = rng.integers(0, n, m), rng.integers(0, n, m)
    if sorted_edges:
        src = np.sort(src)
    nodes = node_table(list(range(n)))
    weights = rng.integers(0, 9, m)
    edges = pa.table({"id": pa.array(np.arange(m), pa.uint64()), "src": pa.array(src, pa.uint64()),
                      "dest": pa.array(dest, pa.uint64()), "w": pa.array(weights, pa.int64())})
    edge_list = list(zip(range(m), src.tolist(), dest.tolist(), weights.tolist()))
    node_path, edge_path = write_files(tmp_path, nodes, edges, row_group_size=100)
    memory = _quarvel.Graph(nodes, edges)
    column_bytes = 8 * m
    lazy = _quarvel.Graph.from_parquet(node_path, edge_path, payloads="lazy")
    small = _quarvel.Graph.from_parquet(node_path, edge_path, payloads="lazy", cache_bytes=column_bytes // 10)
    target = int(dest[0])
    params = {"weight_col": "w", "budget": 10, "target": target}
    batches = [[int(s) for s in rng.integers(0, n, 25)] for _ in range(2)]
    groups = m // 100
    decoded = {"lazy": 0, "small": 0}
    for strategy in ("dfs", "bfs"):
        for starts in batches:
            expected = memory.search_kernel(WB, params, starts, max_depth=4, strategy=strategy)
            want = [(p.nodes, p.edges, p.state) for p in expected.paths]
            assert len(want) > 5
            if starts is batches[0]:  # the in-memory answer itself, against the enumeration
                assert want == budget_paths(edge_list, starts, target, params["budget"], strategy, max_depth=4)
            for kind, g in (("lazy", lazy), ("small", small)):
                r = g.search_kernel(WB, params, starts, max_depth=4, strategy=strategy)
                assert [(p.nodes, p.edges, p.state) for p in r.paths] == want, kind
                decoded[kind] += r.stats.lazy_payload_row_groups
                assert r.stats.lazy_payload_selected_rows == 100 * r.stats.lazy_payload_row_groups
                # Each row that caused a read is counted once per read: with the default budget a
                # row is read at most once, with the small one it may be read again.
                if kind == "lazy":
                    assert r.stats.materialized_edge_payloads >= r.stats.lazy_payload_requested_rows
                assert r.stats.lazy_payload_requested_rows <= r.stats.lazy_payload_selected_rows
                with g.search_kernel_batches(WB, params, starts, max_depth=4, strategy=strategy,
                                             batch_size=5) as stream:
                    assert [(p[0], p[1], p[2]) for b in stream for p in b] == want, kind
                    if kind == "lazy":  # the search before has decoded all it needs
                        assert stream.stats.lazy_payload_row_groups == 0
    # The default budget holds the column: no row group is decoded twice, whatever the searches.
    assert decoded["lazy"] <= groups
    # A tenth of the column holds a tenth of the row groups: the rest come and go.
    assert decoded["small"] > groups


def change_file(path, how):
    data = path.read_bytes()
    if how == "rewritten":
        path.write_bytes(data[:-8] + bytes(8))
        os.utime(path, ns=(1, 1))
    elif how == "truncated":
        path.write_bytes(data[: len(data) // 2])
    elif how == "touched":
        os.utime(path, ns=(path.stat().st_atime_ns, path.stat().st_mtime_ns + 10**9))
    elif how == "replaced":
        other = path.with_suffix(".new")
        other.write_bytes(data + bytes(1))
        other.replace(path)
    else:
        path.unlink()


@pytest.mark.parametrize("which", ["nodes", "edges"])
@pytest.mark.parametrize("how", ["rewritten", "truncated", "touched", "replaced", "removed"])
def test_lazy_graph_refuses_files_changed_under_it(tmp_path, which, how):
    """A file changed after the graph was loaded gives a clean error at the next search and stream,
    before or after the graph's cache holds row groups from it; never an answer from mixed data."""
    nodes, edges = random_tables()
    nodes = nodes.append_column("c", pa.array(range(nodes.num_rows), pa.int64()))
    node_path, edge_path = write_files(tmp_path, nodes, edges)
    params = {"weight_col": "w", "budget": 7, "target": 130}
    for warm in (False, True):
        g = _quarvel.Graph.from_parquet(node_path, edge_path, payloads="lazy")
        if warm:
            assert len(g.search_kernel(WB, params, [100, 101], max_depth=6)) > 0
        path = node_path if which == "nodes" else edge_path
        saved = path.read_bytes()
        change_file(path, how)
        expected = "failed to open " + str(path) + ": " + (
            "No such file or directory" if how == "removed" else "file changed since the graph was loaded")
        with pytest.raises(RuntimeError) as failure:
            g.search_kernel(WB, params, [100, 101], max_depth=6)
        assert str(failure.value).startswith(expected)
        with g.search_kernel_batches(WB, params, [100]) as stream:
            with pytest.raises(RuntimeError, match="^failed to open "):
                next(stream)
        if not warm:  # an expression search reads the columns it names from the files
            reads = pl.col("dest.c") >= 0 if which == "nodes" else pl.col("edge.w") >= 0
            kernel = _quarvel.Kernel(reads, {}, pl.lit(True), {})
            with pytest.raises(RuntimeError) as failure:
                g.search(_quarvel.Traversal(kernel, [100], max_depth=1))
            assert str(failure.value).startswith(expected)
        path.write_bytes(saved)


@pytest.mark.parametrize("value, exc, message", [
    (-1, ValueError, "cache_bytes must be None or a non-negative int, got -1"),
    (True, TypeError, "argument 'cache_bytes': expected None or a non-negative int, got bool"),
    (1.5, TypeError, "argument 'cache_bytes': expected None or a non-negative int, got float"),
])
def test_cache_bytes_argument(tmp_path, value, exc, message):
    paths = write_files(tmp_path, *random_tables())
    with pytest.raises(exc, match="^" + message + "$"):
        _quarvel.Graph.from_parquet(*paths, payloads="lazy", cache_bytes=value)
    # Any non-negative size is a budget, 0 included: searches then keep only what they use.
    g = _quarvel.Graph.from_parquet(*paths, payloads="lazy", cache_bytes=0)
    params = {"weight_col": "w", "budget": 7, "target": 130}
    assert (g.search_kernel(WB, params, [100], max_depth=5)._take_paths()
            == _quarvel.Graph.from_parquet(*paths).search_kernel(WB, params, [100], max_depth=5)._take_paths())


def test_weighted_budget_small_cases():
    nodes = node_table([0, 1, 5, 6])
    edges = edge_table([(10, 0, 1), (11, 1, 5), (12, 5, 6)], w=pa.array([4, 6, 0], pa.int64()))
    g = _quarvel.Graph(nodes, edges)
    (p,) = g.search_kernel(WB, {"weight_col": "w", "budget": 10, "target": 5}, [0]).paths
    assert (p.nodes, p.edges, p.state) == ([0, 1, 5], [10, 11], {"spent": 10})  # never extended to 6
    assert g.search_kernel(WB, {"weight_col": "w", "budget": 9, "target": 5}, [0]).paths == []
    # A string target never matches u64 ids.
    assert g.search_kernel(WB, {"weight_col": "w", "budget": 10, "target": "5"}, [0]).paths == []


def test_stream_batches_and_end(five_paths):
    s = five_paths.search_kernel_batches(WB, FIVE, [0], batch_size=2)
    assert iter(s) is s and stats_dict(s.stats) == dict.fromkeys(STAT_NAMES, 0)
    sizes = [len(b) for b in s]
    assert sizes == [2, 2, 1]
    assert s.stats.stopped_paths == 5 and s.stats.evaluated_edges == 10
    with pytest.raises(StopIteration):
        next(s)
    s.close()
    assert s.stats.stopped_paths == 5
    # No result at all: the first pull ends the iteration and the counters are final.
    empty = five_paths.search_kernel_batches(WB, dict(FIVE, budget=1), [0])
    with pytest.raises(StopIteration):
        next(empty)
    assert empty.stats.rejected_edges == 5 and empty.stats.stopped_paths == 0


def test_set_payloads_refused_only_while_a_stream_is_open(five_paths):
    nodes = node_table([0, 1, 2, 3, 4, 5, 9])
    rows = [(i, 0, i) for i in range(1, 6)] + [(10 + i, i, 9) for i in range(1, 6)]
    edges = edge_table(rows, w=pa.array([1] * 10, pa.int64()))

    # Leaving a with block early closes the stream.
    with five_paths.search_kernel_batches(WB, FIVE, [0], batch_size=1) as s:
        with pytest.raises(RuntimeError, match="^cannot replace payloads while a search stream is open$"):
            five_paths.set_payloads(nodes, edges)
        assert len(next(s)) == 1
    with pytest.raises(StopIteration):
        next(s)
    five_paths.set_payloads(nodes, edges)

    # An exception inside the block propagates and closes the stream too.
    with pytest.raises(KeyError):
        with five_paths.search_kernel_batches(WB, FIVE, [0]) as s:
            raise KeyError("inside")
    five_paths.set_payloads(nodes, edges)

    # Closed before the first pull: nothing decoded, zero statistics.
    s = five_paths.search_kernel_batches(WB, FIVE, [0])
    s.close()
    s.close()
    assert stats_dict(s.stats) == dict.fromkeys(STAT_NAMES, 0)
    five_paths.set_payloads(nodes, edges)

    # Dropped while open, without close: the graph is released with it.
    s = five_paths.search_kernel_batches(WB, FIVE, [0], batch_size=1)
    next(s)
    del s
    gc.collect()
    five_paths.set_payloads(nodes, edges)
    assert len(five_paths.search_kernel(WB, FIVE, [0]).paths) == 5


def test_lazy_stream_opens_files_at_first_pull(tmp_path):
    nodes, edges = random_tables()
    node_path, edge_path = write_files(tmp_path, nodes, edges)
    g = _quarvel.Graph.from_parquet(node_path, edge_path, payloads="lazy")
    params = {"weight_col": "w", "budget": 7, "target": 130}
    edge_path.unlink()
    closed = g.search_kernel_batches(WB, params, [100])
    closed.close()  # never pulled: no file opened, no error
    assert stats_dict(closed.stats) == dict.fromkeys(STAT_NAMES, 0)
    s = g.search_kernel_batches(WB, params, [100])
    with pytest.raises(RuntimeError) as failure:
        next(s)
    assert str(failure.value).startswith("failed to open " + str(edge_path))
    with pytest.raises(StopIteration):
        next(s)
    with pytest.raises(RuntimeError, match="^failed to open "):
        g.search_kernel(WB, params, [100])


def test_path_factory(five_paths):
    s = five_paths.search_kernel_batches(WB, FIVE, [0], batch_size=2, intermediate_states=True)
    s._set_path_factory(lambda *args: list(args))
    first = next(s)
    assert first[0] == [[0, 1, 9], [1, 11], {"spent": 2}, [{"spent": 0}, {"spent": 1}, {"spent": 2}]]

    def broken(nodes, edges, state, steps):
        raise ZeroDivisionError("factory")

    s._set_path_factory(broken)
    with pytest.raises(ZeroDivisionError, match="factory"):
        next(s)
    with pytest.raises(StopIteration):  # the stream was closed, the rest of the batch lost
        next(s)
    s2 = five_paths.search_kernel_batches(WB, FIVE, [0], batch_size=5)
    s2._set_path_factory(object())  # not callable: fails like a raising factory
    with pytest.raises(TypeError):
        next(s2)
    assert s2.stats.stopped_paths == 5


def test_next_releases_the_interpreter_lock():
    # A dense graph where a single batch takes a long while: every path of up to 6 edges is tried
    # and none reaches the target.
    n = 14
    nodes = node_table(list(range(n + 1)))
    rows = [(i * n + j, i, j) for i in range(n) for j in range(n) if i != j]
    g = _quarvel.Graph(nodes, edge_table(rows, w=pa.array([1] * len(rows), pa.int64())))
    s = g.search_kernel_batches(WB, {"weight_col": "w", "budget": 100, "target": n}, [0], max_depth=6,
                                parallel=False)
    assert_next_releases_the_lock(s)
    assert s.stats.evaluated_edges > 1_000_000


@pytest.mark.parametrize("call, exc, message", [
    (dict(name="nope"), ValueError,
     "unknown kernel \"nope\"; no legacy or typed native kernel is registered with that name"),
    (dict(name="Weighted_budget", batch=True), ValueError, "unknown kernel \"Weighted_budget\""),
    (dict(params={"budget": 1, "target": 1}), ValueError, "weighted_budget: missing string param 'weight_col'"),
    (dict(params={"weight_col": "w", "budget": 1.0, "target": 1}), ValueError,
     "weighted_budget: missing u64 param 'budget'"),
    (dict(params={"weight_col": "w", "budget": 1, "target": -3}), ValueError,
     "weighted_budget: 'target' number must be a u64"),
    (dict(params={"weight_col": "w", "budget": 1, "target": True}), ValueError,
     "weighted_budget: 'target' must be a u64 or string node id"),
    (dict(strategy="wide"), ValueError, "unknown traversal strategy \"wide\"; expected 'dfs' or 'bfs'"),
    (dict(max_visits_per_node=0), ValueError, "max_visits_per_node must be at least 1"),
    (dict(max_visits_per_node=0, batch=True, params=None), ValueError, "max_visits_per_node must be at least 1"),
    (dict(batch_size=0, params=[1]), ValueError, "batch_size must be at least 1"),
    (dict(params={"weight_col": "nope", "budget": 1, "target": 1}), RuntimeError,
     "missing payload column \"nope\"*"),
    (dict(starts=[77]), RuntimeError, "unknown start node 77"),
])
def test_failures(five_paths, call, exc, message):
    params = call.get("params", FIVE)
    kwargs = {k: call[k] for k in ("strategy", "max_visits_per_node", "batch_size") if k in call}
    batches = call.get("batch") or "batch_size" in call
    method = five_paths.search_kernel_batches if batches else five_paths.search_kernel
    with pytest.raises(exc) as failure:
        method(call.get("name", WB), params, call.get("starts", [0]), **kwargs)
    exact = not message.endswith("*")
    message = message.rstrip("*")
    text = str(failure.value)
    assert text == message if exact else text.startswith(message)
    if not batches and exc is RuntimeError:
        # The same search as a stream opens fine and fails at its first pull.
        s = five_paths.search_kernel_batches(call.get("name", WB), params, call.get("starts", [0]), **kwargs) \
            if "max_visits_per_node" not in call else None
        if s is not None:
            with pytest.raises(RuntimeError) as pulled:
                next(s)
            assert str(pulled.value) == text


def test_lazy_weight_column_errors(tmp_path):
    nodes, edges = random_tables()
    g = _quarvel.Graph.from_parquet(*write_files(tmp_path, nodes, edges), payloads="lazy")
    with pytest.raises(RuntimeError, match='missing parquet column "nope"'):
        g.search_kernel(WB, {"weight_col": "nope", "budget": 7, "target": 130}, [100])


def test_stream_bound_to_its_thread(five_paths):
    s = five_paths.search_kernel_batches(WB, FIVE, [0])
    errors = []

    def other():
        try:
            next(s)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert errors == ["SearchStream object was used on another thread than the one that created it"]
    assert len(next(s)) == 5
