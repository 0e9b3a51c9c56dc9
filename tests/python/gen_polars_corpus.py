"""Corpus of real Polars expression JSON with the tree each text must parse into.

Run as a script to regenerate tests/data/polars_corpus.json with the installed Polars:

    .venv/bin/python tests/python/gen_polars_corpus.py

The C++ unit `PolarsCorpus` parses every "json" and compares the tree's debug text with
"expected" (or the error text with "error"); test_polars_corpus.py checks that the committed file
is what the pinned Polars writes today.
"""
import datetime
import json
import pathlib

import polars as pl

CORPUS_PATH = pathlib.Path(__file__).resolve().parents[1] / "data" / "polars_corpus.json"

xs = pl.col("edge.xs")
ys = pl.col("edge.ys")
w = pl.col("edge.w")
st = pl.col("edge.st")
s = pl.col("edge.s")

XS = 'Column(Edge("xs"))'
YS = 'Column(Edge("ys"))'
W = 'Column(Edge("w"))'
ST = 'Column(Edge("st"))'
S = 'Column(Edge("s"))'


def lit_i(n):
    return f"Literal(I64({n}))"


def binop(op, left, right):
    return f"Scalar({op}, [{left}, {right}])"


def lst(op, *args):
    return f"List({op}, [{', '.join(args)}])"


