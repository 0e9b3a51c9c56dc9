"""Expression-kernel searches end to end: Kernel, Traversal, Graph.search and the result classes."""
import inspect
import random

import polars as pl
import pyarrow as pa
import pytest

import _quarvel
from conftest import edge_table, node_table

col = pl.col


def kernel(visit=True, next_state=None, stop=False, initial_state=None):
    return _quarvel.Kernel(pl.lit(visit) if isinstance(visit, bool) else visit, next_state or {},
                           pl.lit(stop) if isinstance(stop, bool) else stop, initial_state or {})


@pytest.fixture
def chain():
    """0 -> 1 -> 2 -> 3 with weights 1, 2, 3 and a kind per node."""
    nodes = node_table([0, 1, 2, 3], kind=pa.array(["s", "m", "m", "t"]))
    edges = edge_table([(10, 0, 1), (11, 1, 2), (12, 2, 3)], w=pa.array([1, 2, 3]))
    return _quarvel.Graph(nodes, edges)


def test_signatures_and_class_order():
    names = [n for n in vars(_quarvel) if not n.startswith("__")]
    assert names.index("Graph") < names.index("Kernel") < names.index("Traversal") < names.index("SearchResult")
    assert names.index("SearchResult") < names.index("SearchStats") < names.index("SearchPath")
    assert str(inspect.signature(_quarvel.Kernel)) == "(visit, next_state, stop, initial_state)"
    assert str(inspect.signature(_quarvel.Traversal)) == (
        "(kernel, start_nodes, max_depth=None, max_paths=None, strategy='dfs', parallel=True, "
        "intermediate_states=False, progress=False, max_visits_per_node=1)"
    )
    assert str(inspect.signature(_quarvel.Graph.search)) == "(self, traversal)"
    assert _quarvel.SearchResult._take_paths.__doc__.endswith(
        "Consume the binding representation once at the high-level Python boundary.")


def test_state_semantics(chain):
    # y takes the incoming x; stop sees the x assigned on this same edge; z is never assigned.
    k = kernel(
        next_state={"x": col("state.x") + 1, "y": col("state.x"), "B": col("edge.w")},
        stop=col("state.x") >= 2,
        initial_state={"x": 0, "z": None},
    )
    r = chain.search(_quarvel.Traversal(k, [0], intermediate_states=True))
    (p,) = r.paths
    assert p.nodes == [0, 1, 2] and p.edges == [10, 11]
    assert list(p.state) == ["B", "x", "y", "z"]  # byte-wise name order: B before x
    assert p.state == {"B": 2, "x": 2, "y": 1, "z": None}
    assert p.intermediate_states == [
        {"B": None, "x": 0, "y": None, "z": None},
        {"B": 1, "x": 1, "y": 0, "z": None},
        {"B": 2, "x": 2, "y": 1, "z": None},
    ]


def test_nine_state_variables_and_rich_values(chain):
    names = [f"v{i}" for i in range(9)]
    k = kernel(
        next_state={n: col(f"state.{n}") + 1 for n in names} | {"seen": col("state.seen").list.concat(col("dest.kind"))},
        stop=col("dest.kind") == "t",
        initial_state={n: i for i, n in enumerate(names)} | {"seen": ["s"], "meta": {"a": 1.5}},
    )
    (p,) = chain.search(_quarvel.Traversal(k, [0])).paths
    assert [p.state[n] for n in names] == [i + 3 for i in range(9)]
    assert p.state["seen"] == ["s", "m", "m", "t"]
    assert p.state["meta"] == {"a": 1.5}


