"""Classic queries: walks, reachable nodes, shortest path, weakly connected components."""
import inspect
import threading
from collections import deque

import pyarrow as pa
import pytest
from hypothesis import given, settings, strategies as st

import _quarvel
from conftest import edge_table, node_table


def test_text_signatures():
    expected = {
        "from_parquet": "(nodes, edges, payloads='eager', cache_bytes=None, any_integer_ids=False)",
        "bfs": "(self, start, max_depth=None)",
        "dfs": "(self, start, max_depth=None)",
        "reachable_nodes": "(self, start)",
        "shortest_path": "(self, source, target)",
        "weakly_connected_components": "(self)",
    }
    g = _quarvel.Graph(node_table([0]), edge_table([]))
    for name, signature in expected.items():
        assert str(inspect.signature(getattr(_quarvel.Graph, name))) == signature
        bound = signature.replace("self, ", "").replace("(self)", "()")
        assert str(inspect.signature(getattr(g, name))) == bound


def test_diamond_orders(diamond):
    # Edges 0: a->b, 1: a->c, 2: b->d, 3: c->d.
    assert diamond.bfs("a") == ["a", "b", "c", "d"]
    assert diamond.dfs("a") == ["a", "b", "d", "c"]
    assert diamond.reachable_nodes("b") == ["b", "d"]
    assert diamond.shortest_path("a", "d") == ["a", "b", "d"]  # b is discovered before c
    assert diamond.shortest_path("a", "a") == ["a"]
    assert diamond.shortest_path("d", "a") is None
    assert diamond.bfs("a", max_depth=0) == ["a"]
    assert diamond.bfs("a", 1) == ["a", "b", "c"]
    assert diamond.dfs("a", max_depth=1) == ["a", "b", "c"]
    assert diamond.bfs("a", max_depth=2**70) == ["a", "b", "c", "d"]
    assert diamond.weakly_connected_components() == [["a", "b", "c", "d"]]


def test_depth_limited_dfs_expands_a_node_at_its_first_depth():
    g = _quarvel.Graph(node_table(["a", "b", "c", "d"]),
                       edge_table([("1", "a", "b"), ("2", "b", "c"), ("3", "a", "c"), ("4", "c", "d")]))
    assert g.dfs("a", max_depth=1) == ["a", "b", "c"]
    assert g.dfs("a", max_depth=2) == ["a", "b", "c"]  # c first reached at depth 2 via b: not expanded
    assert g.dfs("a") == ["a", "b", "c", "d"]


def test_u64_ids_give_ints_and_string_ids_strs():
    dense = _quarvel.Graph(node_table(list(range(10))), edge_table([(k, k, k + 1) for k in range(9)]))
    assert dense.bfs(5) == [5, 6, 7, 8, 9]
    assert dense.reachable_nodes(8) == [8, 9]
    assert dense.shortest_path(2, 4) == [2, 3, 4]
    with pytest.raises(ValueError, match='^node id "5" is not present in the graph$'):
        dense.bfs("5")
    with pytest.raises(ValueError, match="^node id 10 is not present in the graph$"):
        dense.dfs(10)

    big = 2**64 - 1
    mapped = _quarvel.Graph(node_table([big, 7, 3]), edge_table([(9, 3, big), (4, big, 7)]))
    assert mapped.bfs(3) == [3, big, 7]
    assert mapped.shortest_path(3, 7) == [3, big, 7]
    assert mapped.weakly_connected_components() == [[big, 7, 3]]
    for call in (lambda: mapped.shortest_path(3, 8), lambda: mapped.shortest_path("3", 7)):
        with pytest.raises(ValueError, match="is not present in the graph$"):
            call()

    strings = _quarvel.Graph(node_table(["x", "1"]), edge_table([("e", "1", "x")]))
    assert strings.bfs("1") == ["1", "x"]
    with pytest.raises(ValueError, match="^node id 1 is not present in the graph$"):
        strings.bfs(1)
    with pytest.raises(ValueError, match="^node id 1 is not present in the graph$"):
        strings.shortest_path("x", 1)  # target checked after the source


def test_components_order_and_empty_graph():
    # Rows: a b c d e; b->a (against row order), d isolated, c<->e.
    g = _quarvel.Graph(node_table(["a", "b", "c", "d", "e"]),
                       edge_table([("1", "b", "a"), ("2", "e", "c"), ("3", "c", "c")]))
    assert g.weakly_connected_components() == [["a", "b"], ["c", "e"], ["d"]]
    assert g.bfs("c") == ["c"]  # the self-loop does not list c twice
    empty = _quarvel.Graph(node_table([]), edge_table([]))
    assert empty.weakly_connected_components() == []
    empty_strings = _quarvel.Graph(pa.table({"id": pa.array([], pa.string())}),
                                   pa.table({"id": pa.array([], pa.string()), "src": pa.array([], pa.string()),
                                             "dest": pa.array([], pa.string())}))
    assert empty_strings.weakly_connected_components() == []


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda g: g.bfs(-1), TypeError, "graph IDs must be int or str"),
        (lambda g: g.dfs(2**64), TypeError, "graph IDs must be int or str"),
        (lambda g: g.reachable_nodes(1.0), TypeError, "graph IDs must be int or str"),
        (lambda g: g.shortest_path(0, None), TypeError, "graph IDs must be int or str"),
        (lambda g: g.bfs(0, 1.5), TypeError, "argument 'max_depth': "),
        (lambda g: g.dfs(0, max_depth=-1), TypeError, "argument 'max_depth': "),
        (lambda g: g.bfs(0, max_depth=True), TypeError, "argument 'max_depth': "),
        (lambda g: g.bfs(0, "2"), TypeError, "argument 'max_depth': "),
        (lambda g: g.bfs(), TypeError, None),
    ],
)
def test_argument_errors(call, error, message):
    g = _quarvel.Graph(node_table([0, 1]), edge_table([(0, 0, 1)]))
    with pytest.raises(error) as err:
        call(g)
    if message is not None:
        assert str(err.value).startswith(message)


