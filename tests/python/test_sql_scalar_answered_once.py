"""A scalar subquery that does not read its outer row is answered once and
that answer stands in every outer row: a number, a text, a float, a NULL
(no row, or a NULL value), over an outer table of many rows, of none, and
filtered by it; the answers must be sqlite3's."""

import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows

ROWS = [(i, i % 7, None if i % 11 == 0 else f"t{i % 5}", i / 8) for i in range(5000)]

QUERIES = [
    "SELECT id, (SELECT MAX(k) FROM t) FROM t",
    "SELECT id, (SELECT MIN(s) FROM t WHERE k = 3) AS m FROM t WHERE id < 40",
    "SELECT id, (SELECT AVG(f) FROM t WHERE k > 4) FROM t WHERE k = 2",
    "SELECT id, (SELECT k FROM t WHERE id = -1) FROM t WHERE id < 30",  # no row: NULL
    "SELECT id, (SELECT s FROM t WHERE id = 0) FROM t WHERE id >= 4990",  # a NULL value
    "SELECT id, (SELECT MAX(k) FROM t) FROM empty",
    "SELECT COUNT(*), SUM(f) FROM t WHERE f > (SELECT AVG(f) FROM t WHERE k IN (1, 2))",
    "SELECT s, COUNT(*) FROM t WHERE k < (SELECT MAX(k) FROM t WHERE s = 't3') - 2 GROUP BY s",
]


@pytest.fixture(scope="module", params=["memory", "file"])
def dbs(request, tmp_path_factory):
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("once"))
    lite = sqlite3.connect(":memory:")
    columns = {"id": "int64", "k": "int64", "s": "string", "f": "float64"}
    db.create_table("t", columns)
    db.create_table("empty", columns)
    db.use_table("t")
    for r in ROWS:
        db.store(dict(zip(columns, r)))
    if request.param == "file":
        db.flush()
    lite.execute("CREATE TABLE t (id INTEGER, k INTEGER, s TEXT, f REAL)")
    lite.execute("CREATE TABLE empty (id INTEGER, k INTEGER, s TEXT, f REAL)")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", ROWS)
    yield db, lite
    db.close()
    lite.close()


@pytest.mark.parametrize("sql", QUERIES)
def test_answer_given_once_stands_in_every_row(dbs, sql):
    db, lite = dbs
    got = zarn_rows(db, sql)
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(got, want, False), (sql, got[:3], want[:3])
