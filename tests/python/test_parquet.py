"""Graph.from_parquet with files written by pyarrow and by Polars, eager and lazy, and bad files."""
import pathlib

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _quarvel


def graph_tables(id_kind, num_nodes=40, num_edges=120, seed=3):
    """Shuffled ids (so an id map is needed), nullable and nested payload columns of every sort."""
    rng = np.random.default_rng(seed)
    raw = rng.permutation(num_nodes) * 3 + 1
    ids = pa.array(raw.astype(np.uint64)) if id_kind == "u64" else pa.array([f"n{i}" for i in raw])
    src = rng.integers(0, num_nodes, num_edges)
    dest = rng.integers(0, num_nodes, num_edges)
    take = lambda idx: ids.take(pa.array(idx))  # noqa: E731
    edge_ids = pa.array(np.arange(num_edges, dtype=np.uint64) + 500) if id_kind == "u64" else pa.array(
        [f"e{k}" for k in range(num_edges)])
    maybe = lambda values, every: [None if i % every == 0 else v for i, v in enumerate(values)]  # noqa: E731
    nodes = pa.table({
        "id": ids,
        "type": pa.array(maybe(["user", "item", "shop"] * num_nodes, 5)[:num_nodes]),
        "score": pa.array(maybe(rng.random(num_nodes).tolist(), 4), pa.float64()),
        "tags": pa.array(maybe([[f"t{j}" for j in range(i % 3)] for i in range(num_nodes)], 7),
                         pa.list_(pa.string())),
    })
    edges = pa.table({
        "id": edge_ids,
        "src": take(src),
        "dest": take(dest),
        "weight": pa.array(maybe(rng.integers(1, 20, num_edges).tolist(), 6), pa.int64()),
        "hops": pa.array(maybe([list(range(k % 4)) for k in range(num_edges)], 5), pa.list_(pa.int32())),
        "meta": pa.array(maybe([{"a": k, "b": f"x{k}"} for k in range(num_edges)], 9),
                         pa.struct([("a", pa.int32()), ("b", pa.string())])),
    })
    return nodes, edges


def same_graph(g, h):
    assert (g.node_count, g.edge_count) == (h.node_count, h.edge_count)
    assert g.out_degrees() == h.out_degrees()
    assert g.in_degrees() == h.in_degrees()
    components = g.weakly_connected_components()
    assert components == h.weakly_connected_components()
    start = components[0][0]
    assert g.bfs(start) == h.bfs(start)
    assert g.dfs(start) == h.dfs(start)


WRITE_OPTIONS = [
    {"compression": "zstd", "use_dictionary": True, "data_page_version": "2.0"},
    {"compression": "snappy", "use_dictionary": False, "data_page_version": "1.0"},
    {"compression": "gzip", "use_dictionary": True, "data_page_version": "1.0"},
    {"compression": "lz4", "use_dictionary": False, "data_page_version": "2.0"},
    {"compression": "none", "use_dictionary": True, "data_page_version": "2.0"},
]


@pytest.mark.parametrize("id_kind", ["u64", "str"])
@pytest.mark.parametrize("options", WRITE_OPTIONS, ids=[o["compression"] for o in WRITE_OPTIONS])
def test_pyarrow_files_load_eagerly_and_lazily(tmp_path, id_kind, options):
    nodes, edges = graph_tables(id_kind)
    # Small row groups and pages: several of each per column.
    write = dict(options, row_group_size=17, data_page_size=128)
    pq.write_table(nodes, tmp_path / "nodes.parquet", **write)
    pq.write_table(edges, tmp_path / "edges.parquet", **write)
    expected = _quarvel.Graph(nodes, edges)
    for payloads in ("eager", "lazy"):
        g = _quarvel.Graph.from_parquet(tmp_path / "nodes.parquet", str(tmp_path / "edges.parquet"),
                                        payloads=payloads)
        same_graph(g, expected)