@pytest.mark.filterwarnings("ignore:kernel reads state variables")
def test_visit_and_stop_null_and_errors(chain):
    # A null visit rejects; a null stop continues.
    assert chain.search(_quarvel.Traversal(kernel(visit=col("state.nothing"), stop=True), [0])).paths == []
    r = chain.search(_quarvel.Traversal(kernel(stop=col("state.nothing")), [0]))
    assert r.paths == [] and r.stats.accepted_edges == 3
    with pytest.raises(RuntimeError, match=r"^in visit expression: expected boolean expression, got I64\(1\)$"):
        chain.search(_quarvel.Traversal(kernel(visit=pl.lit(1, dtype=pl.Int64)), [0]))
    with pytest.raises(RuntimeError, match="missing"):
        chain.search(_quarvel.Traversal(kernel(visit=col("edge.nope") > 1), [0]))
    with pytest.raises(RuntimeError, match=r"^unknown start node 99$"):
        chain.search(_quarvel.Traversal(kernel(stop=True), [0, 99]))
    with pytest.raises(ValueError, match="^max_visits_per_node must be at least 1$"):
        chain.search(_quarvel.Traversal(kernel(stop=True), [0], max_visits_per_node=0))


def test_construction_errors():
    with pytest.raises(ValueError, match="^invalid visit expression: "):
        _quarvel.Kernel("{", {}, "{", {})
    with pytest.raises(ValueError, match="^invalid next_state expression: "):
        _quarvel.Kernel(pl.lit(True), {"a": "[1]"}, pl.lit(True), {})
    with pytest.raises(ValueError, match="^invalid stop expression: "):
        _quarvel.Kernel(pl.lit(True), {}, "", {})
    with pytest.raises(TypeError, match="^next_state keys must be strings$"):
        _quarvel.Kernel(pl.lit(True), {1: pl.lit(1)}, pl.lit(True), {})
    with pytest.raises(TypeError, match="^initial_state keys must be strings$"):
        _quarvel.Kernel(pl.lit(True), {"a": pl.lit(1)}, pl.lit(True), {1: 0})
    with pytest.raises(TypeError, match="^expected a Polars Expr or serialized Polars expression JSON$"):
        _quarvel.Kernel(5, {}, pl.lit(True), {})
    with pytest.raises(TypeError, match="^cannot convert tuple to DSL value$"):
        _quarvel.Kernel(pl.lit(True), {}, pl.lit(True), {"a": (1, 2)})
    with pytest.raises(TypeError, match="^struct keys must be strings$"):
        _quarvel.Kernel(pl.lit(True), {}, pl.lit(True), {"a": {1: "x"}})
    with pytest.raises(TypeError, match="next_state"):
        _quarvel.Kernel(pl.lit(True), [], pl.lit(True), {})
    k = kernel()
    with pytest.raises(ValueError, match=r"""^unknown traversal strategy "BFS"; expected 'dfs' or 'bfs'$"""):
        _quarvel.Traversal(k, [0], strategy="BFS")
    with pytest.raises(TypeError, match="^argument 'start_nodes': graph IDs must be int or str$"):
        _quarvel.Traversal(k, [0, 1.5])
    with pytest.raises(TypeError, match="^argument 'start_nodes': "):
        _quarvel.Traversal(k, "abc")
    with pytest.raises(TypeError, match="^argument 'kernel': "):
        _quarvel.Traversal("k", [0])


def test_value_conversion_kinds(chain):
    initial = {"u": 5, "i": -5, "b": True, "big": 2**64, "f": 0.5, "s": "é", "l": [1, None], "d": {"k": [2]}}
    k = kernel(stop=True, initial_state=initial)
    (p,) = chain.search(_quarvel.Traversal(k, [0])).paths
    assert p.state == {**initial, "big": float(2**64)}
    assert type(p.state["b"]) is bool and type(p.state["big"]) is float