def test_queries_are_bound_to_the_graph_thread():
    g = _quarvel.Graph(node_table([0]), edge_table([]))
    errors = []

    def use():
        for call in (lambda: g.bfs(0), lambda: g.weakly_connected_components()):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 2 and all("another thread" in e for e in errors)


# --- against the textbook definitions on random graphs, through the Python API ---

def ref_bfs(adj, start, limit=None):
    seen, out, queue = {start}, [], deque([(start, 0)])
    while queue:
        u, d = queue.popleft()
        out.append(u)
        if limit is not None and d >= limit:
            continue
        for v in adj[u]:
            if v not in seen:
                seen.add(v)
                queue.append((v, d + 1))
    return out


def ref_dfs(adj, start, limit=None):
    seen, out, stack = set(), [], [(start, 0)]
    while stack:
        u, d = stack.pop()
        if u in seen:
            continue
        seen.add(u)
        out.append(u)
        if limit is None or d < limit:
            stack.extend((v, d + 1) for v in reversed(adj[u]) if v not in seen)
    return out


def ref_shortest_path(adj, s, t):
    if s == t:
        return [s]
    parent, queue = {s: None}, deque([s])
    while queue:
        u = queue.popleft()
        for v in adj[u]:
            if v in parent:
                continue
            parent[v] = u
            if v == t:
                path = [t]
                while parent[path[-1]] is not None:
                    path.append(parent[path[-1]])
                return path[::-1]
            queue.append(v)
    return None


def ref_components(ids, adj, radj):
    seen, out = set(), []
    for root in ids:
        if root in seen:
            continue
        seen.add(root)
        comp, queue = [], deque([root])
        while queue:
            u = queue.popleft()
            comp.append(u)
            for v in adj[u] + radj[u]:
                if v not in seen:
                    seen.add(v)
                    queue.append(v)
        out.append(comp)
    return out


@settings(max_examples=60, deadline=None)
@given(
    n=st.integers(1, 12),
    data=st.data(),
    kind=st.sampled_from(["dense", "mapped", "str"]),
)
def test_queries_match_textbook_definitions(n, data, kind):
    edges = data.draw(st.lists(st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)), max_size=3 * n))
    ids = {"dense": list(range(n)), "mapped": [1000 - 7 * i for i in range(n)], "str": [f"n{i}" for i in range(n)]}[kind]
    rows = [(k if kind != "str" else f"e{k}", ids[s], ids[d]) for k, (s, d) in enumerate(edges)]
    id_type = pa.string() if kind == "str" else pa.uint64()
    columns = list(zip(*rows)) if rows else [[], [], []]
    g = _quarvel.Graph(
        pa.table({"id": pa.array(ids, id_type)}),
        pa.table({name: pa.array(list(col), id_type) for name, col in zip(["id", "src", "dest"], columns)}),
    )
    adj = {i: [] for i in ids}
    radj = {i: [] for i in ids}
    for _, s, d in rows:
        adj[s].append(d)
    for s in ids:  # incoming lists: by source row, then the source's outgoing order
        for d in adj[s]:
            radj[d].append(s)
    start = ids[data.draw(st.integers(0, n - 1))]
    target = ids[data.draw(st.integers(0, n - 1))]
    limit = data.draw(st.one_of(st.none(), st.integers(0, 4)))
    assert g.bfs(start, limit) == ref_bfs(adj, start, limit)
    assert g.dfs(start, limit) == ref_dfs(adj, start, limit)
    assert g.reachable_nodes(start) == ref_bfs(adj, start)
    assert g.shortest_path(start, target) == ref_shortest_path(adj, start, target)
    assert g.weakly_connected_components() == ref_components(ids, adj, radj)


@settings(max_examples=300, deadline=None)
@given(
    widths=st.lists(st.integers(1, 4), min_size=2, max_size=6),
    data=st.data(),
    kind=st.sampled_from(["dense", "mapped", "str"]),
)
def test_shortest_path_picks_the_one_sided_answer_among_equal_paths(widths, data, kind):
    # Layered graphs have many shortest paths of equal length; rows shuffled, node ids not in
    # layer order, plus a few random edges (shortcuts, back edges, parallel edges, self-loops).
    n = sum(widths)
    perm = data.draw(st.permutations(list(range(n))))
    layers, at = [], 0
    for w in widths:
        layers.append(perm[at:at + w])
        at += w
    edges = [(u, v) for a, b in zip(layers, layers[1:]) for u in a for v in b
             if data.draw(st.integers(0, 99)) < 70]
    edges += data.draw(st.lists(st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)), max_size=n))
    edges = data.draw(st.permutations(edges))
    ids = {"dense": list(range(n)), "mapped": [2**64 - 1 - 5 * i for i in range(n)],
           "str": [f"v{i}" for i in range(n)]}[kind]
    id_type = pa.string() if kind == "str" else pa.uint64()
    rows = [(k if kind != "str" else f"e{k}", ids[s], ids[d]) for k, (s, d) in enumerate(edges)]
    columns = list(zip(*rows)) if rows else [[], [], []]
    g = _quarvel.Graph(
        pa.table({"id": pa.array(ids, id_type)}),
        pa.table({name: pa.array(list(col), id_type) for name, col in zip(["id", "src", "dest"], columns)}),
    )
    adj = {i: [] for i in ids}
    for _, s, d in rows:
        adj[s].append(d)
    for s in ids:
        for t in ids:
            assert g.shortest_path(s, t) == ref_shortest_path(adj, s, t), (s, t)
