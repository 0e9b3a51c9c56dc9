"""quarvel.distributed against the single-process search, on a local two-worker Ray instance."""
import itertools
import os
import subprocess
import sys

import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quarvel
from quarvel import distributed as qd

col = pl.col
_files = itertools.count()


@pytest.fixture(scope="session")
def ray_cluster():
    ray = pytest.importorskip("ray")
    ray.init(num_cpus=2, include_dashboard=False, logging_level="warning")
    yield ray
    qd.shutdown()
    ray.shutdown()


@pytest.fixture(scope="session")
def files_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("graphs")


def write_graph(directory, node_ids, edges, kinds=None):
    """edges: (src, dest, w) over node_ids; edge ids 100, 101, ... (strings on string graphs).
    Every call writes new files, so that no worker mistakes them for ones it holds."""
    n = next(_files)
    strs = isinstance(node_ids[0], str)
    idt = pa.large_string() if strs else pa.uint64()
    kinds = kinds or ["x" if i % 3 == 0 else "a" for i in range(len(node_ids))]
    nodes = pa.table({"id": pa.array(node_ids, idt), "kind": kinds})
    eids = [f"e{100 + i}" if strs else 100 + i for i in range(len(edges))]
    table = pa.table({
        "id": pa.array(eids, idt),
        "src": pa.array([e[0] for e in edges], idt),
        "dest": pa.array([e[1] for e in edges], idt),
        "w": pa.array([e[2] for e in edges], pa.int64()),
    })
    npath, epath = directory / f"n{n}.parquet", directory / f"e{n}.parquet"
    pq.write_table(nodes, npath)
    pq.write_table(table, epath)
    return str(npath), str(epath)


def local_table(result):
    return qd._to_arrow(result)


def outcome(fn):
    """(table, stats) of a search, or (exception class, message)."""
    try:
        res = fn()
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc)
    if isinstance(res, qd.Result):
        return res.table, res.stats
    return local_table(res), qd.Stats(**{f: getattr(res.stats, f) for f in qd._STAT_FIELDS})


def assert_same(dist, local, max_paths):
    if isinstance(local[0], type):
        assert dist == local
        return
    assert not isinstance(dist[0], type), dist
    assert dist[0].schema == local[0].schema
    assert dist[0].to_pylist() == local[0].to_pylist()
    if max_paths is None:  # a cut answer's counters include the shards' work past the cut
        # the engine's counters; the payload counters count each worker's own reads
        engine = qd._STAT_FIELDS[:9]
        assert [getattr(dist[1], f) for f in engine] == [getattr(local[1], f) for f in engine]


KERNELS = {
    # name: (visit, next_state, stop, initial_state)
    "budget": (col("edge.w") < 8, {"cost": col("state.cost") + col("edge.w")},
               (col("dest.kind") == "x") & (col("state.cost") >= 3), {"cost": 0}),
    "every_edge": (pl.lit(True), {"last": col("edge.w")}, pl.lit(True), {"last": None}),
    # fails at run time on an edge of weight 0, once the search reaches one
    "fails_on_zero": (pl.lit(True), {"d": (col("edge.w") - 1).cast(pl.UInt64)},
                      col("dest.kind") == "x", {"d": 0}),
    # a state whose values are ints on some paths and floats on others
    "mixed_numbers": (col("edge.w") < 9,
                      {"v": pl.when(col("edge.w") > 4).then(col("edge.w") * 0.5)
                       .otherwise(col("edge.w"))},
                      col("dest.kind") == "x", {"v": 0}),
    # strings on some paths, ints on others (JSON text where a shard holds both), lists, nulls
    "mixed_kinds": (pl.lit(True),
                    {"k": pl.when(col("edge.w") > 6).then(pl.lit("big")).otherwise(col("edge.w")),
                     "s": pl.when(col("edge.w") > 1).then(col("dest.kind")).otherwise(None),
                     "l": pl.concat_list([col("state.l"), pl.concat_list([col("edge.w")])])},
                    col("dest.kind") == "x", {"k": 0, "s": "", "l": []}),
}


