"""Expression-kernel search throughput: serial and parallel quarvel against plain Python.

    .venv/bin/python bench/search.py [--nodes 1000000] [--edges 10000000] [--starts 1000]

A seeded graph with two payload columns (edge weight, node kind). The kernel follows edges with
weight below 7, adds the weight up in the state and stops at a node of kind "x" once the total is
at least 10; depth limit 4, simple paths, 1,000 start nodes. Reports evaluated edges per second
(median of several runs, the four searches run in turn so that a busy machine slows them alike),
the breadth-first rate against the depth-first one and the parallel speed-ups (medians of the
ratios within each round), the memory of each search (its peak above the resident memory before
it, per path entry, and what its result holds per path against the bytes of the path's ids and
state values), and the ratio against the same search written as a plain Python depth-first search
over adjacency lists (run on a subset of the start nodes and compared per evaluated edge), and
against networkx's all_simple_paths on a smaller graph (both skipped with --engine-only).
"""
import ctypes
import argparse
import gc
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import polars as pl
import pyarrow as pa

import _quarvel

sys.path.insert(0, str(Path(__file__).parent))
from _memory import peak_mib, reset_peak, rss_mib  # noqa: E402

col = pl.col
W_MAX, BUDGET, DEPTH = 7, 10, 4


def make_graph(n: int, m: int, seed: int = 11):
    rng = np.random.default_rng(seed)
    kinds = rng.choice(np.array(["a", "b", "x"]), n, p=[0.45, 0.45, 0.10])
    src = rng.integers(0, n, m, dtype=np.int64)
    dst = rng.integers(0, n, m, dtype=np.int64)
    w = rng.integers(0, 10, m, dtype=np.int64)
    order = np.argsort(src, kind="stable")  # not needed by quarvel; makes adjacency building cheap
    nodes = pa.table({"id": np.arange(n, dtype=np.uint64), "kind": kinds})
    edges = pa.table({"id": np.arange(m, dtype=np.uint64), "src": src.astype(np.uint64),
                      "dest": dst.astype(np.uint64), "w": w})
    return nodes, edges, kinds, src, dst, w, order


def quarvel_kernel():
    return _quarvel.Kernel(
        visit=col("edge.w") < W_MAX,
        next_state={"total": col("state.total") + col("edge.w")},
        stop=(col("dest.kind") == "x") & (col("state.total") >= BUDGET),
        initial_state={"total": 0},
    )


def python_search(adj, kinds, starts):
    """The same search in plain Python: DFS, simple paths, depth limit, same kernel."""
    evaluated = 0
    found = 0
    for s in starts:
        path = [s]
        on_path = {s}
        stack = [(s, 0, iter(adj[s]))]
        while stack:
            node, total, it = stack[-1]
            for e_dst, e_w in it:
                if e_dst in on_path:
                    continue
                evaluated += 1
                if e_w >= W_MAX:
                    continue
                t = total + e_w
                if kinds[e_dst] == "x" and t >= BUDGET:
                    found += 1
                    continue
                if len(path) <= DEPTH - 1:
                    path.append(e_dst)
                    on_path.add(e_dst)
                    stack.append((e_dst, t, iter(adj[e_dst]) if len(path) <= DEPTH else iter(())))
                    break
            else:
                stack.pop()
                on_path.discard(path.pop())
    return evaluated, found


