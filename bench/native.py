"""weighted_budget, the compiled native kernel, beside the expression kernel that computes the same
thing and a plain Python implementation, and the time to the first batch of a stream.

A seeded random directed graph (default 1M nodes, 10M edges, ids 0..n-1, integer weights 1..19,
edge rows sorted by source) is
searched depth-first from --starts start nodes (default 1,000) for paths to the node of highest
in-degree within a budget. Figures are evaluated edges per second, from Python, result included.

    .venv/bin/python bench/native.py                       # 1M nodes, 10M edges
    .venv/bin/python bench/native.py --nodes 100000 --edges 1000000

Cases:
  typed eager (warm)    search_kernel on an in-memory graph, payloads already decoded and cached
                        (best of --runs, default 3, as expression serial: the pair the targets
                        compare is timed alike)
  typed eager (cold)    the same search on a fresh graph object: decoding included
  typed lazy            a graph loaded with payloads="lazy" from files with row groups of
                        --row-group rows: weights read from the Parquet files where the search goes,
                        from the same start nodes as typed eager (cold), against typed eager (cold) on
                        the same edges in memory; once for an edge file sorted by source and once for
                        an unsorted one; cold (the graph's first search) and warm (the next one).
                        Each runs in a fresh process, which prints its peak RSS; the unsorted one is
                        run again with a cache budget of a tenth of the weight column (cache_bytes).
  expression serial / parallel   Graph.search with the equivalent Polars-expression kernel
  python                a straightforward Python depth-first search (from --python-starts)
  stream                time to the first batch of search_kernel_batches against the whole search,
                        from the random start nodes and from start nodes near the target

The plain (non-typed) weighted_budget runner is not reachable from Python: a typed entry of the
name is always chosen first. It is measured by the C++ units' equivalence tests only.
"""
import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq

import _quarvel
from _memory import reset_peak, rss_mib

col = pl.col
WB = "weighted_budget"


def generate(num_nodes, num_edges, seed, sort=True):
    rng = np.random.default_rng(seed)
    # Edge rows grouped by source, as edge files usually are: a node's edges then share a few
    # Parquet row groups. Unsorted, a node's edges are spread over the whole file.
    src = rng.integers(0, num_nodes, num_edges)
    if sort:
        src = np.sort(src)
    dest = rng.integers(0, num_nodes, num_edges)
    weight = rng.integers(1, 20, num_edges)
    nodes = pa.table({"id": np.arange(num_nodes, dtype=np.uint64)})
    edges = pa.table({
        "id": np.arange(num_edges, dtype=np.uint64),
        "src": src.astype(np.uint64),
        "dest": dest.astype(np.uint64),
        "w": weight.astype(np.int64),
    })
    return nodes, edges, src, dest, weight


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def cpu_timed(call):
    """Wall and CPU seconds of the call (the process's CPU time: on a loaded machine the wall time
    measures the other processes too)."""
    start, cpu = time.perf_counter(), time.process_time()
    result = call()
    return time.perf_counter() - start, time.process_time() - cpu, result


def best_of(runs, call):
    """The fastest of `runs` timed calls: the two cases the targets compare are timed alike, and a
    shared machine's slow runs (another process on the core) drop out."""
    return min((timed(call) for _ in range(runs)), key=lambda t: t[0])


def line(label, seconds, stats_or_edges, paths):
    edges = stats_or_edges if isinstance(stats_or_edges, int) else stats_or_edges.evaluated_edges
    rate = edges / seconds if seconds > 0 else float("inf")
    print(f"{label:<34} {seconds:8.3f} s  {edges:>12,} edges  {rate / 1e6:8.2f} M edges/s  {paths:>8,} paths",
          flush=True)
    return rate


def near_target(src, dest, target, hops):
    """Nodes other than the target with a path of at most `hops` edges to it."""
    found = np.zeros(int(max(src.max(), dest.max())) + 1, dtype=bool)
    frontier = np.zeros_like(found)
    frontier[target] = True
    for _ in range(hops):
        sources = src[frontier[dest]]
        frontier = np.zeros_like(found)
        frontier[sources] = True
        found |= frontier
    found[target] = False
    return np.flatnonzero(found)


