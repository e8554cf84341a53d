"""The 22 decision-support benchmark queries (the texts the parser tests
hold) on datasets of that benchmark's shape (tpch_data): a small one and one
of scale 0.1 (150,000 orders, about 600,000 lines), checked against DuckDB
on the same rows: numbers within 1e-9 relative, rows in order where ORDER
BY fixes it; every query answers with rows."""

import datetime

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows
from tpch_data import generate, load, queries

duckdb = pytest.importorskip("duckdb")

# The sizes the benchmark gives scale 0.1.
SCALE_TENTH = {"suppliers": 1_000, "customers": 15_000, "parts": 20_000, "orders": 150_000}


def duck_rows(duck, sql):
    plain = lambda v: v.isoformat() if isinstance(v, datetime.date) else v
    return [tuple(plain(v) for v in r) for r in duck.execute(sql).fetchall()]


def loaded(tmp_path_factory, tables):
    db = storage_of_kind("file", tmp_path_factory.mktemp("tpch"))
    duck = duckdb.connect()
    load(db, duck, tables)
    return db, duck


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    db, duck = loaded(tmp_path_factory, generate())
    yield db, duck
    db.close()


@pytest.fixture(scope="module")
def engines_at_scale_tenth(tmp_path_factory):
    db, duck = loaded(tmp_path_factory, generate(**SCALE_TENTH))
    yield db, duck
    db.close()


def agrees_with_duckdb(engines, number, sql):
    db, duck = engines
    want = duck_rows(duck, sql)
    assert any(v is not None for row in want for v in row), f"Q{number} answers nothing on this data"
    ordered = "order by" in sql
    got = zarn_rows(db, sql)
    assert same_rows(got, want, ordered), f"Q{number}\n got {got[:5]}\nwant {want[:5]}"


def test_all_queries_are_read():
    assert [n for n, _ in queries()] == list(range(1, 23))


@pytest.mark.parametrize("number,sql", queries(), ids=lambda x: f"q{x}" if isinstance(x, int) else "")
def test_query_agrees_with_duckdb(engines, number, sql):
    agrees_with_duckdb(engines, number, sql)


@pytest.mark.parametrize("number,sql", queries(), ids=lambda x: f"q{x}" if isinstance(x, int) else "")
def test_query_agrees_with_duckdb_at_scale_tenth(engines_at_scale_tenth, number, sql):
    agrees_with_duckdb(engines_at_scale_tenth, number, sql)