def test_limits_and_visits():
    # a two-node cycle with a self-loop on 0: 0->0 (e0), 0->1 (e1), 1->0 (e2)
    g = _quarvel.Graph(node_table([0, 1]), edge_table([(0, 0, 0), (1, 0, 1), (2, 1, 0)]))
    stop_all = kernel(stop=True)
    r = g.search(_quarvel.Traversal(stop_all, [0]))
    assert [p.edges for p in r.paths] == [[1]]
    assert (r.stats.skipped_revisits, r.stats.evaluated_edges) == (1, 1)
    r = g.search(_quarvel.Traversal(stop_all, [0], max_visits_per_node=2))
    assert [p.edges for p in r.paths] == [[0], [1]]
    walk = kernel(next_state={"n": col("state.n") + 1}, stop=col("state.n") >= 3, initial_state={"n": 0})
    r = g.search(_quarvel.Traversal(walk, [0], max_visits_per_node=2))
    # 0 -e0-> 0 -e1-> 1 dead-ends (0 is full); 0 -e1-> 1 -e2-> 0 -e1-> 1 is the one walk of three
    assert [p.edges for p in r.paths] == [[1, 2, 1]]
    assert g.search(_quarvel.Traversal(walk, [0], max_visits_per_node=2, max_depth=2)).paths == []
    r = g.search(_quarvel.Traversal(walk, [0], max_visits_per_node=2, max_paths=1))
    assert len(r.paths) == 1 and r.stats.stopped_paths == 1
    r = g.search(_quarvel.Traversal(stop_all, []))
    assert r.paths == [] and r.stats.evaluated_edges == 0 and r.stats.start_nodes == 0


def test_string_graph_and_duplicate_starts():
    g = _quarvel.Graph(node_table(["a", "b"]), edge_table([("ab", "a", "b")]))
    r = g.search(_quarvel.Traversal(kernel(stop=col("dest.id") == "b"), ["a", "a"], strategy="bfs"))
    assert [(p.nodes, p.edges) for p in r.paths] == [(["a", "b"], ["ab"])] * 2
    with pytest.raises(RuntimeError, match=r'^unknown start node "z"$'):
        g.search(_quarvel.Traversal(kernel(stop=True), ["z"]))
    with pytest.raises(RuntimeError, match=r"^unknown start node 1$"):
        g.search(_quarvel.Traversal(kernel(stop=True), [1]))



def test_long_paths_with_states_through_every_accessor():
    # Paths longer than the common short ones, on string ids, with three state variables and
    # intermediate states: the same through SearchPath attributes and _take_paths.
    n = 9
    names = [f"n{i}" for i in range(n)]
    g = _quarvel.Graph(node_table(names), edge_table([(f"e{i}", names[i], names[i + 1]) for i in range(n - 1)]))
    k = kernel(next_state={"h": col("state.h") + 1, "last": col("dest.id"), "trail": col("state.trail").list.concat(col("edge.id"))},
               stop=col("state.h") >= 3, initial_state={"h": 0, "trail": []})
    r = g.search(_quarvel.Traversal(k, ["n0", "n4"], intermediate_states=True, max_depth=None))
    longest = (names, [f"e{i}" for i in range(n - 1)])
    k8 = kernel(next_state={"h": col("state.h") + 1}, stop=col("state.h") >= 8, initial_state={"h": 0})
    (p8,) = g.search(_quarvel.Traversal(k8, ["n0"])).paths
    assert (p8.nodes, p8.edges, p8.state) == (*longest, {"h": 8})
    want = [
        (names[0:4], ["e0", "e1", "e2"], {"h": 3, "last": "n3", "trail": ["e0", "e1", "e2"]}),
        (names[4:8], ["e4", "e5", "e6"], {"h": 3, "last": "n7", "trail": ["e4", "e5", "e6"]}),
    ]
    got = [(p.nodes, p.edges, p.state) for p in r.paths]
    assert got == want
    steps = r.paths[1].intermediate_states
    assert steps[0] == {"h": 0, "last": None, "trail": []}
    assert steps[-1] == want[1][2] and len(steps) == 4
    taken = r._take_paths()
    assert [(t[0], t[1], t[2]) for t in taken] == want
    assert [t[3] for t in taken] == [p.intermediate_states for p in g.search(
        _quarvel.Traversal(k, ["n0", "n4"], intermediate_states=True)).paths]