@pytest.mark.parametrize("compression", ["zstd", "snappy", "lz4", "gzip", "uncompressed"])
def test_polars_files(tmp_path, compression):
    nodes = pl.DataFrame({
        "id": [f"v{i}" for i in range(30)],
        "age": [None if i % 4 == 0 else i for i in range(30)],
        "tags": [[f"t{j}" for j in range(i % 3)] for i in range(30)],
    })
    edges = pl.DataFrame({
        "id": [f"e{k}" for k in range(60)],
        "src_id": [f"v{(k * 7) % 30}" for k in range(60)],
        "dest_id": [f"v{(k * 11 + 3) % 30}" for k in range(60)],
        "w": [float(k) for k in range(60)],
        "pt": [{"x": k, "y": None if k % 5 == 0 else -k} for k in range(60)],
    })
    nodes.write_parquet(tmp_path / "n.parquet", compression=compression, row_group_size=8)
    edges.write_parquet(tmp_path / "e.parquet", compression=compression, row_group_size=8)
    expected = _quarvel.Graph(nodes, edges.rename({"src_id": "src", "dest_id": "dest"}))
    for payloads in ("eager", "lazy"):
        same_graph(_quarvel.Graph.from_parquet(tmp_path / "n.parquet", tmp_path / "e.parquet", payloads), expected)

    u64_nodes = pl.DataFrame({"id": pl.Series([5, 9, 2], dtype=pl.UInt64)})
    u64_edges = pl.DataFrame({"id": pl.Series([0, 1], dtype=pl.UInt64), "src": pl.Series([5, 9], dtype=pl.UInt64),
                              "dest": pl.Series([9, 2], dtype=pl.UInt64)})
    u64_nodes.write_parquet(tmp_path / "un.parquet", compression=compression)
    u64_edges.write_parquet(tmp_path / "ue.parquet", compression=compression)
    g = _quarvel.Graph.from_parquet(str(tmp_path / "un.parquet"), str(tmp_path / "ue.parquet"))
    assert g.bfs(5) == [5, 9, 2]


def test_endpoint_spellings_column_order_and_path_kinds(tmp_path):
    pq.write_table(pa.table({"id": pa.array([0, 1, 2], pa.uint64())}), tmp_path / "n.parquet")
    u = lambda v: pa.array(v, pa.uint64())  # noqa: E731
    # Both spellings: the "_id" columns win; a plain "src" pointing nowhere must be ignored.
    pq.write_table(pa.table({"dest": u([7, 7]), "src": u([9, 9]), "src_id": u([0, 1]), "dest_id": u([1, 2]),
                             "id": u([0, 1])}), tmp_path / "both.parquet")
    # Topology columns stored in the order dest, src, id.
    pq.write_table(pa.table({"dest": u([1, 2]), "src": u([0, 1]), "id": u([0, 1])}), tmp_path / "order.parquet")
    pq.write_table(pa.table({"id": u([0, 1]), "src": u([0, 1]), "dest_id": u([1, 2])}), tmp_path / "mixed.parquet")
    nodes = tmp_path / "n.parquet"
    for edges in ("both", "order", "mixed"):
        for payloads in ("eager", "lazy"):
            g = _quarvel.Graph.from_parquet(nodes, tmp_path / f"{edges}.parquet", payloads=payloads)
            assert g.bfs(0) == [0, 1, 2], (edges, payloads)
    # str, bytes and path-like paths, non-ASCII names included.
    odd = tmp_path / "nœuds été.parquet"
    odd.write_bytes(nodes.read_bytes())
    for n in (str(odd), bytes(odd), pathlib.PurePosixPath(odd)):
        assert _quarvel.Graph.from_parquet(n, tmp_path / "order.parquet").node_count == 3


def test_empty_files_load_as_an_empty_graph(tmp_path):
    u = pa.array([], pa.uint64())
    pq.write_table(pa.table({"id": u, "w": pa.array([], pa.float64())}), tmp_path / "n.parquet")
    pq.write_table(pa.table({"id": u, "src": u, "dest": u}), tmp_path / "e.parquet")
    for payloads in ("eager", "lazy"):
        g = _quarvel.Graph.from_parquet(tmp_path / "n.parquet", tmp_path / "e.parquet", payloads)
        assert (g.node_count, g.edge_count, g.weakly_connected_components()) == (0, 0, [])


def test_lazy_load_reads_no_payload_column(tmp_path):
    # An Int32 "type" column is rejected when the payloads are read, and never seen when they are not.
    nodes = pa.table({"id": pa.array([0, 1], pa.uint64()), "type": pa.array([1, 2], pa.int32())})
    pq.write_table(nodes, tmp_path / "n.parquet")
    pq.write_table(pa.table({"id": pa.array([0], pa.uint64()), "src": pa.array([0], pa.uint64()),
                             "dest": pa.array([1], pa.uint64())}), tmp_path / "e.parquet")
    with pytest.raises(ValueError, match="^validation failed for nodes table: 'type' must be a string when present$"):
        _quarvel.Graph.from_parquet(tmp_path / "n.parquet", tmp_path / "e.parquet")
    g = _quarvel.Graph.from_parquet(tmp_path / "n.parquet", tmp_path / "e.parquet", payloads="lazy")
    assert g.bfs(0) == [0, 1]


