"""Search results as Arrow tables: what the conversion costs next to the search and next to
reading the paths as Python objects, its peak memory, and how soon an expression stream hands
out its first record batch.

    .venv/bin/python bench/results.py [--nodes 1000000] [--edges 5000000] [--paths 1000000]
                                      [--rounds 3]

A seeded random graph (u64 ids, an integer edge weight, a node kind). The kernel follows edges
of weight below 7, keeps two integer states (summed weight, hops) and stops at a node of kind
"x" once the weight reaches 10; depth 4, depth-first, parallel, every node a start node, and the
search ends after --paths paths. Reported, as ratios measured in this one run:

- to_arrow() time over the search's time (runs alternate: search, conversion, search, ...);
- reading the paths as Python objects ([(p.nodes, p.edges, p.state) for p in result.paths])
  over to_arrow() time;
- the conversion's peak resident memory over the Arrow data it made (table.nbytes), measured in
  a child process that does nothing else meanwhile;
- an expression stream's first batch (Graph.search_batches, 1,024 paths, open and first pull)
  over the whole search on 20,000 start nodes, whose paths are spread over them.

Medians over --rounds alternating rounds. The 1-load average is printed with the figures: on a
shared machine the absolute times move with the load, the ratios much less.
"""
import argparse
import os
import statistics
import subprocess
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


def make_graph(n: int, m: int, seed: int = 5) -> _quarvel.Graph:
    rng = np.random.default_rng(seed)
    kinds = rng.choice(np.array(["a", "b", "x"]), n, p=[0.45, 0.45, 0.10])
    src, dst, w = rng.integers(0, n, m), rng.integers(0, n, m), rng.integers(0, 10, m)
    nodes = pa.table({"id": np.arange(n, dtype=np.uint64), "kind": kinds})
    edges = pa.table({"id": np.arange(m, dtype=np.uint64), "src": src.astype(np.uint64),
                      "dest": dst.astype(np.uint64), "w": w})
    return _quarvel.Graph(nodes, edges)


def kernel() -> _quarvel.Kernel:
    return _quarvel.Kernel(
        visit=col("edge.w") < 7,
        next_state={"total": col("state.total") + col("edge.w"), "hops": col("state.hops") + 1},
        stop=(col("dest.kind") == "x") & (col("state.total") >= 10),
        initial_state={"total": 0, "hops": 0},
    )


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def load() -> str:
    return f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


def memory_child(args) -> None:
    """Prints the conversion's peak RSS growth and the Arrow data size, in MiB."""
    graph = make_graph(args.nodes, args.edges)
    traversal = _quarvel.Traversal(kernel(), list(range(args.nodes)), max_depth=4, max_paths=args.paths)
    result = graph.search(traversal)
    before = rss_mib()
    allocated = pa.total_allocated_bytes()
    reset_peak()
    table = result.to_arrow()
    peak = peak_mib() - before
    print(f"{len(result)} {peak:.1f} {table.nbytes / 2**20:.1f} "
          f"{(pa.total_allocated_bytes() - allocated) / 2**20:.1f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--paths", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args)
        return

    graph = make_graph(args.nodes, args.edges)
    print(f"graph: {args.nodes:,} nodes, {args.edges:,} edges; {load()}")
    traversal = _quarvel.Traversal(kernel(), list(range(args.nodes)), max_depth=4, max_paths=args.paths)

    searches, conversions = [], []
    for _ in range(args.rounds):
        took, result = timed(lambda: graph.search(traversal))
        searches.append(took)
        took, table = timed(result.to_arrow)
        conversions.append(took)
    search_s, convert_s = statistics.median(searches), statistics.median(conversions)
    print(f"search: {len(result):,} paths in {search_s:.2f} s; to_arrow {convert_s * 1000:.0f} ms "
          f"({table.nbytes / 2**20:.0f} MiB of Arrow data); {load()}")
    polars_s, frame = timed(result.to_polars)
    print(f"to_polars {polars_s * 1000:.0f} ms ({frame.height:,} rows)")
    objects_s, _ = timed(lambda: len(result.paths))
    read_s, rows = timed(lambda: [(p.nodes, p.edges, p.state) for p in result.paths])
    print(f"result.paths alone {objects_s:.2f} s; reading nodes, edges and state of every path "
          f"{read_s:.2f} s ({len(rows):,} paths); {load()}")
    del rows, frame, table

    child = subprocess.run(
        [sys.executable, __file__, "--memory-child", "--nodes", str(args.nodes), "--edges",
         str(args.edges), "--paths", str(args.paths)],
        check=True, capture_output=True, text=True)
    count, peak, data, pool = child.stdout.split()
    print(f"conversion of {int(count):,} paths in a child process: peak RSS growth {peak} MiB, "
          f"Arrow data {data} MiB, allocated by Arrow {pool} MiB")

    spread = _quarvel.Traversal(kernel(), list(range(min(20_000, args.nodes))), max_depth=4)
    wholes, firsts = [], []
    for _ in range(args.rounds):
        took, whole = timed(lambda: graph.search(spread))
        wholes.append(took)

        def first_batch():
            with graph.search_batches(spread) as stream:
                return next(stream)

        took, batch = timed(first_batch)
        firsts.append(took)
    whole_s, first_s = statistics.median(wholes), statistics.median(firsts)
    print(f"stream: whole search {len(whole):,} paths in {whole_s:.2f} s; first batch of "
          f"{batch.num_rows:,} after {first_s * 1000:.1f} ms; {load()}")

    print("\nratios (targets in brackets)")
    print(f"  to_arrow / search               {convert_s / search_s:6.3f}  [<= 0.15]")
    print(f"  reading paths / to_arrow        {read_s / convert_s:6.1f}  [>= 20]")
    print(f"  conversion peak / Arrow data    {float(peak) / float(data):6.2f}  [<= 2]")
    print(f"  first batch / whole search      {first_s / whole_s:6.3f}  [<= 0.05]")


if __name__ == "__main__":
    main()