# (name, expression, expected debug text or None, expected error or None)
CASES = [
    # Columns of every scope.
    ("col_src_id", pl.col("src.id"), "Column(SrcId)", None),
    ("col_dest_id", pl.col("dest.id"), "Column(DestId)", None),
    ("col_edge_id", pl.col("edge.id"), "Column(EdgeId)", None),
    ("col_src_field", pl.col("src.age"), 'Column(Src("age"))', None),
    ("col_dest_field", pl.col("dest.age"), 'Column(Dest("age"))', None),
    ("col_edge_field", w, W, None),
    ("col_edge_src", pl.col("edge.src"), 'Column(Edge("src"))', None),
    ("col_edge_dotted_field", pl.col("edge.src.id"), 'Column(Edge("src.id"))', None),
    ("col_state", pl.col("state.count"), 'Column(State("count"))', None),
    ("col_element", pl.element(), "Element", None),
    ("col_no_scope", pl.col("weight"), None, 'column "weight" must use scope.field'),
    ("col_unknown_scope", pl.col("node.x"), None, 'unknown column scope "node" in "node.x"'),
    # Literals of every kind.
    ("lit_int", pl.lit(5), lit_i(5), None),
    ("lit_negative_int", pl.lit(-5), lit_i(-5), None),
    ("lit_float", pl.lit(1.5), "Literal(F64(1.5))", None),
    ("lit_str", pl.lit("a"), 'Literal(Str("a"))', None),
    ("lit_bool", pl.lit(True), "Literal(Bool(true))", None),
    ("lit_null", pl.lit(None), "Literal(Null)", None),
    ("lit_typed_i8", pl.lit(5, dtype=pl.Int8), lit_i(5), None),
    ("lit_typed_i64", pl.lit(-7, dtype=pl.Int64), lit_i(-7), None),
    ("lit_typed_u64", pl.lit(2**64 - 1, dtype=pl.UInt64), "Literal(U64(18446744073709551615))", None),
    ("lit_typed_f32", pl.lit(1.5, dtype=pl.Float32), "Literal(F64(1.5))", None),
    ("lit_int_beyond_i64", pl.lit(2**63), None, "Int literal must be i64"),
    ("lit_nan", pl.lit(float("nan")), None, "Float literal must be f64"),
    ("lit_date", pl.lit(datetime.date(2020, 1, 1)), None, 'unsupported literal {"Date":18262}'),
    ("lit_struct", pl.lit({"a": 1, "b": "x", "c": None}),
     'Literal(Struct([("a", I64(1)), ("b", Str("x")), ("c", Null)]))', None),
    ("lit_list_int", pl.lit([1, 2, 3]), "Literal(List([I64(1), I64(2), I64(3)]))", None),
    ("lit_list_str", pl.lit(["a", None]), 'Literal(List([Str("a"), Null]))', None),
    ("lit_list_float", pl.lit([1.5, None]), "Literal(List([F64(1.5), Null]))", None),
    ("lit_list_bool", pl.lit([True, False]), "Literal(List([Bool(true), Bool(false)]))", None),
    ("lit_list_empty", pl.lit([]), "Literal(List([]))", None),
    ("lit_list_all_null", pl.lit([None, None]), "Literal(List([Null, Null]))", None),
    ("lit_list_nested", pl.lit([[1], [2, 3]]), "Literal(List([List([I64(1)]), List([I64(2), I64(3)])]))", None),
    ("lit_list_struct", pl.lit([{"a": 1, "b": "x"}]),
     'Literal(List([Struct([("a", I64(1)), ("b", Str("x"))])]))', None),
    # Binary operators that Polars writes, and the names it writes that are rejected.
    ("op_and", (w > 1) & (w < 3), binop("And", binop("Gt", W, lit_i(1)), binop("Lt", W, lit_i(3))), None),
    ("op_or", (w == 1) | (w != 2), binop("Or", binop("Eq", W, lit_i(1)), binop("NotEq", W, lit_i(2))), None),
    ("op_lt_eq", w <= 1, binop("LtEq", W, lit_i(1)), None),
    ("op_gt_eq", w >= 1, binop("GtEq", W, lit_i(1)), None),
    ("op_plus", w + 1, binop("Plus", W, lit_i(1)), None),
    ("op_minus", w - 1, binop("Minus", W, lit_i(1)), None),
    ("op_multiply", w * 2, binop("Multiply", W, lit_i(2)), None),
    ("op_modulus", w % 2, binop("Modulus", W, lit_i(2)), None),
    ("op_int_and", w.cast(pl.UInt64) & pl.lit(3, dtype=pl.UInt64),
     binop("And", f"Scalar(CastU64, [{W}])", "Literal(U64(3))"), None),
    ("op_true_divide", w / 2, None, 'unsupported binary op "TrueDivide"'),
    ("op_floor_divide", w // 2, None, 'unsupported binary op "FloorDivide"'),
    ("op_xor", w ^ pl.col("edge.v"), None, 'unsupported binary op "Xor"'),
    ("op_eq_missing", w.eq_missing(1), None, 'unsupported binary op "EqValidity"'),
    # Casts.
    ("cast_i8", w.cast(pl.Int8), f"Scalar(CastI64, [{W}])", None),
    ("cast_i64", w.cast(pl.Int64, strict=False), f"Scalar(CastI64, [{W}])", None),
    ("cast_u32", w.cast(pl.UInt32), f"Scalar(CastU64, [{W}])", None),
    ("cast_f32", w.cast(pl.Float32), f"Scalar(CastF64, [{W}])", None),
    ("cast_bool", w.cast(pl.Boolean), f"Scalar(CastBool, [{W}])", None),
    ("cast_str", w.cast(pl.String), f"Scalar(CastStr, [{W}])", None),
    ("cast_list", w.cast(pl.List(pl.Int64)), None, "only literal cast dtypes are supported"),
    ("cast_date", w.cast(pl.Date), None, 'unsupported cast dtype "Date"'),
    # Aliases and conditionals.
    ("alias", w.alias("x"), f'Alias("x", {W})', None),
    ("when_then_otherwise", pl.when(w > 1).then(1).otherwise(2),
     f"Ternary({binop('Gt', W, lit_i(1))}, {lit_i(1)}, {lit_i(2)})", None),
    ("when_chain", pl.when(w > 1).then(1).when(w > 0).then(2).otherwise(None),
     f"Ternary({binop('Gt', W, lit_i(1))}, {lit_i(1)}, "
     f"Ternary({binop('Gt', W, lit_i(0))}, {lit_i(2)}, Literal(Null)))", None),
    # Boolean functions.
    ("not", ~pl.col("edge.flag"), 'Scalar(Not, [Column(Edge("flag"))])', None),
    ("is_null", w.is_null(), f"Scalar(IsNull, [{W}])", None),
    ("is_not_null", w.is_not_null(), f"Scalar(IsNotNull, [{W}])", None),
    ("is_in_list", w.is_in([1, 2]), lst("Contains(nulls_equal=false)", "Literal(List([I64(1), I64(2)]))", W), None),
    ("is_in_str_list", s.is_in(["a", None]), lst("Contains(nulls_equal=false)", 'Literal(List([Str("a"), Null]))', S), None),
    ("is_in_lit_list", w.is_in(pl.lit([1.5])), lst("Contains(nulls_equal=false)", "Literal(List([F64(1.5)]))", W), None),
    ("is_in_nulls_equal", w.is_in([1], nulls_equal=True), lst("Contains(nulls_equal=true)", "Literal(List([I64(1)]))", W), None),
    ("is_in_empty", w.is_in([]), lst("Contains(nulls_equal=false)", "Literal(List([]))", W), None),
    ("is_in_column", w.is_in(xs), lst("Contains(nulls_equal=false)", XS, W), None),
    # Unary arithmetic.
    ("abs", w.abs(), f"Scalar(Abs, [{W}])", None),
    ("negate", -w, f"Scalar(Negate, [{W}])", None),
    ("negate_sum", -(w + 1), f"Scalar(Negate, [{binop('Plus', W, lit_i(1))}])", None),
    ("pow", w**2, None, 'unsupported Polars function {"Pow":"Generic"}'),
    # String predicates.
    ("str_contains_literal", s.str.contains("x", literal=True), f'String(Contains, [{S}, Literal(Str("x"))])', None),
    ("str_contains", s.str.contains("x"), f'String(Contains, [{S}, Literal(Str("x"))])', None),
    ("str_starts_with", s.str.starts_with("x"), f'String(StartsWith, [{S}, Literal(Str("x"))])', None),
    ("str_ends_with", s.str.ends_with("x"), f'String(EndsWith, [{S}, Literal(Str("x"))])', None),
    # List functions.
    ("list_concat", pl.concat_list([xs, ys]), lst("Concat", XS, YS), None),
    ("list_len", xs.list.len(), lst("Length", XS), None),
    ("list_contains", xs.list.contains(1), lst("Contains(nulls_equal=true)", XS, lit_i(1)), None),
    ("list_contains_nulls_unequal", xs.list.contains(1, nulls_equal=False),
     lst("Contains(nulls_equal=false)", XS, lit_i(1)), None),
    ("list_get", xs.list.get(0), lst("Get(null_if_out_of_bounds=false)", XS, lit_i(0)), None),
    ("list_get_null_on_oob", xs.list.get(-1, null_on_oob=True),
     lst("Get(null_if_out_of_bounds=true)", XS, lit_i(-1)), None),
    ("list_slice", xs.list.slice(1, 2), lst("Slice", XS, lit_i(1), lit_i(2)), None),
    ("list_head", xs.list.head(2), lst("Slice", XS, lit_i(0), lit_i(2)), None),
    ("list_reverse", xs.list.reverse(), lst("Reverse", XS), None),
    ("list_sort", xs.list.sort(), lst("Sort(descending=false, nulls_last=false)", XS), None),
    ("list_sort_desc_nulls_last", xs.list.sort(descending=True, nulls_last=True),
     lst("Sort(descending=true, nulls_last=true)", XS), None),
    ("list_unique", xs.list.unique(), lst("Unique", XS), None),
    ("list_unique_stable", xs.list.unique(maintain_order=True), lst("Unique", XS), None),
    ("list_drop_nulls", xs.list.drop_nulls(), lst("DropNulls", XS), None),
    ("list_sum", xs.list.sum(), lst("Sum", XS), None),
    ("list_min", xs.list.min(), lst("Min", XS), None),
    ("list_max", xs.list.max(), lst("Max", XS), None),
    ("list_arg_min", xs.list.arg_min(), lst("ArgMin", XS), None),
    ("list_arg_max", xs.list.arg_max(), lst("ArgMax", XS), None),
    ("list_mean", xs.list.mean(), lst("Mean", XS), None),
    ("list_median", xs.list.median(), lst("Median", XS), None),
    ("list_any", xs.list.any(), lst("Any(ignore_nulls=true)", XS), None),
    ("list_all", xs.list.all(), lst("All(ignore_nulls=true)", XS), None),
    ("list_count_matches", xs.list.count_matches(1), lst("CountMatches", XS, lit_i(1)), None),
    ("list_n_unique", xs.list.n_unique(), lst("NUnique", XS), None),
    ("list_join", xs.list.join(","), lst("Join(ignore_nulls=true)", XS, 'Literal(Str(","))'), None),
    ("list_join_keep_nulls", xs.list.join("-", ignore_nulls=False),
     lst("Join(ignore_nulls=false)", XS, 'Literal(Str("-"))'), None),
    ("list_shift", xs.list.shift(1), lst("Shift", XS, lit_i(1)), None),
    ("list_gather_every", xs.list.gather_every(2), lst("GatherEvery", XS, lit_i(2), lit_i(0)), None),
    ("list_set_union", xs.list.set_union(ys), lst("SetOperation(Union)", XS, YS), None),
    ("list_set_intersection", xs.list.set_intersection(ys), lst("SetOperation(Intersection)", XS, YS), None),
    ("list_set_difference", xs.list.set_difference(ys), lst("SetOperation(Difference)", XS, YS), None),
    ("list_set_symmetric_difference", xs.list.set_symmetric_difference(ys),
     lst("SetOperation(SymmetricDifference)", XS, YS), None),
    ("list_to_struct", xs.list.to_struct(fields=["a", "b"]), lst('ToStruct(["a", "b"])', XS), None),
    ("list_eval", xs.list.eval(pl.element() * 2), lst("Eval", XS, binop("Multiply", "Element", lit_i(2))), None),
    ("list_eval_nested_len", xs.list.eval(pl.element().list.len()), lst("Eval", XS, lst("Length", "Element")), None),
    ("list_eval_reverse", xs.list.eval(pl.element().reverse()), lst("Reverse", XS), None),
    ("list_filter", xs.list.filter(pl.element() > 2), lst("Filter", XS, binop("Gt", "Element", lit_i(2))), None),
    ("list_eval_filter", xs.list.eval(pl.element().filter(pl.element() > 2)),
     lst("Filter", XS, binop("Gt", "Element", lit_i(2))), None),
    ("element_filter", pl.element().filter(pl.element() > 1),
     lst("Filter", "Element", binop("Gt", "Element", lit_i(1))), None),
    ("list_agg_any", xs.list.agg(pl.element().any()), lst("Any(ignore_nulls=true)", XS), None),
    ("list_agg_all", xs.list.agg(pl.element().all(ignore_nulls=False)), lst("All(ignore_nulls=false)", XS), None),
    ("list_agg_sum", xs.list.agg(pl.element().sum()), None, "ListAgg must contain a Function"),
    ("explode", xs.explode(), lst("Explode(empty_as_null=false, keep_nulls=true)", XS), None),
    ("explode_options", xs.explode(empty_as_null=True, keep_nulls=False),
     lst("Explode(empty_as_null=true, keep_nulls=false)", XS), None),
    # Struct functions.
    ("struct_field", st.struct.field("x"), f'Struct(FieldByName("x"), [{ST}])', None),
    ("struct_rename", st.struct.rename_fields(["x", "y"]), f'Struct(RenameFields(["x", "y"]), [{ST}])', None),
    ("struct_json_encode", st.struct.json_encode(), f"Struct(JsonEncode, [{ST}])", None),
    ("struct_with_fields", st.struct.with_fields(pl.lit(1).alias("z"), (w * 2).alias("w2")),
     f'Struct(WithFields(["z", "w2"]), [{ST}, {lit_i(1)}, {binop("Multiply", W, lit_i(2))}])', None),
]


def build_corpus():
    cases = []
    for name, expr, expected, error in CASES:
        case = {"name": name, "json": expr.meta.serialize(format="json")}
        if error is None:
            case["expected"] = expected
        else:
            case["error"] = error
        cases.append(case)
    return {"polars_version": pl.__version__, "cases": cases}


def render(corpus):
    return json.dumps(corpus, indent=1, ensure_ascii=False) + "\n"


if __name__ == "__main__":
    CORPUS_PATH.parent.mkdir(parents=True, exist_ok=True)
    CORPUS_PATH.write_text(render(build_corpus()), encoding="utf-8")
    print(f"wrote {len(CASES)} cases to {CORPUS_PATH}")