def test_bad_files(tmp_path):
    u = lambda v: pa.array(v, pa.uint64())  # noqa: E731
    pq.write_table(pa.table({"id": u([0, 1])}), tmp_path / "n.parquet")
    pq.write_table(pa.table({"id": u([0]), "src": u([0]), "dest": u([1])}), tmp_path / "e.parquet")
    good = (tmp_path / "e.parquet").read_bytes()
    (tmp_path / "text.parquet").write_text("id,src,dest\n0,0,1\n")
    (tmp_path / "cut.parquet").write_bytes(good[:-10])
    pq.write_table(pa.table({"id": u([0]), "source": u([0]), "target": u([1])}), tmp_path / "no_ends.parquet")
    pq.write_table(pa.table({"id": u([0]), "src": u([0]), "to": u([1])}), tmp_path / "no_dest.parquet")
    pq.write_table(pa.table({"src": u([0]), "dest": u([1])}), tmp_path / "no_id.parquet")
    pq.write_table(pa.table({"id": u([0]), "src": u([0]), "dest": u([5])}), tmp_path / "dangling.parquet")
    n, p = tmp_path / "n.parquet", lambda name: tmp_path / name  # noqa: E731
    cases = [
        (p("missing.parquet"), n, f"^failed to open {p('missing.parquet')}: No such file or directory"),
        (n, p("missing.parquet"), f"^failed to open {p('missing.parquet')}: No such file or directory"),
        (p("text.parquet"), p("e.parquet"), f"^failed to read parquet metadata from {p('text.parquet')}: "),
        (n, p("cut.parquet"), f"^failed to read parquet metadata from {p('cut.parquet')}: "),
        (n, p("no_ends.parquet"), "^edges parquet must contain 'src_id' or 'src'$"),
        (n, p("no_dest.parquet"), "^edges parquet must contain 'dest_id' or 'dest'$"),
        (n, p("dangling.parquet"), "^edge row 0 references missing dest 5$"),
    ]
    for nodes, edges, message in cases:
        for payloads in ("eager", "lazy"):
            with pytest.raises(ValueError, match=message):
                _quarvel.Graph.from_parquet(nodes, edges, payloads=payloads)
    with pytest.raises(ValueError, match="^validation failed for edges table: Missing the 'id' column$"):
        _quarvel.Graph.from_parquet(n, p("no_id.parquet"))
    with pytest.raises(ValueError, match='^missing parquet column "id": '):
        _quarvel.Graph.from_parquet(n, p("no_id.parquet"), payloads="lazy")


@pytest.mark.parametrize("table,column", [("nodes", "id"), ("edges", "id"), ("edges", "src"), ("edges", "dest")])
def test_a_null_id_in_a_later_row_group_is_reported_as_in_memory(tmp_path, table, column):
    # Integer id columns are decoded in place row group by row group; a null found there must
    # still end in the message the tables give in memory, eagerly and lazily alike.
    u = lambda v: pa.array(v, pa.uint64())  # noqa: E731
    columns = {
        "nodes": {"id": list(range(40))},
        "edges": {"id": list(range(40)), "src": [k % 40 for k in range(40)], "dest": [(k * 7) % 40 for k in range(40)]},
    }
    columns[table][column][25] = None
    nodes, edges = (pa.table({k: u(v) for k, v in columns[t].items()}) for t in ("nodes", "edges"))
    with pytest.raises(ValueError) as in_memory:
        _quarvel.Graph(nodes, edges)
    pq.write_table(nodes, tmp_path / "n.parquet", row_group_size=10)
    pq.write_table(edges, tmp_path / "e.parquet", row_group_size=10)
    for payloads in ("eager", "lazy"):
        with pytest.raises(ValueError) as from_files:
            _quarvel.Graph.from_parquet(tmp_path / "n.parquet", tmp_path / "e.parquet", payloads=payloads)
        assert str(from_files.value) == str(in_memory.value)


def test_payloads_argument(tmp_path):
    # Checked before any file is opened.
    with pytest.raises(ValueError, match="^payloads must be 'eager' or 'lazy', got \"Lazy\"$"):
        _quarvel.Graph.from_parquet(tmp_path / "missing", tmp_path / "missing", payloads="Lazy")
    with pytest.raises(TypeError, match="^argument 'payloads': "):
        _quarvel.Graph.from_parquet("a", "b", payloads=None)
    with pytest.raises(TypeError, match="^argument 'edges': "):
        _quarvel.Graph.from_parquet("a", 3)
    (tmp_path / "n.parquet").write_bytes(b"")
    with pytest.raises(ValueError, match="^argument 'nodes': embedded null byte$"):
        _quarvel.Graph.from_parquet(str(tmp_path / "n.parquet") + "\0.txt", "b")
