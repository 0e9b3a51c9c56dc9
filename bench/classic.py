"""Classic queries of quarvel beside NetworKit, rustworkx, python-igraph, scipy.sparse.csgraph and networkx.

A seeded random directed graph (default 1M nodes, 10M edges, ids 0..n-1) is built in every library
in one process; each query is timed from Python, its result included, as the best of --repeat
rounds (a call slower than 2 s is timed once). Rounds go round-robin over the libraries so that a
change in machine load hits all of them alike. networkx runs on a graph 10x smaller and its times are scaled by 10.

    .venv/bin/pip install -r requirements-bench.txt
    .venv/bin/python bench/classic.py                 # 1M nodes, 10M edges
    .venv/bin/python bench/classic.py --nodes 100000 --edges 1000000

Each query prints one summary line: quarvel's time, each peer's, and quarvel/peer ratios.
"""
import argparse
import gc
import time

import numpy as np
import pyarrow as pa

import _quarvel


SLOW = 2.0  # seconds: a call slower than this is timed once, not --repeat times


def generate(num_nodes, num_edges, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, num_nodes, num_edges), rng.integers(0, num_nodes, num_edges)


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def build_all(num_nodes, src, dest, with_rustworkx, with_igraph, with_networkit):
    graphs, build_times = {}, {}
    nodes = pa.table({"id": np.arange(num_nodes, dtype=np.uint64)})
    edges = pa.table({"id": np.arange(len(src), dtype=np.uint64), "src": src.astype(np.uint64),
                      "dest": dest.astype(np.uint64)})
    build_times["quarvel"], graphs["quarvel"] = timed(lambda: _quarvel.Graph(nodes, edges))

    from scipy.sparse import csr_matrix

    build_times["scipy"], graphs["scipy"] = timed(lambda: csr_matrix(
        (np.ones(len(src), dtype=np.int8), (src.astype(np.int32), dest.astype(np.int32))),
        shape=(num_nodes, num_nodes)))
    if with_networkit:
        import networkit as nk

        build_times["networkit"], graphs["networkit"] = timed(lambda: nk.graph.GraphFromCoo(
            (src.astype(np.uint64), dest.astype(np.uint64)), n=num_nodes, directed=True))
    pairs = np.column_stack([src, dest])
    if with_igraph:
        import igraph as ig

        build_times["igraph"], graphs["igraph"] = timed(lambda: ig.Graph(n=num_nodes, edges=pairs, directed=True))
    if with_rustworkx:
        import rustworkx as rx

        def build_rx():
            g = rx.PyDiGraph(multigraph=True)
            g.add_nodes_from(range(num_nodes))
            g.add_edges_from_no_data(list(zip(src.tolist(), dest.tolist())))
            return g

        build_times["rustworkx"], graphs["rustworkx"] = timed(build_rx)
    return graphs, build_times


def build_networkx(num_nodes, src, dest):
    import networkx as nx

    g = nx.MultiDiGraph()
    g.add_nodes_from(range(num_nodes))
    g.add_edges_from(zip(src.tolist(), dest.tolist()))
    return g


def scipy_path(matrix, source, target):
    from scipy.sparse.csgraph import breadth_first_order

    _, pred = breadth_first_order(matrix, source, directed=True, return_predecessors=True)
    if target != source and pred[target] < 0:
        return None
    path = [target]
    while path[-1] != source:
        path.append(int(pred[path[-1]]))
    return path[::-1]