graphs = st.integers(2, 9).flatmap(lambda n: st.tuples(
    st.just(n),
    st.lists(st.tuples(st.integers(0, n - 1), st.integers(0, n - 1), st.integers(0, 9)),
             max_size=24),
    st.booleans()))


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(graph=graphs, data=st.data())
def test_expression_search_equals_the_serial_search(ray_cluster, files_dir, graph, data):
    n, edges, string_ids = graph
    ids = [f"v{i}" for i in range(n)] if string_ids else [7 * i + 3 for i in range(n)]
    nfile, efile = write_graph(files_dir, ids, [(ids[s], ids[d], w) for s, d, w in edges])
    kernel = data.draw(st.sampled_from(sorted(KERNELS)))
    starts = data.draw(st.lists(st.sampled_from(ids), max_size=7))
    if data.draw(st.booleans()) and starts:  # an unknown start node somewhere
        starts.insert(data.draw(st.integers(0, len(starts))), "nope" if string_ids else 1)
    opts = dict(
        strategy=data.draw(st.sampled_from(["dfs", "bfs"])),
        max_depth=data.draw(st.none() | st.integers(0, 4)),
        max_paths=data.draw(st.none() | st.integers(0, 6)),
        max_visits_per_node=data.draw(st.integers(1, 2)),
        intermediate_states=data.draw(st.booleans()),
    )
    shards = data.draw(st.integers(1, 5))
    payloads = data.draw(st.sampled_from(["eager", "eager", "lazy"]))
    visit, next_state, stop, initial = KERNELS[kernel]
    local = outcome(lambda: _quarvel.Graph.from_parquet(nfile, efile, payloads=payloads).search(
        _quarvel.Traversal(_quarvel.Kernel(visit, next_state, stop, initial), starts,
                           parallel=False, **opts)))
    dist = outcome(lambda: qd.search(nfile, efile, visit, next_state, stop, initial, starts,
                                     payloads=payloads, workers=2, shards=shards, **opts))
    assert_same(dist, local, opts["max_paths"])


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(graph=graphs, data=st.data())
def test_native_search_equals_the_serial_search(ray_cluster, files_dir, graph, data):
    n, edges, _ = graph
    ids = list(range(n))
    # negative weights make weighted_budget fail where the search reads them
    nfile, efile = write_graph(files_dir, ids, [(s, d, w - data.draw(st.sampled_from([0, 0, 3])))
                                                for s, d, w in edges])
    params = {"weight_col": "w", "budget": data.draw(st.integers(0, 20)), "target": n - 1}
    starts = data.draw(st.lists(st.sampled_from(ids), max_size=6))
    payloads = data.draw(st.sampled_from(["eager", "lazy"]))
    opts = dict(
        strategy=data.draw(st.sampled_from(["dfs", "bfs"])),
        max_depth=data.draw(st.none() | st.integers(0, 4)),
        max_paths=data.draw(st.none() | st.integers(0, 5)),
        intermediate_states=data.draw(st.booleans()),
    )
    shards = data.draw(st.integers(1, 4))
    local = outcome(lambda: _quarvel.Graph.from_parquet(nfile, efile, payloads=payloads)
                    .search_kernel("weighted_budget", params, starts, parallel=False, **opts))
    dist = outcome(lambda: qd.search_kernel(nfile, efile, "weighted_budget", params, starts,
                                            payloads=payloads, workers=2, shards=shards, **opts))
    assert_same(dist, local, opts["max_paths"])


@pytest.fixture(scope="session")
def kinds_files(files_dir):
    """Start node 0 reaches x nodes over light edges only, 1 over heavy ones, 2 over a heavy one
    and then a light one, 3 over a middle one, 6 over a light one and then a heavy one: shards of
    different start nodes, and the first paths of a shard, type a state variable differently."""
    edges = [(0, 4, 1), (0, 5, 2), (1, 4, 8), (2, 5, 7), (2, 4, 3), (3, 4, 5), (6, 4, 2), (6, 5, 8)]
    return write_graph(files_dir, list(range(7)), edges, kinds=["a"] * 4 + ["x"] * 2 + ["a"])