def test_string_ids_outlive_the_graph_and_do_not_pin_it():
    # Result ids view the graph's id columns: they must stay valid once the graph and its source
    # tables are gone, and a live result must not stop set_payloads.
    nodes = node_table([f"node-{i}-with-a-long-name" for i in range(3)], w=pa.array([1, 2, 3]))
    edges = edge_table([(f"edge-{i}-with-a-long-name", f"node-{i}-with-a-long-name",
                         f"node-{i + 1}-with-a-long-name") for i in range(2)])
    g = _quarvel.Graph(nodes, edges)
    t = _quarvel.Traversal(kernel(stop=True), ["node-0-with-a-long-name", "node-1-with-a-long-name"],
                           intermediate_states=True)
    r = g.search(t)
    path = r.paths[1]
    g.set_payloads(pa.table({"w": pa.array([4, 5, 6])}), pa.table({"x": pa.array([0, 0])}))
    del g, nodes, edges
    import gc
    gc.collect()
    assert path.nodes == ["node-1-with-a-long-name", "node-2-with-a-long-name"]
    assert r._take_paths()[0][:2] == (["node-0-with-a-long-name", "node-1-with-a-long-name"],
                                      ["edge-0-with-a-long-name"])

def test_result_copies_and_take_paths(chain):
    r = chain.search(_quarvel.Traversal(kernel(stop=True), [0, 1]))
    first = r.paths[0]
    first.nodes.append(99)
    assert r.paths[0].nodes == [0, 1]
    assert r.paths[0].intermediate_states is None
    stats = r.stats.evaluated_edges
    taken = r._take_paths()
    assert taken == [([0, 1], [10], {}, None), ([1, 2], [11], {}, None)]
    assert r.paths == [] and r._take_paths() == []
    assert r.stats.evaluated_edges == stats
    with pytest.raises(AttributeError):
        r.stats.evaluated_edges = 1


# ---- an independent brute-force enumeration, to catch wrong orders and missing paths ----

def brute_force(nodes, edges, starts, visit, update, stop, init, strategy, max_depth=None, max_visits=1):
    """edges: list of (id, src, dst, w) in row order; nodes: id -> kind. Returns (node ids, edge ids, state)."""
    out = {}
    for e in edges:
        out.setdefault(e[1], []).append(e)
    results = []

    def expand(path_nodes, path_edges, state):
        found = []
        if max_depth is not None and len(path_edges) >= max_depth:
            return found
        for eid, s, d, w in out.get(path_nodes[-1], []):
            if path_nodes.count(d) >= max_visits:
                continue
            ctx = {"w": w, "kind": nodes[d], "dst": d}
            if not visit(state, ctx):
                continue
            new = update(state, ctx)
            found.append((path_nodes + [d], path_edges + [eid], new, stop(new, ctx)))
        return found

    if strategy == "dfs":
        def rec(pn, pe, st):
            for n2, e2, s2, stp in expand(pn, pe, st):
                if stp:
                    results.append((n2, e2, s2))
                else:
                    rec(n2, e2, s2)
        for s in starts:
            rec([s], [], dict(init))
    else:
        queue = [([s], [], dict(init)) for s in starts]
        while queue:
            pn, pe, st = queue.pop(0)
            for n2, e2, s2, stp in expand(pn, pe, st):
                if stp:
                    results.append((n2, e2, s2))
                else:
                    queue.append((n2, e2, s2))
    return results


KERNELS = [
    (  # budget walk
        dict(visit=col("edge.w") < 7, next_state={"t": col("state.t") + col("edge.w")}, stop=col("state.t") >= 9,
             initial_state={"t": 0}),
        lambda s, c: c["w"] < 7, lambda s, c: {"t": s["t"] + c["w"]}, lambda s, c: s["t"] >= 9, {"t": 0},
    ),
    (  # hop to a target kind
        dict(next_state={"h": col("state.h") + 1}, stop=col("dest.kind") == "t", initial_state={"h": 0}),
        lambda s, c: True, lambda s, c: {"h": s["h"] + 1}, lambda s, c: c["kind"] == "t", {"h": 0},
    ),
    (  # even weights, or the first hop; stop after two hops
        dict(visit=((col("edge.w") % 2) == 0) | (col("state.h") < 1), next_state={"h": col("state.h") + 1},
             stop=col("state.h") >= 2, initial_state={"h": 0}),
        lambda s, c: c["w"] % 2 == 0 or s["h"] < 1, lambda s, c: {"h": s["h"] + 1}, lambda s, c: s["h"] >= 2,
        {"h": 0},
    ),
]


