"""The search of bench/search.py on local Ray workers (quarvel.distributed) against one process.

    .venv/bin/python bench/distributed.py [--nodes 1000000] [--edges 10000000] [--starts 1000]
                                          [--workers 2] [--rounds 3] [--strategy dfs]

Writes the seeded graph of bench/search.py to Parquet (once, into --dir), then:
- load: Graph.from_parquet in this process, and on every worker (its first search), apart;
- rounds of alternating runs, each timing one serial single-process search (parallel=False,
  result converted to Arrow, as the workers do) and one search on the workers, which already
  hold the graph; the speed-up is the median of the per-round ratios, so that a machine shared
  with other work slows both sides of a ratio alike;
- the overhead of a search on workers that hold the graph: the caller's wall time minus the
  slowest shard's own search and conversion, for the big search and for a search of one start
  node per worker (where almost all of the time is overhead);
- per-shard figures (search, conversion to Arrow, result size, round trip) for projecting to
  larger clusters.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq

sys.path.insert(0, str(Path(__file__).parent))
from search import BUDGET, DEPTH, W_MAX, make_graph  # noqa: E402

import polars as pl  # noqa: E402

import _quarvel  # noqa: E402
from quarvel import distributed as qd  # noqa: E402

col = pl.col
VISIT = col("edge.w") < W_MAX
NEXT = {"total": col("state.total") + col("edge.w")}
STOP = (col("dest.kind") == "x") & (col("state.total") >= BUDGET)
INITIAL = {"total": 0}


def write_files(directory: Path, n: int, m: int) -> tuple[str, str]:
    npath, epath = directory / f"nodes_{n}.parquet", directory / f"edges_{m}.parquet"
    if not (npath.exists() and epath.exists()):
        nodes, edges, *_ = make_graph(n, m)
        pq.write_table(nodes, npath)
        pq.write_table(edges, epath)
    return str(npath), str(epath)


def serial(graph, starts, strategy):
    t0, c0 = time.perf_counter(), time.process_time()
    res = graph.search(_quarvel.Traversal(_quarvel.Kernel(VISIT, NEXT, STOP, INITIAL), starts,
                                          max_depth=DEPTH, strategy=strategy, parallel=False))
    t1, c1 = time.perf_counter(), time.process_time()
    table = res.to_arrow()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t0, c1 - c0, table


def distributed(files, starts, strategy, workers, shards=None):
    t0 = time.perf_counter()
    res = qd.search(*files, VISIT, NEXT, STOP, INITIAL, starts, max_depth=DEPTH,
                    strategy=strategy, workers=workers, shards=shards)
    return time.perf_counter() - t0, res


def shard_line(r: qd.ShardReport) -> str:
    work = r.search_seconds + r.convert_seconds
    return (f"    shard {r.shard}: {r.start_nodes} starts, {r.paths:,} paths, "
            f"{r.result_bytes / 2**20:.1f} MiB; load {r.load_seconds:.2f} s, search "
            f"{r.search_seconds:.3f} s (cpu {r.search_cpu_seconds:.3f} s), to Arrow {r.convert_seconds:.3f} s, round trip "
            f"{r.round_trip_seconds:.3f} s (overhead + transfer {r.round_trip_seconds - work:.3f} s)"
            f" on {r.worker}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=10_000_000)
    ap.add_argument("--starts", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--strategy", choices=["dfs", "bfs"], default="dfs")
    ap.add_argument("--ray-niceness", action="store_true",
                    help="keep Ray's worker priority (nice 15) instead of the caller's")
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "quarvel_bench_distributed"))
    args = ap.parse_args()

    import ray

    directory = Path(args.dir)
    directory.mkdir(parents=True, exist_ok=True)
    files = write_files(directory, args.nodes, args.edges)
    starts = np.random.default_rng(3).choice(args.nodes, args.starts, replace=False).tolist()
    print(f"distributed search: {args.nodes:,} nodes, {args.edges:,} edges, {args.starts:,} starts, "
          f"depth {DEPTH}, {args.strategy}, {args.workers} workers, {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}")

    # Ray runs its workers at nice 15, below the caller: on a machine busy with other work that
    # alone would slow the workers against the serial search in this process. Both sides run at
    # the same priority here (on a cluster's own machines the priority changes nothing).
    if not args.ray_niceness:
        os.environ["RAY_worker_niceness"] = "0"
    t0 = time.perf_counter()
    ray.init(num_cpus=args.workers, include_dashboard=False, logging_level="warning")
    print(f"  Ray start: {time.perf_counter() - t0:.2f} s")

    t0 = time.perf_counter()
    graph = _quarvel.Graph.from_parquet(*files)
    print(f"  load in this process: {time.perf_counter() - t0:.2f} s")

    first_wall, first = distributed(files, starts, args.strategy, args.workers)
    print(f"  first search on fresh workers: {first_wall:.2f} s (actor start and load included)")
    for r in first.shards:
        print(shard_line(r))

    ratios, cpu_ratios, serial_times, dist_times, last = [], [], [], [], None
    for _ in range(args.rounds):
        s_search, s_total, s_cpu, s_table = serial(graph, starts, args.strategy)
        d_wall, last = distributed(files, starts, args.strategy, args.workers)
        assert last.table.equals(s_table), "the distributed answer differs from the serial one"
        serial_times.append(s_total)
        dist_times.append(d_wall)
        ratios.append(s_total / d_wall)
        # The same ratio from processor time: what two otherwise idle cores would give, the
        # caller's overhead (wall time beyond the slowest shard) added back.
        slowest = max(r.search_seconds + r.convert_seconds for r in last.shards)
        cpu_wall = max(r.search_cpu_seconds + r.convert_seconds for r in last.shards) + (d_wall - slowest)
        cpu_ratios.append((s_cpu + s_total - s_search) / cpu_wall)
        print(f"  round: serial {s_total:.3f} s (search {s_search:.3f} s, cpu {s_cpu:.3f} s), "
              f"{args.workers} workers {d_wall:.3f} s, ratio {s_total / d_wall:.2f}x; "
              f"from processor time {cpu_ratios[-1]:.2f}x")
    print(f"  speed-up, median of {args.rounds} alternating rounds: {statistics.median(ratios):.2f}x "
          f"(serial median {statistics.median(serial_times):.3f} s, workers "
          f"{statistics.median(dist_times):.3f} s); {len(last.table):,} paths, "
          f"{last.stats.evaluated_edges:,} evaluated edges")
    print(f"  speed-up from processor time (median): {statistics.median(cpu_ratios):.2f}x")
    print("  per shard, last round (graph held):")
    for r in last.shards:
        print(shard_line(r))
    slowest = max(r.search_seconds + r.convert_seconds for r in last.shards)
    print(f"  overhead of the big search: {(dist_times[-1] - slowest) * 1e3:.0f} ms over the "
          f"slowest shard's search and conversion")

    few = starts[: args.workers]
    overheads = []
    for _ in range(5):
        wall, res = distributed(files, few, args.strategy, args.workers)
        overheads.append(wall - max(r.search_seconds + r.convert_seconds for r in res.shards))
    print(f"  overhead of a search of {len(few)} start nodes on workers holding the graph: "
          f"median {statistics.median(overheads) * 1e3:.1f} ms (min {min(overheads) * 1e3:.1f} ms)")
    print(f"  load average at the end {os.getloadavg()[0]:.1f}")
    qd.shutdown()
    ray.shutdown()


if __name__ == "__main__":
    main()
