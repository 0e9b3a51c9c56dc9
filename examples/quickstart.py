"""quarvel quickstart: build graphs from generated Arrow tables and look at them.

Run with `scripts/demo`.
"""
import pathlib
import tempfile
import time

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq

import _quarvel

col = pl.col


def generated_graph(num_nodes: int, num_edges: int, seed: int = 7):
    """A seeded random graph with u64 ids (shuffled, so an id map is needed) and two payloads."""
    rng = np.random.default_rng(seed)
    node_ids = rng.permutation(num_nodes).astype(np.uint64) * 10 + 3
    kinds = rng.choice(np.array(["user", "item", "shop"]), num_nodes)
    nodes = pa.table({"id": node_ids, "kind": kinds})
    src = node_ids[rng.integers(0, num_nodes, num_edges)]
    dest = node_ids[rng.integers(0, num_nodes, num_edges)]
    edges = pa.table(
        {
            "id": np.arange(num_edges, dtype=np.uint64) + 1_000_000,
            "src": src,
            "dest": dest,
            "weight": rng.integers(1, 20, num_edges),
        }
    )
    return nodes, edges


def parquet_demo(nodes, edges) -> None:
    """Writes the graph to Parquet files, loads it back eagerly and lazily, and queries it."""
    with tempfile.TemporaryDirectory() as tmp:
        node_file, edge_file = pathlib.Path(tmp) / "nodes.parquet", pathlib.Path(tmp) / "edges.parquet"
        pq.write_table(nodes, node_file)
        pq.write_table(edges, edge_file)
        for payloads in ("eager", "lazy"):  # lazy: only ids and endpoints are read
            start = time.perf_counter()
            graph = _quarvel.Graph.from_parquet(node_file, edge_file, payloads=payloads)
            took = time.perf_counter() - start
            print(f"from_parquet(payloads={payloads!r}): {graph.node_count:,} nodes, "
                  f"{graph.edge_count:,} edges in {took:.3f} s")
    source = nodes["id"][0].as_py()
    near = graph.bfs(source, max_depth=1)
    print(f"bfs from {source} to depth 1: {len(near)} nodes, starting {near[:4]}")
    far = graph.bfs(source)[-1]  # discovered last: as far away as any node
    print(f"shortest path {source} -> {far}: {graph.shortest_path(source, far)}")
    print(f"weakly connected components: {len(graph.weakly_connected_components()):,}")


def main() -> None:
    print(f"quarvel worker threads: {_quarvel.worker_thread_count()}")

    nodes, edges = generated_graph(100_000, 1_000_000)
    start = time.perf_counter()
    graph = _quarvel.Graph(nodes, edges)
    took = time.perf_counter() - start
    print(f"built a graph of {graph.node_count:,} nodes and {graph.edge_count:,} edges in {took:.3f} s")

    degrees = np.array(graph.degrees())
    out_degrees = np.array(graph.out_degrees())
    print(
        f"degree: min {degrees.min()}, mean {degrees.mean():.2f}, max {degrees.max()}; "
        f"out-degree max {out_degrees.max()}; nodes without outgoing edges {int((out_degrees == 0).sum())}"
    )

    parquet_demo(nodes, edges)

    # Polars data frames work the same way; string ids are kept as they are.
    people = pl.DataFrame({"id": ["ada", "bob", "cy"], "age": [36, 41, 29]})
    knows = pl.DataFrame({"id": ["k1", "k2", "k3"], "src": ["ada", "bob", "ada"], "dest": ["bob", "cy", "cy"]})
    small = _quarvel.Graph(people, knows)
    print(f"string-id graph: in-degrees {dict(zip(people['id'], small.in_degrees()))}")

    expression_search(graph, nodes["id"].to_pylist()[:2000])
    native_searches(graph, nodes, edges)