def check_against_brute_force(rng, which, n, m, num_starts, kind_type=pa.string(), kinds_from="sst",
                              sort_rows=False):
    kinds = {i: rng.choice(kinds_from) for i in range(n)}
    edges = [(100 + k, rng.randrange(n), rng.randrange(n), rng.randrange(10)) for k in range(m)]
    if sort_rows:  # rows in adjacency order, which the engine reads differently
        edges.sort(key=lambda e: e[1])
    g = _quarvel.Graph(
        node_table(list(range(n)), kind=pa.array([kinds[i] for i in range(n)], kind_type)),
        edge_table([e[:3] for e in edges], w=pa.array([e[3] for e in edges], pa.int64())),
    )
    options, visit, update, stop, init = KERNELS[which]
    k = kernel(**options)
    starts = [rng.randrange(n) for _ in range(num_starts)]
    max_visits = rng.choice([1, 1, 2])
    for strategy in ("dfs", "bfs"):
        expected = brute_force(kinds, edges, starts, visit, update, stop, init, strategy, max_depth=4,
                               max_visits=max_visits)
        got = {}
        for parallel in (False, True):
            r = g.search(_quarvel.Traversal(k, starts, strategy=strategy, parallel=parallel, max_depth=4,
                                            max_visits_per_node=max_visits))
            got[parallel] = [(p.nodes, p.edges, p.state) for p in r.paths]
            assert r.stats.stopped_paths == len(r.paths)
        assert got[False] == expected
        if strategy == "bfs":
            assert got[True] == expected
        else:
            key = lambda t: (t[0], t[1])
            assert sorted(got[True], key=key) == sorted(expected, key=key)
    return len(expected)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("which", range(len(KERNELS)))
def test_against_brute_force(seed, which):
    rng = random.Random(seed * 31 + which)
    check_against_brute_force(rng, which, n=rng.randint(3, 8), m=rng.randint(4, 18), num_starts=3)


@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize("which", range(len(KERNELS)))
def test_against_brute_force_on_larger_graphs(seed, which):
    """Hundreds to thousands of paths (full result batches, many parallel turns), kinds in each
    string layout and with nulls (answered through the per-row memo), rows in adjacency order or
    not."""
    rng = random.Random(1000 + seed * 31 + which)
    kind_type = [pa.string(), pa.large_string(), pa.string_view()][(seed + which) % 3]
    found = check_against_brute_force(rng, which, n=150, m=900, num_starts=40, kind_type=kind_type,
                                      kinds_from=["s", "t", None, "", "tt"], sort_rows=seed == 1)
    assert found > 600


def test_parallel_search_on_a_larger_graph_matches_serial():
    rng = random.Random(5)
    n, m = 300, 3000
    edges = [(k, rng.randrange(n), rng.randrange(n)) for k in range(m)]
    g = _quarvel.Graph(node_table(list(range(n))), edge_table(edges, w=pa.array([rng.randrange(5) for _ in range(m)])))
    k = kernel(next_state={"t": col("state.t") + col("edge.w")}, stop=col("state.t") >= 6, initial_state={"t": 0})
    starts = list(range(0, n, 3))
    for strategy in ("bfs", "dfs"):
        serial = g.search(_quarvel.Traversal(k, starts, strategy=strategy, parallel=False, max_depth=3))
        par = g.search(_quarvel.Traversal(k, starts, strategy=strategy, parallel=True, max_depth=3))
        s = [(p.nodes, p.edges, p.state) for p in serial.paths]
        p_ = [(p.nodes, p.edges, p.state) for p in par.paths]
        assert len(s) > 64
        assert (s == p_) if strategy == "bfs" else (sorted(s) == sorted(p_))
        assert par.stats.stopped_paths == serial.stats.stopped_paths