@pytest.mark.parametrize("kernel", ["mixed_kinds", "mixed_numbers"])
@pytest.mark.parametrize("starts", [[0, 1], [1, 2], [2, 1], [0, 3], [6, 0], [0, 6, 1]])
@pytest.mark.parametrize("strategy, intermediate", [("dfs", False), ("bfs", True)])
@pytest.mark.parametrize("max_paths", [None, 1, 3])
def test_shard_column_types_join_as_one_search_types_them(
        ray_cluster, kinds_files, kernel, starts, strategy, intermediate, max_paths):
    visit, next_state, stop, initial = KERNELS[kernel]
    opts = dict(strategy=strategy, intermediate_states=intermediate, max_paths=max_paths)
    local = outcome(lambda: _quarvel.Graph.from_parquet(*kinds_files).search(_quarvel.Traversal(
        _quarvel.Kernel(visit, next_state, stop, initial), starts, parallel=False, **opts)))
    dist = outcome(lambda: qd.search(*kinds_files, visit, next_state, stop, initial, starts,
                                     workers=2, shards=len(starts), **opts))
    assert_same(dist, local, max_paths)


@pytest.fixture(scope="session")
def chain_files(files_dir):
    """A graph with many paths: 0 -> 1..6 -> 7..12 -> ..., every node of kind x at the end."""
    ids = list(range(40))
    edges = [(i, j, (i + j) % 10) for i in ids for j in ids if 0 < j - i <= 4]
    return write_graph(files_dir, ids, edges)


def every_path(starts, **opts):
    return dict(visit=pl.lit(True), next_state={"w": col("state.w") + col("edge.w")},
                stop=col("dest.kind") == "x", initial_state={"w": 0}, start_nodes=starts, **opts)


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
@pytest.mark.parametrize("max_paths", [None, 7])
def test_batches_come_in_the_serial_order(ray_cluster, chain_files, strategy, max_paths):
    kw = every_path(list(range(0, 30, 3)), max_depth=3, strategy=strategy, max_paths=max_paths)
    whole = qd.search(*chain_files, workers=2, **kw)
    with qd.search_batches(*chain_files, workers=2, shards=4, batch_size=5, **kw) as batches:
        got = list(batches)
        assert batches.stats.stopped_paths >= len(whole)
    assert all(b.num_rows <= 5 for b in got)
    assert pa.Table.from_batches(got).to_pylist() == whole.table.to_pylist()
    assert pa.table(whole).equals(whole.table)  # the result is an Arrow stream itself


def test_workers_keep_the_graph_until_the_files_change(ray_cluster, files_dir):
    nfile, efile = write_graph(files_dir, [1, 2, 3], [(1, 2, 1), (2, 3, 1)], kinds=["x"] * 3)
    kw = every_path([1, 2], max_depth=2)
    first = qd.search(nfile, efile, workers=2, **kw)
    again = qd.search(nfile, efile, workers=2, **kw)
    assert [r.load_seconds for r in again.shards] == [0.0, 0.0]
    assert again.table.equals(first.table)
    # the same path, other content: every worker loads it again
    _, other = write_graph(files_dir, [1, 2, 3], [(1, 3, 5), (2, 3, 1), (1, 2, 2)], kinds=["x"] * 3)
    os.replace(other, efile)
    changed = qd.search(nfile, efile, workers=2, **kw)
    assert all(r.load_seconds > 0 for r in changed.shards)
    assert changed.table.column("edges").to_pylist() == [[100], [102], [101]]


