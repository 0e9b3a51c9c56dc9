"""The committed Polars JSON corpus is what the pinned Polars writes today."""
import pathlib
import re

import polars as pl
import pytest

import gen_polars_corpus

REQUIREMENTS = pathlib.Path(__file__).resolve().parents[2] / "requirements-dev.txt"


def pinned_polars():
    match = re.search(r"^polars==(\S+)$", REQUIREMENTS.read_text(), re.MULTILINE)
    return match.group(1) if match else None


def test_corpus_matches_the_pinned_polars():
    if pl.__version__ != pinned_polars():
        pytest.skip(f"corpus is checked against polars {pinned_polars()}, found {pl.__version__}")
    committed = gen_polars_corpus.CORPUS_PATH.read_text(encoding="utf-8")
    assert gen_polars_corpus.render(gen_polars_corpus.build_corpus()) == committed, (
        "Polars writes different JSON: run tests/python/gen_polars_corpus.py and review the diff"
    )
