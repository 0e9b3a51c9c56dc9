"""Graph construction: quarvel against rustworkx and python-igraph on the same edge arrays.

    .venv/bin/python bench/ingest.py [--nodes 1000000] [--edges 10000000] [--repeats 3]
        [--cases dense,u64,str] [--peers rustworkx,igraph]

Cases: (a) dense ids (row i has id i), (b) shuffled u64 ids, (c) string ids. Every measurement runs in
a fresh subprocess: data is generated (seeded), the peak-RSS counter is reset, then the graph is built
and timed. Printed per case: wall seconds, peak RSS growth while building, RSS kept by the finished
graph, and ratios against the faster peer (the peers build from the dense index arrays, which they
need anyway: neither maps external ids).
"""
import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

CHILD = r"""
import gc, json, sys, time
sys.path.insert(0, {bench_dir!r})
import numpy as np, pyarrow as pa, pyarrow.compute as pc
from _memory import rss_mib, peak_mib, reset_peak

n, m, case, lib = {n}, {m}, {case!r}, {lib!r}
rng = np.random.default_rng(42)
src_idx = rng.integers(0, n, m, dtype=np.int64)
dst_idx = rng.integers(0, n, m, dtype=np.int64)
if lib == "quarvel":
    import _quarvel
    if case == "dense":
        nodes = pa.table({{"id": pa.array(np.arange(n, dtype=np.uint64))}})
        edges = pa.table({{"id": pa.array(np.arange(m, dtype=np.uint64)),
                          "src": pa.array(src_idx.astype(np.uint64)), "dest": pa.array(dst_idx.astype(np.uint64))}})
    else:
        node_ids = rng.permutation(np.arange(n, dtype=np.uint64) * 7919 + 11)
        edge_ids = rng.permutation(np.arange(m, dtype=np.uint64) * 31 + 5)
        if case == "u64":
            nodes = pa.table({{"id": pa.array(node_ids)}})
            edges = pa.table({{"id": pa.array(edge_ids), "src": pa.array(node_ids[src_idx]),
                              "dest": pa.array(node_ids[dst_idx])}})
        else:
            as_str = lambda a: pc.binary_join_element_wise("n", pc.cast(pa.array(a), pa.string()), "")
            node_str = as_str(node_ids)
            nodes = pa.table({{"id": node_str}})
            edges = pa.table({{"id": as_str(edge_ids), "src": node_str.take(pa.array(src_idx)),
                              "dest": node_str.take(pa.array(dst_idx))}})
        del node_ids, edge_ids
    nodes, edges = nodes.combine_chunks(), edges.combine_chunks()
    del src_idx, dst_idx
    build = lambda: _quarvel.Graph(nodes, edges)
elif lib == "rustworkx":
    import rustworkx as rx
    pairs = list(zip(src_idx.tolist(), dst_idx.tolist()))
    del src_idx, dst_idx
    def build():
        g = rx.PyDiGraph(multigraph=True)
        g.add_nodes_from(range(n))
        g.add_edges_from_no_data(pairs)
        return g
elif lib == "igraph":
    import igraph as ig
    pairs = np.stack([src_idx, dst_idx], axis=1)
    del src_idx, dst_idx
    build = lambda: ig.Graph(n=n, edges=pairs, directed=True)
gc.collect()
before = rss_mib()
reset_peak()
t0, c0 = time.perf_counter(), time.process_time()
g = build()
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
peak = peak_mib() - before
kept = rss_mib() - before
print(json.dumps({{"wall": wall, "cpu": cpu, "peak": peak, "kept": kept}}))
"""


def run_once(n: int, m: int, case: str, lib: str) -> dict:
    code = CHILD.format(bench_dir=str(Path(__file__).parent), n=n, m=m, case=case, lib=lib)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_all(n: int, m: int, plan: list, repeats: int) -> dict:
    """Median by wall time of each (case, lib) of `plan`. The repeats alternate between the entries
    (one run of each, then again), so that a change in the machine's load spreads over all of them
    instead of falling on one."""
    runs = {key: [] for key in plan}
    for _ in range(repeats):
        for case, lib in plan:
            runs[(case, lib)].append(run_once(n, m, case, lib))
    out = {}
    for key, rs in runs.items():
        rs.sort(key=lambda r: r["wall"])
        out[key] = rs[len(rs) // 2]
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=10_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--cases", default="dense,u64,str", help="quarvel cases to run, comma-separated")
    ap.add_argument("--peers", default="rustworkx,igraph", help="peers to run, comma-separated")
    args = ap.parse_args()
    n, m = args.nodes, args.edges
    cases = [c for c in args.cases.split(",") if c]
    peer_libs = [p for p in args.peers.split(",") if p]
    print(f"ingest: {n:,} nodes, {m:,} edges, median of {args.repeats} fresh processes each (runs alternate)")

    plan = [("dense", lib) for lib in peer_libs] + [(case, "quarvel") for case in cases]
    got = run_all(n, m, plan, args.repeats)
    peers = {lib: got[("dense", lib)] for lib in peer_libs}
    for lib, r in peers.items():
        print(f"  peer {lib:10s} wall {r['wall']:.3f} s  cpu {r['cpu']:.3f} s  peak +{r['peak']:.0f} MiB  kept {r['kept']:.0f} MiB")
    fastest = min(r["wall"] for r in peers.values())
    fastest_cpu = min(r["cpu"] for r in peers.values())
    results = {}
    for case in cases:
        r = results[case] = got[(case, "quarvel")]
        print(
            f"  quarvel ({case:5s}) wall {r['wall']:.3f} s  cpu {r['cpu']:.3f} s  peak +{r['peak']:.0f} MiB  kept {r['kept']:.0f} MiB"
            f"  time/fastest-peer {r['wall'] / fastest:.2f}x  peak/kept {r['peak'] / max(r['kept'], 1):.2f}x"
        )
    if "u64" in results and "dense" in results:
        print(
            f"cpu-time summary (robust on a busy machine): u64 vs fastest peer "
            f"{results['u64']['cpu'] / fastest_cpu:.2f}x; dense speed-up over u64 "
            f"{results['u64']['cpu'] / results['dense']['cpu']:.1f}x"
        )
        print(
            f"summary: u64 vs fastest peer {results['u64']['wall'] / fastest:.2f}x (target <= 0.5x); "
            f"dense speed-up over u64 {results['u64']['wall'] / results['dense']['wall']:.1f}x (target >= 3x); "
            f"u64 peak/kept {results['u64']['peak'] / max(results['u64']['kept'], 1):.2f}x (target <= 2x)"
        )
    if "str" in results and "rustworkx" in peers:
        r, rx = results["str"], peers["rustworkx"]
        print(
            f"summary: str vs rustworkx {r['wall'] / rx['wall']:.2f}x wall, {r['cpu'] / rx['cpu']:.2f}x cpu "
            f"(target <= 0.5x); str peak/kept {r['peak'] / max(r['kept'], 1):.2f}x (target <= 2x)"
        )


if __name__ == "__main__":
    main()
