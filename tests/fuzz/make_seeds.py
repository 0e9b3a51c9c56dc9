"""Writes the fuzz targets' seed inputs into a folder: OUT/expr/ and OUT/parquet/.

    python tests/fuzz/make_seeds.py OUT

expr: every expression text of the Polars corpus (tests/data/polars_corpus.json). parquet: small
node and edge files of several column types, row-group sizes and compressions, each prefixed with
the byte that tells the target which file it is (even: nodes, odd: edges).
"""
import io
import json
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

ROOT = Path(__file__).resolve().parents[2]


def parquet_bytes(table: pa.Table, **options) -> bytes:
    sink = io.BytesIO()
    pq.write_table(table, sink, **options)
    return sink.getvalue()


def main(out: Path) -> None:
    expr = out / "expr"
    expr.mkdir(parents=True, exist_ok=True)
    corpus = json.loads((ROOT / "tests/data/polars_corpus.json").read_text())
    for case in corpus["cases"]:
        (expr / f"{case['name']}.json").write_text(case["json"])

    par = out / "parquet"
    par.mkdir(parents=True, exist_ok=True)
    nodes = {
        "u64": pa.table({"id": pa.array([0, 1, 2, 3], pa.uint64()), "w": [5, 6, None, 8]}),
        "str": pa.table({"id": ["a", "b", "c", "d"], "kind": ["x", None, "y", "x"],
                         "tags": [["t"], [], None, ["u", "v"]]}),
    }
    edges = {
        "u64": pa.table({"id": pa.array([0, 1, 2, 3], pa.uint64()),
                         "src": pa.array([0, 1, 2, 3], pa.uint64()),
                         "dest": pa.array([1, 2, 3, 0], pa.uint64()), "weight": [1.5, None, 2.0, 0.0]}),
        "src_id": pa.table({"id": pa.array([0, 1], pa.uint64()),
                            "src_id": pa.array([0, 3], pa.uint64()),
                            "dest_id": pa.array([1, 2], pa.uint64())}),
    }
    variants = [dict(row_group_size=2, compression="snappy"), dict(compression="none"),
                dict(row_group_size=1, compression="zstd", use_dictionary=False)]
    for role, tables in ((0, nodes), (1, edges)):
        for name, table in tables.items():
            for k, options in enumerate(variants):
                data = bytes([role]) + parquet_bytes(table, **options)
                (par / f"{'nodes' if role == 0 else 'edges'}_{name}_{k}.bin").write_bytes(data)


if __name__ == "__main__":
    main(Path(sys.argv[1]))
