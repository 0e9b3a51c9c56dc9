"""Loading graphs from Parquet: quarvel's lazy load against pyarrow, and the eager load's peak memory.

Generates (once, under bench/data/) a seeded node file and edge file with ids 0..n-1 and five payload
columns each (Int64, Float64, Int32, Boolean, Utf8), written by pyarrow with its defaults (Snappy,
row groups of 1Mi rows). Then:

- lazy: Graph.from_parquet(nodes, edges, payloads="lazy") against pyarrow.parquet.read_table of the
  same columns (id; id, src, dest) plus Graph(...) over those tables; best of --repeat, alternating
  (quarvel decodes the row groups of each column in parallel on its worker pool, pyarrow with its
  own threads);
- eager: the peak resident memory of Graph.from_parquet(nodes, edges) in a fresh process, above the
  process's memory before the call, against the Arrow size of both files' data (and the same figure
  for read_table plus Graph(...), for comparison).

    .venv/bin/python bench/parquet_load.py                   # 1M nodes, 10M edges
    .venv/bin/python bench/parquet_load.py --edges 1000000 --nodes 100000
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import _quarvel
from _memory import peak_mib

DATA = pathlib.Path(__file__).resolve().parent / "data"


def payloads(rng, rows):
    return {
        "weight": rng.integers(0, 1000, rows),
        "cost": rng.random(rows),
        "kind": rng.integers(0, 16, rows).astype(np.int32),
        "flag": rng.random(rows) < 0.5,
        "label": pa.array([f"l{v}" for v in rng.integers(0, 100_000, rows)]),
    }


def files(num_nodes, num_edges, seed):
    stem = f"graph_{num_nodes}_{num_edges}_{seed}"
    nodes, edges = DATA / f"{stem}_nodes.parquet", DATA / f"{stem}_edges.parquet"
    if not (nodes.exists() and edges.exists()):
        DATA.mkdir(parents=True, exist_ok=True)
        rng = np.random.default_rng(seed)
        start = time.perf_counter()
        pq.write_table(pa.table({"id": np.arange(num_nodes, dtype=np.uint64), **payloads(rng, num_nodes)}), nodes)
        pq.write_table(pa.table({
            "id": np.arange(num_edges, dtype=np.uint64),
            "src": rng.integers(0, num_nodes, num_edges).astype(np.uint64),
            "dest": rng.integers(0, num_nodes, num_edges).astype(np.uint64),
            **payloads(rng, num_edges),
        }), edges)
        print(f"wrote {nodes.name} and {edges.name} in {time.perf_counter() - start:.1f} s")
    return nodes, edges


def pyarrow_graph(nodes, edges, node_columns=None, edge_columns=None):
    node_table = pq.read_table(nodes, columns=node_columns).combine_chunks()
    edge_table = pq.read_table(edges, columns=edge_columns).combine_chunks()
    return _quarvel.Graph(node_table, edge_table)


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child(mode, nodes, edges):
    """Runs in a fresh process: one load, then its peak memory above the memory before it."""
    before = rss_bytes()
    if mode == "quarvel":
        graph = _quarvel.Graph.from_parquet(nodes, edges)
    elif mode == "pyarrow":
        graph = pyarrow_graph(nodes, edges)
    else:  # the Arrow size of both files' data
        size = pq.read_table(nodes).nbytes + pq.read_table(edges).nbytes
        print(json.dumps({"arrow_bytes": size}))
        return
    # This process's own high-water mark (VmHWM): getrusage's maximum carries the parent's over
    # the fork and exec that started it, and the parent holds the lazy graphs and tables read above.
    peak = int(peak_mib() * 2**20)
    print(json.dumps({"before": before, "peak": peak, "edges": graph.edge_count}))


def in_child(mode, nodes, edges):
    out = subprocess.run([sys.executable, __file__, "--child", mode, str(nodes), str(edges)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    nodes, edges = files(args.nodes, args.edges, args.seed)
    print(f"load average before the runs: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"files: {args.nodes:,} nodes, {args.edges:,} edges, 5 payload columns each; "
          f"{(nodes.stat().st_size + edges.stat().st_size) / 2**20:.0f} MiB on disk")

    calls = {
        "quarvel lazy": lambda: _quarvel.Graph.from_parquet(nodes, edges, payloads="lazy"),
        "pyarrow read_table + Graph": lambda: pyarrow_graph(nodes, edges, ["id"], ["id", "src", "dest"]),
        "pyarrow read_table only": lambda: (pq.read_table(nodes, columns=["id"]).combine_chunks(),
                                            pq.read_table(edges, columns=["id", "src", "dest"]).combine_chunks()),
    }
    best = {name: float("inf") for name in calls}
    for _ in range(args.repeat):
        for name, call in calls.items():
            start = time.perf_counter()
            result = call()
            best[name] = min(best[name], time.perf_counter() - start)
            del result
    ratio = best["quarvel lazy"] / best["pyarrow read_table + Graph"]
    print(f"lazy load, best of {args.repeat}: quarvel {best['quarvel lazy'] * 1000:.0f} ms | pyarrow read_table + Graph "
          f"{best['pyarrow read_table + Graph'] * 1000:.0f} ms (read_table alone "
          f"{best['pyarrow read_table only'] * 1000:.0f} ms) | ratio {ratio:.2f}x, target 1.0x: "
          f"{'meets' if ratio <= 1.0 else 'MISSES'}")

    arrow_bytes = in_child("size", nodes, edges)["arrow_bytes"]
    for mode in ("quarvel", "pyarrow"):
        got = in_child(mode, nodes, edges)
        extra = got["peak"] - got["before"]
        label = "quarvel from_parquet eager" if mode == "quarvel" else "pyarrow read_table + Graph"
        verdict = f", target 1.5x: {'meets' if extra <= 1.5 * arrow_bytes else 'MISSES'}" if mode == "quarvel" else ""
        print(f"eager peak RSS, {label}: {extra / 2**20:.0f} MiB above the {got['before'] / 2**20:.0f} MiB before "
              f"the call, for {arrow_bytes / 2**20:.0f} MiB of Arrow data: {extra / arrow_bytes:.2f}x{verdict}")


if __name__ == "__main__":
    main()