def queries(graphs, nx_graph, source, target, nx_target):
    """Per query: {library: call}."""
    from scipy.sparse.csgraph import breadth_first_order, connected_components, depth_first_order

    q, A = graphs["quarvel"], graphs["scipy"]
    out = {
        "bfs": {"quarvel": lambda: q.bfs(source),
                "scipy": lambda: breadth_first_order(A, source, directed=True, return_predecessors=False)},
        "dfs": {"quarvel": lambda: q.dfs(source),
                "scipy": lambda: depth_first_order(A, source, directed=True, return_predecessors=False)},
        "reachable_nodes": {"quarvel": lambda: q.reachable_nodes(source),
                            "scipy": lambda: breadth_first_order(A, source, directed=True,
                                                                 return_predecessors=False)},
        "shortest_path": {"quarvel": lambda: q.shortest_path(source, target),
                          "scipy": lambda: scipy_path(A, source, target)},
        "weakly_connected_components": {
            "quarvel": lambda: q.weakly_connected_components(),
            "scipy": lambda: connected_components(A, directed=True, connection="weak")},
    }
    if "igraph" in graphs:
        ig_g = graphs["igraph"]
        out["bfs"]["igraph"] = lambda: ig_g.bfs(source, mode="out")
        out["dfs"]["igraph"] = lambda: ig_g.dfs(source, mode="out")
        out["reachable_nodes"]["igraph"] = lambda: ig_g.subcomponent(source, mode="out")
        out["shortest_path"]["igraph"] = lambda: ig_g.get_shortest_path(source, to=target, mode="out")
        out["weakly_connected_components"]["igraph"] = lambda: ig_g.connected_components(mode="weak")
    if "networkit" in graphs:
        import networkit as nk

        nk_g = graphs["networkit"]

        def nk_bfs():
            bfs = nk.distance.BFS(nk_g, source, storePaths=False, storeNodesSortedByDistance=True)
            bfs.run()
            return bfs.getNodesSortedByDistance()

        def nk_dfs():  # NetworKit offers its depth-first order only through a callback per node
            order = []
            nk.graph.Traversal.DFSfrom(nk_g, source, order.append)
            return order

        def nk_path():  # the inner nodes of one shortest path; None when there is none
            search = nk.distance.BidirectionalBFS(nk_g, source, target, storePred=True)
            search.run()
            return [source] + search.getPath() + [target] if search.getDistance() < 2**63 else None

        out["bfs"]["networkit"] = nk_bfs
        out["dfs"]["networkit"] = nk_dfs
        out["reachable_nodes"]["networkit"] = nk_bfs
        out["shortest_path"]["networkit"] = nk_path
        out["weakly_connected_components"]["networkit"] = (
            lambda: nk.components.WeaklyConnectedComponents(nk_g).run().getComponents())
    if "rustworkx" in graphs:
        import rustworkx as rx

        rx_g = graphs["rustworkx"]
        out["bfs"]["rustworkx"] = lambda: rx.bfs_layers(rx_g, [source])
        out["dfs"]["rustworkx"] = lambda: rx.dfs_edges(rx_g, source)
        out["reachable_nodes"]["rustworkx"] = lambda: rx.descendants(rx_g, source)
        out["shortest_path"]["rustworkx"] = lambda: rx.digraph_dijkstra_shortest_paths(
            rx_g, source, target=target, default_weight=1.0)
        out["weakly_connected_components"]["rustworkx"] = lambda: rx.weakly_connected_components(rx_g)
    if nx_graph is not None:
        import networkx as nx

        out["bfs"]["networkx"] = lambda: [source] + [v for _, v in nx.bfs_edges(nx_graph, source)]
        out["dfs"]["networkx"] = lambda: list(nx.dfs_preorder_nodes(nx_graph, source))
        out["reachable_nodes"]["networkx"] = lambda: nx.descendants(nx_graph, source)
        out["shortest_path"]["networkx"] = lambda: nx.shortest_path(nx_graph, source, nx_target)
        out["weakly_connected_components"]["networkx"] = lambda: list(nx.weakly_connected_components(nx_graph))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--no-rustworkx", action="store_true")
    parser.add_argument("--no-igraph", action="store_true")
    parser.add_argument("--no-networkx", action="store_true")
    parser.add_argument("--no-networkit", action="store_true")
    args = parser.parse_args()

    src, dest = generate(args.nodes, args.edges, args.seed)
    graphs, build_times = build_all(args.nodes, src, dest, not args.no_rustworkx, not args.no_igraph,
                                    not args.no_networkit)
    print(f"graph: {args.nodes:,} nodes, {args.edges:,} edges, seed {args.seed}; quarvel worker threads "
          f"{_quarvel.worker_thread_count()}")
    print("build (s): " + ", ".join(f"{lib} {t:.2f}" for lib, t in build_times.items()))

    nx_graph = nx_target = None
    if not args.no_networkx:
        small_src, small_dest = generate(args.nodes // 10, args.edges // 10, args.seed)
        nx_graph = build_networkx(args.nodes // 10, small_src, small_dest)
        small = _quarvel.Graph(pa.table({"id": np.arange(args.nodes // 10, dtype=np.uint64)}),
                               pa.table({"id": np.arange(len(small_src), dtype=np.uint64),
                                         "src": small_src.astype(np.uint64), "dest": small_dest.astype(np.uint64)}))
        nx_target = small.bfs(0)[-1]

    source = 0
    order = graphs["quarvel"].bfs(source)
    target = order[-1]  # discovered last: as far from the source as any node
    hops = len(graphs["quarvel"].shortest_path(source, target)) - 1
    print(f"far pair: {source} -> {target} ({hops} hops); {len(order):,} nodes reachable from {source}")

    table = queries(graphs, nx_graph, source, target, nx_target)
    # First calls of components: quarvel builds its incoming adjacency then (kept for later calls),
    # and igraph caches whether the graph is connected (which makes its later calls trivial).
    first_wcc = {lib: timed(call)[0] for lib, call in table["weakly_connected_components"].items()
                 if lib in ("quarvel", "igraph")}

    best = {name: {lib: float("inf") for lib in calls} for name, calls in table.items()}
    for round_no in range(args.repeat):
        for name, calls in table.items():
            libs = list(calls)
            libs = libs[round_no % len(libs):] + libs[:round_no % len(libs)]
            for lib in libs:
                if round_no > 0 and best[name][lib] > SLOW:
                    continue  # slow enough that one timing says it all
                gc.collect()
                elapsed, result = timed(calls[lib])
                del result
                best[name][lib] = min(best[name][lib], elapsed)

    print(f"\nbest of {args.repeat}, ms (networkx: 10x smaller graph, time x10); ratio = quarvel / peer")
    for name, times in best.items():
        if "networkx" in times:
            times["networkx"] *= 10
        ours = times["quarvel"]
        peers = {lib: t for lib, t in times.items() if lib != "quarvel"}
        fastest = min((lib for lib in peers if lib != "networkx"), key=peers.get)
        target_ratio = 0.5 if name == "weakly_connected_components" else 1.0
        ratio = ours / peers[fastest]
        verdict = "meets" if ratio <= target_ratio else "MISSES"
        line = ", ".join(f"{lib} {t * 1000:.1f} ({ours / t:.2f}x)" for lib, t in peers.items())
        print(f"{name:28s} quarvel {ours * 1000:8.1f} | {line} | vs fastest ({fastest}) "
              f"{ratio:.2f}x, target {target_ratio}x: {verdict}")
    print(f"{'weakly_connected_components':28s} first calls: " + ", ".join(
        f"{lib} {t * 1000:.1f}" for lib, t in first_wcc.items()) + " ms")


if __name__ == "__main__":
    main()