def python_search(offsets, targets, edge_ids, weight, starts, target, budget, max_depth):
    """Depth-first, simple paths, stop at the target: the kernel's semantics in plain Python."""
    evaluated = 0
    found = 0
    for start in starts:
        on_path = {start}
        stack = [(start, 0, 0, offsets[start])]  # node, spent, depth, next slot
        while stack:
            node, spent, depth, slot = stack[-1]
            if depth >= max_depth or slot >= offsets[node + 1]:
                stack.pop()
                on_path.discard(node)
                continue
            stack[-1] = (node, spent, depth, slot + 1)
            dst = targets[slot]
            if dst in on_path:
                continue
            evaluated += 1
            total = spent + weight[edge_ids[slot]]
            if total > budget:
                continue
            if dst == target:
                found += 1
                continue
            on_path.add(dst)
            stack.append((dst, total, depth + 1, offsets[dst]))
    return evaluated, found


def peak_rss():
    # The high-water mark of this process's own memory: getrusage's maximum carries the parent's
    # over fork and exec, which holds the generated tables and would hide the child's peak.
    with open("/proc/self/status") as status:
        for row in status:
            if row.startswith("VmHWM:"):
                return int(row.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def lazy_child(job):
    """In a fresh process: the cold search of a lazy graph and the warm one after it, then the same
    search eagerly (cold) on the same edges in memory; one JSON line."""
    job = json.loads(job)
    out = {}
    # The eager tables are read after the lazy runs: the peak RSS only grows, and reading them
    # first would hide the lazy graph's own peak under theirs.
    base = peak_rss()
    lazy = _quarvel.Graph.from_parquet(job["nodes"], job["edges"], payloads="lazy",
                                       cache_bytes=job["cache_bytes"])
    # What the searches add to the loaded graph (decoded row groups kept, the search's own memory):
    # the high-water mark restarts here, the load's peak is read before that.
    out["lazy_peak"] = peak_rss() - base
    loaded = rss_mib() * 2**20
    reset_peak()
    for run in ("cold", "warm"):
        secs, cpu, r = cpu_timed(lambda: lazy.search_kernel(WB, job["params"], job["starts"], **job["opts"]))
        out[run] = {"secs": secs, "cpu": cpu, "edges": r.stats.evaluated_edges, "paths": len(r),
                    "calls": r.stats.lazy_payload_read_calls, "groups": r.stats.lazy_payload_row_groups,
                    "records": r.stats.materialized_edge_payloads}
    out["search_peak"] = peak_rss() - loaded
    out["lazy_peak"] = max(out["lazy_peak"], peak_rss() - base)
    del lazy
    nodes = pq.read_table(job["nodes"]).combine_chunks()
    edges = pq.read_table(job["edges"]).combine_chunks()
    graph = _quarvel.Graph(nodes, edges)
    secs, cpu, r = cpu_timed(lambda: graph.search_kernel(WB, job["params"], job["starts"], **job["opts"]))
    out["eager"] = {"secs": secs, "cpu": cpu, "paths": len(r)}
    print(json.dumps(out))


def lazy_cases(args, starts, params, opts):
    """Lazy against eager cold, edge file sorted by source and unsorted, each in a fresh process
    (alternating: sorted, unsorted, sorted, ...; best of --runs per case)."""
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for sort in (True, False):
            nodes, edges, *_ = generate(args.nodes, args.edges, args.seed, sort=sort)
            node_file = pathlib.Path(tmp) / "nodes.parquet"
            edge_file = pathlib.Path(tmp) / f"edges_{'sorted' if sort else 'unsorted'}.parquet"
            pq.write_table(nodes, node_file)
            pq.write_table(edges, edge_file, row_group_size=args.row_group)
            files[sort] = (node_file, edge_file)
        column = 8 * args.edges  # the decoded weight records: 8 bytes per edge
        # A budget far below what a search touches drops row groups it needs again: every expanded
        # node then costs a row group decoded, so that case runs from --budget-starts only.
        cases = [("sorted by source", True, None, starts), ("unsorted", False, None, starts),
                 ("unsorted, budget 1/10 column", False, column // 10, starts[: args.budget_starts])]
        print(f"load average before the lazy runs: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
        best = {}
        for _ in range(args.runs):
            for label, sort, budget, case_starts in cases:
                job = json.dumps({"nodes": str(files[sort][0]), "edges": str(files[sort][1]),
                                   "cache_bytes": budget, "params": params, "starts": case_starts, "opts": opts})
                got = json.loads(subprocess.run([sys.executable, __file__, "--lazy-child", job], check=True,
                                                capture_output=True, text=True).stdout.strip().splitlines()[-1])
                assert got["cold"]["paths"] == got["warm"]["paths"] == got["eager"]["paths"]
                # A line per child, so that a long run shows where it is.
                print(f"  ({label}: lazy cold {got['cold']['secs']:.3f} s, CPU {got['cold']['cpu']:.3f} s; "
                      f"eager cold {got['eager']['secs']:.3f} s, CPU {got['eager']['cpu']:.3f} s)", flush=True)
                if label not in best or got["cold"]["secs"] < best[label]["cold"]["secs"]:
                    best[label] = got
        for label, sort, budget, case_starts in cases:
            got = best[label]
            cold, warm, eager = got["cold"], got["warm"], got["eager"]
            print(f"typed lazy, {label} ({len(case_starts)} starts, row groups of {args.row_group:,}; best of {args.runs}, "
                  f"each in a fresh process)", flush=True)
            line("  lazy (cold: first search)", cold["secs"], cold["edges"], cold["paths"])
            line("  lazy (warm: the next search)", warm["secs"], warm["edges"], warm["paths"])
            print(f"  reads: cold {cold['calls']:,} calls decoding {cold['groups']:,} row groups for "
                  f"{cold['records']:,} edge records; warm {warm['calls']:,} calls, {warm['groups']:,} row groups")
            ratio = cold["secs"] / eager["secs"]
            cpu_ratio = cold["cpu"] / eager["cpu"]
            # The 3x target is for the default budget; the small budget is about bounded memory: a
            # search over far more row groups than it holds decodes a group for most records it reads.
            verdict = (f"target 3x: {'meets' if ratio <= 3 else 'MISSES'}; on a loaded machine the CPU ratio "
                       f"is the one to read" if budget is None else "no speed target with this budget")
            print(f"  eager (cold) in memory {eager['secs']:.3f} s (CPU {eager['cpu']:.3f} s); lazy cold / eager cold "
                  f"{ratio:.2f}x, in CPU time {cpu_ratio:.2f}x ({verdict})")
            budget_text = f"{budget / 2**20:.1f} MiB budget" if budget else "default budget"
            print(f"  peak RSS of the lazy load and searches: {got['lazy_peak'] / 2**20:.0f} MiB; the searches "
                  f"added at most {got['search_peak'] / 2**20:.1f} MiB to the loaded graph "
                  f"({budget_text}; the weight column is {column / 2**20:.0f} MiB decoded)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--starts", type=int, default=1000)
    parser.add_argument("--lazy-starts", type=int, default=1000)
    parser.add_argument("--budget-starts", type=int, default=20,
                        help="start nodes of the lazy search with a budget of a tenth of the column")
    parser.add_argument("--row-group", type=int, default=64 * 1024, help="rows per row group of the lazy edge files")
    parser.add_argument("--lazy-only", action="store_true", help="only the typed lazy cases")
    parser.add_argument("--lazy-child", help=argparse.SUPPRESS)
    parser.add_argument("--python-starts", type=int, default=50)
    parser.add_argument("--budget", type=int, default=25)
    parser.add_argument("--max-depth", type=int, default=4)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--runs", type=int, default=3,
                        help="typed eager (warm) and expression (serial) report the best of this many runs")
    args = parser.parse_args()
    if args.lazy_child:
        lazy_child(args.lazy_child)
        return

    nodes, edges, src, dest, weight = generate(args.nodes, args.edges, args.seed)
    if args.lazy_only:
        target = int(np.argmax(np.bincount(dest, minlength=args.nodes)))
        rng = np.random.default_rng(args.seed + 1)
        starts = [int(s) for s in rng.choice(args.nodes, args.starts, replace=False)]
        params = {"weight_col": "w", "budget": args.budget, "target": target}
        lazy_cases(args, starts[: args.lazy_starts], params, {"max_depth": args.max_depth})
        return
    build, graph = timed(lambda: _quarvel.Graph(nodes, edges))
    print(f"graph: {graph.node_count:,} nodes, {graph.edge_count:,} edges, built in {build:.2f} s; "
          f"{_quarvel.worker_thread_count()} worker threads", flush=True)
    target = int(np.argmax(graph.in_degrees()))
    rng = np.random.default_rng(args.seed + 1)
    starts = [int(s) for s in rng.choice(args.nodes, args.starts, replace=False)]
    params = {"weight_col": "w", "budget": args.budget, "target": target}
    opts = {"max_depth": args.max_depth}

    cold_graph = _quarvel.Graph(nodes, edges)
    secs, r = timed(lambda: cold_graph.search_kernel(WB, params, starts, **opts))
    line("typed eager (cold)", secs, r.stats, len(r))
    del cold_graph
    graph.search_kernel(WB, params, starts[:1], **opts)  # warms the payload cache
    secs, r = best_of(args.runs, lambda: graph.search_kernel(WB, params, starts, **opts))
    typed = line(f"typed eager (warm, best of {args.runs})", secs, r.stats, len(r))
    whole = secs

    kernel = _quarvel.Kernel(
        visit=col("state.spent") + col("edge.w") <= args.budget,
        next_state={"spent": col("state.spent") + col("edge.w")},
        stop=col("dest.id") == target,
        initial_state={"spent": 0},
    )
    expr_rates = []
    for parallel in (False, True):
        t = _quarvel.Traversal(kernel, starts, parallel=parallel, **opts)
        if parallel:
            secs, er = timed(lambda: graph.search(t))
            label = "expression (parallel)"
        else:
            secs, er = best_of(args.runs, lambda: graph.search(t))
            label = f"expression (serial, best of {args.runs})"
        assert len(er) == len(r), (len(er), len(r))
        expr_rates.append(line(label, secs, er.stats, len(er)))

    lazy_cases(args, starts[: args.lazy_starts], params, opts)

    order = np.argsort(src, kind="stable")
    offsets = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=args.nodes))]).tolist()
    targets, edge_ids = dest[order].tolist(), order.tolist()
    few = starts[: args.python_starts]
    secs, (evaluated, found) = timed(lambda: python_search(
        offsets, targets, edge_ids, weight.tolist(), few, target, args.budget, args.max_depth))
    python_rate = line(f"python ({len(few)} starts)", secs, evaluated, found)

    # A stream hands out a batch as soon as a step of the search has found paths, so its first
    # batch comes with the first path. On the search above (a handful of paths among 1,000 start
    # nodes) that moment is wherever the first start with a path happens to lie in start order: a
    # property of the random graph (any change to the generator moves it), not of the stream.
    # The figure that says whether streaming delivers early is taken on a search that finds paths
    # all along: the same search from start nodes within three edges of the target.
    first_start = next((i for i, s in enumerate(starts)
                        if len(graph.search_kernel(WB, params, [s], **opts)) > 0), None)
    near = near_target(src, dest, target, 3)
    near_starts = [int(s) for s in rng.choice(near, min(args.starts, len(near)), replace=False)]
    for label, stream_starts in (("random starts", starts), ("starts near the target", near_starts)):
        whole, whole_result = best_of(args.runs, lambda: graph.search_kernel(WB, params, stream_starts, **opts))
        first_at = float("inf")
        for _ in range(args.runs):  # best of --runs, as the whole search
            start = time.perf_counter()
            with graph.search_kernel_batches(WB, params, stream_starts, batch_size=16, **opts) as stream:
                first = next(stream, [])
                first_at = min(first_at, time.perf_counter() - start)
                total = len(first) + sum(len(b) for b in stream)
            assert total == len(whole_result), (total, len(whole_result))
        print(f"stream ({label}): first batch ({len(first)} paths) after {first_at * 1e3:.2f} ms; "
              f"whole search {whole:.3f} s ({100 * first_at / whole:.2f}%); {total:,} paths "
              f"(both best of {args.runs})", flush=True)
    if first_start is not None:
        # What the first batch cannot avoid: searching every start node up to the one with the
        # first path. A first batch that takes no longer than this search alone pays nothing the
        # search itself does not need (no setup in proportion to the graph, no decoding).
        head = starts[: first_start + 1]
        head_secs, _ = best_of(args.runs, lambda: graph.search_kernel(WB, params, head, **opts))
        print(f"  (random starts: the first start with a path is start {first_start + 1} of {len(starts)}; "
              f"a whole search of those {len(head)} starts alone takes {head_secs * 1e3:.2f} ms, "
              f"best of {args.runs})")
    print(f"summary: typed eager / expression serial {typed / expr_rates[0]:.1f}x, "
          f"/ expression parallel {typed / expr_rates[1]:.1f}x, / python {typed / python_rate:.0f}x")


if __name__ == "__main__":
    main()