def bfs_with_steps(nodes, edges, starts, visit, update, stop, init, max_depth, max_visits):
    """Breadth-first oracle that also keeps the state after each step: (nodes, edges, state, steps)."""
    out = {}
    for e in edges:
        out.setdefault(e[1], []).append(e)
    results = []
    queue = [([s], [], [dict(init)]) for s in starts]
    head = 0
    while head < len(queue):
        pn, pe, steps = queue[head]
        head += 1
        if len(pe) >= max_depth:
            continue
        for eid, _, d, w in out.get(pn[-1], []):
            if pn.count(d) >= max_visits:
                continue
            ctx = {"w": w, "kind": nodes[d], "dst": d}
            if not visit(steps[-1], ctx):
                continue
            new = update(steps[-1], ctx)
            entry = (pn + [d], pe + [eid], steps + [new])
            if stop(new, ctx):
                results.append((entry[0], entry[1], new, entry[2]))
            else:
                queue.append(entry)
    return results


@pytest.mark.parametrize("max_visits,max_paths,intermediate", [
    (1, None, False), (2, None, True), (1, 1500, True), (2, 40, False), (1, 700, False)])
def test_breadth_first_on_a_wide_graph_against_an_oracle(max_visits, max_paths, intermediate):
    """Levels of thousands of entries (the parallel search evaluates them in passes on the pool),
    states of several slots (an integer, a string, a float), path limits that cut a level, and
    intermediate states rebuilt from the kept entries: serial and parallel breadth-first searches
    give the oracle's paths in its order, with the same statistics."""
    rng = random.Random(max_visits * 7 + (max_paths or 0))
    n, m = 400, 4000
    kinds = {i: rng.choice("sstu") for i in range(n)}
    edges = [(100 + k, rng.randrange(n), rng.randrange(n), rng.randrange(10)) for k in range(m)]
    g = _quarvel.Graph(node_table(list(range(n)), kind=pa.array([kinds[i] for i in range(n)])),
                       edge_table([e[:3] for e in edges], w=pa.array([e[3] for e in edges], pa.int64())))
    k = kernel(visit=col("edge.w") < 5,
               next_state={"t": col("state.t") + col("edge.w"), "last": col("dest.kind"),
                           "f": col("state.f") * 0.5},
               stop=(col("state.t") >= 9) & (col("dest.kind") == "t"),
               initial_state={"t": 0, "last": "", "f": 1.0})
    visit = lambda s, c: c["w"] < 5  # noqa: E731
    update = lambda s, c: {"f": s["f"] * 0.5, "last": c["kind"], "t": s["t"] + c["w"]}  # noqa: E731
    stop = lambda s, c: s["t"] >= 9 and c["kind"] == "t"  # noqa: E731
    starts = [rng.randrange(n) for _ in range(40)]
    expected = bfs_with_steps(kinds, edges, starts, visit, update, stop, {"f": 1.0, "last": "", "t": 0},
                              max_depth=4, max_visits=max_visits)
    assert len(expected) > 2000
    if max_paths is not None:
        expected = expected[:max_paths]
    stats = {}
    for parallel in (False, True):
        r = g.search(_quarvel.Traversal(k, starts, strategy="bfs", parallel=parallel, max_depth=4,
                                        max_paths=max_paths, max_visits_per_node=max_visits,
                                        intermediate_states=intermediate))
        got = [(p.nodes, p.edges, p.state, p.intermediate_states) for p in r.paths]
        assert got == [(a, b, c, d if intermediate else None) for a, b, c, d in expected]
        s = r.stats
        stats[parallel] = (s.stopped_paths, s.accepted_edges, s.path_entries, s.max_depth)
        assert s.stopped_paths == len(expected)
        assert s.path_entries == s.start_nodes + s.accepted_edges
        if parallel and (max_paths is None or max_paths > 100):  # 40 paths come before any wide level
            assert s.parallel_edges > 0
    assert stats[False] == stats[True]