def expression_search(graph: _quarvel.Graph, start_nodes: list) -> None:
    """Follow cheap edges, add up their weight, stop at the first shop reached."""
    kernel = _quarvel.Kernel(
        visit=col("edge.weight") < 8,
        next_state={"cost": col("state.cost") + col("edge.weight"), "hops": col("state.hops") + 1},
        stop=(col("dest.kind") == "shop") & (col("state.cost") >= 5),
        initial_state={"cost": 0, "hops": 0},
    )
    for parallel in (False, True):
        traversal = _quarvel.Traversal(
            kernel, start_nodes, max_depth=4, strategy="bfs", parallel=parallel, progress=True
        )
        start = time.perf_counter()
        result = graph.search(traversal)
        took = time.perf_counter() - start
        stats = result.stats
        mode = "parallel" if parallel else "serial"
        print(
            f"expression search ({mode}, bfs): {len(result.paths):,} paths in {took:.3f} s; "
            f"{stats.evaluated_edges:,} edges evaluated, {stats.rejected_edges:,} rejected, "
            f"{stats.parallel_edges:,} on the worker pool"
        )
    for path in result.paths[:3]:
        print(f"  nodes {path.nodes}  edges {path.edges}  state {path.state}")

    # The same paths as a Polars frame (built in C++, no Python object per path), then grouped.
    paths = result.to_polars()
    print(f"the paths as a Polars frame ({paths.height:,} rows):")
    print(paths.head(5))
    print(paths.group_by("hops").agg(pl.len().alias("paths"), pl.col("cost").mean().alias("mean_cost"))
          .sort("hops"))

    # An expression search streamed as Arrow record batches, each computed without the GIL.
    begin = time.perf_counter()
    with graph.search_batches(traversal, batch_size=10_000) as stream:
        first = next(stream)
        first_at = time.perf_counter() - begin
        total = first.num_rows + sum(batch.num_rows for batch in stream)
    print(f"search_batches: first record batch of {first.num_rows:,} rows after {first_at:.3f} s, "
          f"{total:,} paths in {time.perf_counter() - begin:.3f} s")


def native_searches(graph: _quarvel.Graph, nodes, edges) -> None:
    """The compiled weighted_budget kernel: paths to one target whose summed weight stays within a
    budget, on the in-memory graph, on eagerly and lazily loaded Parquet graphs, and streamed."""
    in_degrees = np.array(graph.in_degrees())
    target = nodes["id"][int(in_degrees.argmax())].as_py()  # the most popular node
    params = {"weight_col": "weight", "budget": 25, "target": target}
    # Kept small so that the lazy search, which reads Parquet row groups as it goes, stays quick.
    start_nodes = nodes["id"].to_pylist()[:200]

    def report(label: str, run) -> None:
        begin = time.perf_counter()
        result = run()
        took = time.perf_counter() - begin
        stats = result.stats
        print(f"weighted_budget ({label}): {len(result.paths):,} paths in {took:.3f} s; "
              f"{stats.evaluated_edges:,} edges evaluated, "
              f"{stats.materialized_edge_payloads:,} edge records read lazily")

    report("in memory", lambda: graph.search_kernel("weighted_budget", params, start_nodes, max_depth=3))
    with tempfile.TemporaryDirectory() as tmp:
        node_file, edge_file = pathlib.Path(tmp) / "nodes.parquet", pathlib.Path(tmp) / "edges.parquet"
        pq.write_table(nodes, node_file)
        # Rows grouped by source, as edge files usually are: a lazy search then reads few row groups.
        pq.write_table(edges.sort_by("src"), edge_file, row_group_size=64 * 1024)
        for payloads in ("eager", "lazy"):
            loaded = _quarvel.Graph.from_parquet(node_file, edge_file, payloads=payloads)
            report(f"{payloads} Parquet",
                   lambda: loaded.search_kernel("weighted_budget", params, start_nodes, max_depth=3))

    # A stream hands the paths over in batches; each batch is computed without holding the GIL.
    begin = time.perf_counter()
    with graph.search_kernel_batches("weighted_budget", params, start_nodes, max_depth=3,
                                     batch_size=10) as stream:
        first = next(stream, [])
        first_at = time.perf_counter() - begin
        total = len(first) + sum(len(batch) for batch in stream)
    took = time.perf_counter() - begin
    print(f"weighted_budget stream: first batch of {len(first)} after {first_at:.3f} s, "
          f"{total:,} paths in {took:.3f} s")
    for nodes_, edges_, state, _ in first[:3]:
        print(f"  nodes {nodes_}  edges {edges_}  state {state}")


if __name__ == "__main__":
    main()