def trim_heap():
    """Returns freed heap memory to the system, so that resident memory follows what is held."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def measured(graph, traversal):
    """One search: (seconds, result, peak MiB above the resident memory before it, MiB the result
    holds once the search is over)."""
    gc.collect()
    trim_heap()
    before = rss_mib()
    reset_peak()
    t0 = time.perf_counter()
    result = graph.search(traversal)
    secs = time.perf_counter() - t0
    peak = peak_mib() - before
    trim_heap()
    held = rss_mib() - before
    return secs, result, peak, held


def path_value_bytes(result):
    """The bytes of the paths' ids and state values, 8 per id and per state value (u64 ids and
    integer states here)."""
    total = 0
    for p in result.paths:
        total += 8 * (len(p.nodes) + len(p.edges) + len(p.state))
    return total


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=10_000_000)
    ap.add_argument("--starts", type=int, default=1000)
    # Rounds of the four searches; the ratios are medians over rounds. On a small shared machine a
    # search's time varies by 10-20% from run to run, so a ratio needs about ten rounds to settle.
    ap.add_argument("--repeats", type=int, default=11)
    ap.add_argument("--python-starts", type=int, default=20)
    ap.add_argument("--engine-only", action="store_true", help="skip plain Python and networkx")
    args = ap.parse_args()

    nodes, edges, kinds, src, dst, w, order = make_graph(args.nodes, args.edges)
    graph = _quarvel.Graph(nodes, edges)
    rng = np.random.default_rng(3)
    starts = rng.choice(args.nodes, args.starts, replace=False).tolist()
    kernel = quarvel_kernel()
    print(f"search: {args.nodes:,} nodes, {args.edges:,} edges, {args.starts:,} starts, depth {DEPTH}, "
          f"{_quarvel.worker_thread_count()} worker threads")

    configs = [(strategy, parallel) for strategy in ("dfs", "bfs") for parallel in (False, True)]
    times = {c: [] for c in configs}
    memory = {}
    results = {}
    for _ in range(args.repeats):  # the four searches in turn, each round alike
        for strategy, parallel in configs:
            t = _quarvel.Traversal(kernel, starts, max_depth=DEPTH, strategy=strategy, parallel=parallel)
            secs, result, peak, held = measured(graph, t)
            times[(strategy, parallel)].append(secs)
            memory[(strategy, parallel)] = (peak, held)
            results[(strategy, parallel)] = result.stats, len(result)
            del result
    rates = {}
    for (strategy, parallel), secs_list in times.items():
        secs = statistics.median(secs_list)
        stats, paths = results[(strategy, parallel)]
        ev = stats.evaluated_edges
        rates[(strategy, parallel)] = ev / secs
        peak, held = memory[(strategy, parallel)]
        print(f"  quarvel {strategy} {'parallel' if parallel else 'serial  '}: {secs:.3f} s, "
              f"{ev:,} evaluated edges, {ev / secs / 1e6:.1f} M edges/s, {paths:,} paths, "
              f"peak +{peak:.0f} MiB ({peak * 2**20 / stats.path_entries:.0f} B per path entry), "
              f"result {held:.0f} MiB")
    def round_ratio(a, b):  # median of the per-round ratios a/b of rates (b's time / a's time)
        return statistics.median(tb / ta for ta, tb in zip(times[a], times[b]))
    print(f"  bfs / dfs serial rate: {round_ratio(('bfs', False), ('dfs', False)):.2f}x")
    for strategy in ("dfs", "bfs"):
        print(f"  parallel speed-up ({strategy}): {round_ratio((strategy, True), (strategy, False)):.2f}x")
    # What a result holds per path, against the bytes of its ids and state values.
    t = _quarvel.Traversal(kernel, starts, max_depth=DEPTH, strategy="bfs", parallel=False)
    _, result, _, held = measured(graph, t)
    raw = path_value_bytes(result) / len(result)
    per_path = held * 2**20 / len(result)
    print(f"  result memory: {per_path:.0f} B per path (resident), {raw:.0f} B of ids and state values "
          f"per path: {per_path / raw:.2f}x")
    del result
    if args.engine_only:
        print(f"peak RSS {peak_mib():.0f} MiB")
        return

    # Plain Python over adjacency lists (built outside the timing), on a subset of the starts.
    s_sorted, d_sorted, w_sorted = src[order], dst[order], w[order]
    bounds = np.searchsorted(s_sorted, np.arange(args.nodes + 1))
    sub = starts[: args.python_starts]
    needed = set()
    frontier = set(sub)
    for _ in range(DEPTH):
        needed |= frontier
        nxt = set()
        for u in frontier:
            nxt.update(d_sorted[bounds[u]:bounds[u + 1]].tolist())
        frontier = nxt - needed
    adj = {u: list(zip(d_sorted[bounds[u]:bounds[u + 1]].tolist(), w_sorted[bounds[u]:bounds[u + 1]].tolist()))
           for u in needed | frontier}
    adj = {u: adj.get(u, []) for u in range(0)} | adj
    kinds_list = kinds.tolist()
    t0 = time.perf_counter()
    py_eval, py_found = python_search(_DefaultList(adj), kinds_list, sub)
    py_secs = time.perf_counter() - t0
    q = _quarvel.Traversal(kernel, sub, max_depth=DEPTH, parallel=False)
    check = graph.search(q)
    py_rate = py_eval / py_secs
    print(f"  plain Python DFS on {len(sub)} starts: {py_secs:.3f} s, {py_eval:,} evaluated edges, "
          f"{py_rate / 1e6:.2f} M edges/s ({py_found:,} paths; quarvel finds {len(check.paths):,})")
    print(f"  quarvel serial dfs / plain Python: {rates[('dfs', False)] / py_rate:.0f}x faster per evaluated edge")

    try:
        import networkx as nx
    except ImportError:
        nx = None
    if nx is not None:
        small_n, small_m = 20_000, 200_000
        n2, e2, k2, s2, d2, w2, _ = make_graph(small_n, small_m, seed=5)
        keep = w2 < W_MAX
        g_nx = nx.MultiDiGraph()
        g_nx.add_nodes_from(range(small_n))
        g_nx.add_edges_from(zip(s2[keep].tolist(), d2[keep].tolist()))
        targets = set(np.flatnonzero(k2 == "x").tolist())
        few = list(range(0, small_n, small_n // 20))[:20]
        t0 = time.perf_counter()
        nx_paths = sum(1 for s in few for _ in nx.all_simple_paths(g_nx, s, targets - {s}, cutoff=DEPTH))
        nx_secs = time.perf_counter() - t0
        g_small = _quarvel.Graph(n2, e2)
        reach = _quarvel.Kernel(col("edge.w") < W_MAX, {}, pl.lit(False), {})
        stop_x = _quarvel.Kernel(col("edge.w") < W_MAX, {}, col("dest.kind") == "x", {})
        t0 = time.perf_counter()
        r = g_small.search(_quarvel.Traversal(stop_x, few, max_depth=DEPTH, parallel=False))
        q_secs = time.perf_counter() - t0
        print(f"  networkx all_simple_paths (20 sources to kind-x targets, cutoff {DEPTH}, {small_m:,} edges): "
              f"{nx_secs:.3f} s for {nx_paths:,} paths; quarvel stop-at-target search {q_secs:.4f} s for "
              f"{len(r.paths):,} paths (networkx also walks through targets, so it finds more)")
        del reach
    print(f"peak RSS {peak_mib():.0f} MiB")


class _DefaultList(dict):
    def __missing__(self, key):
        return []


if __name__ == "__main__":
    main()