def test_a_killed_worker_has_its_shards_run_again(ray_cluster, chain_files):
    kw = every_path(list(range(24)), max_depth=5)
    local = _quarvel.Graph.from_parquet(*chain_files).search(_quarvel.Traversal(
        _quarvel.Kernel(kw["visit"], kw["next_state"], kw["stop"], kw["initial_state"]),
        kw["start_nodes"], max_depth=5, parallel=False))
    # Whether the other worker still has shards to run when it is killed depends on timing (on a
    # busy machine it may be done with all of them): every try must give the whole answer, and
    # one of a few tries must have seen a shard run again.
    for _ in range(5):
        batches = qd.search_batches(*chain_files, workers=2, shards=24, **kw)
        got = [next(batches)]  # shard 0 is done; shards of the other worker are queued or running
        ray_cluster.kill(qd._pool.actors[1])
        got += list(batches)
        assert pa.Table.from_batches(got).to_pylist() == local_table(local).to_pylist()
        if max(r.attempts for r in batches.shards) > 1:
            break
    else:
        pytest.fail("no shard of the killed worker was run again in five tries")
    assert qd.search(*chain_files, workers=2, **kw).table.num_rows == len(local)


@pytest.mark.parametrize("call, error", [
    (lambda f: qd.search(*f, pl.lit(True), {}, pl.col("x").sum(), {}, [1]),
     (ValueError, "unsupported")),
    (lambda f: qd.search(*f, pl.lit(True), {}, pl.lit(True), {}, [1], max_visits_per_node=0),
     (ValueError, "max_visits_per_node must be at least 1")),
    (lambda f: qd.search(*f, pl.lit(True), {}, pl.lit(True), {}, [1], strategy="up"),
     (ValueError, "unknown traversal strategy")),
    (lambda f: qd.search(f[0] + ".gone", f[1], pl.lit(True), {}, pl.lit(True), {}, [1]),
     (ValueError, "failed to open {nodes}.gone: No such file or directory")),
    (lambda f: qd.search(*f, col("edge.nope") > 1, {}, pl.lit(True), {}, [1]),
     (RuntimeError, 'column "nope" is missing')),
    (lambda f: qd.search_kernel(*f, "weighted_budget", {"weight_col": "w"}, [1]),
     (ValueError, "weighted_budget: missing")),
    (lambda f: qd.search_kernel(*f, "no_such_kernel", {}, [1]), (ValueError, "no_such_kernel")),
    (lambda f: qd.search(*f, pl.lit(True), {}, pl.lit(True), {}, [1], payloads="some"),
     (ValueError, "payloads")),
    (lambda f: qd.search(*f, pl.lit(True), {}, pl.lit(True), {}, [1], workers=3),
     (ValueError, "workers=3 but the Ray cluster has 2 CPUs")),
    (lambda f: qd.search(*f, pl.lit(True), {}, pl.lit(True), {}, [1], shards=0),
     (ValueError, "shards must be a positive int")),
])
def test_errors_are_those_of_a_local_search(ray_cluster, chain_files, call, error):
    cls, text = error
    with pytest.raises(cls) as info:
        call(chain_files)
    assert text.format(nodes=chain_files[0]) in str(info.value)


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
def test_unknown_start_nodes_fail_as_locally(ray_cluster, chain_files, strategy):
    kernel = _quarvel.Kernel(pl.lit(True), {}, pl.lit(True), {})
    graph = _quarvel.Graph.from_parquet(*chain_files)
    for starts, max_paths in [([1, 2, 999, 3], None), ([1, 2, 999], 3), ([1, 999, 2, 998], 50)]:
        local = outcome(lambda: graph.search(_quarvel.Traversal(
            kernel, starts, max_paths=max_paths, strategy=strategy, parallel=False)))
        dist = outcome(lambda: qd.search(*chain_files, pl.lit(True), {}, pl.lit(True), {}, starts,
                                         max_paths=max_paths, strategy=strategy, workers=2,
                                         shards=len(starts)))
        assert_same(dist, local, max_paths)


def test_importing_quarvel_does_not_import_ray():
    code = ("import sys, quarvel; quarvel.distributed.Stats();"
            "assert 'ray' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)
