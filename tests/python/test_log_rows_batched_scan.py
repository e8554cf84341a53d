"""Batched scans (join sources, the batched aggregate fold, GROUP BY) of a
table whose row groups are joined by rows waiting in the pending-row log:
ints and floats of narrower declared types, text, NULLs, a column added
after the file was written, deleted log rows and a cell update of a log row.
Each statement answers as the general road (every route and the join fast
paths off, the fold off) and as sqlite3 over the same rows."""

import sqlite3
from pathlib import Path

import pytest

from sql_rows import same_rows, zarn_rows
from zarndb._core import ZarnStorage

STORED = 3000
LOGGED = 120
SCHEMA = {"n": "int64", "k": "int32", "v": "int64", "f": "float32", "s": "string"}


def fact(i):
    return {"n": i, "k": None if i % 13 == 0 else i % 40, "v": None if i % 11 == 0 else i % 23 - 5,
            "f": None if i % 7 == 0 else (i % 9) * 0.5, "s": None if i % 17 == 0 else f"s{i % 6}"}


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    path = tmp_path_factory.mktemp("log_rows")
    db = ZarnStorage(str(path / "db"))
    lite = sqlite3.connect(":memory:")
    db.create_table("d", {"id": "int64", "name": "string"})
    db.use_table("d")
    dims = {"id": list(range(0, 45, 3)), "name": [f"n{i % 4}" for i in range(15)]}
    db.store_columnar(dims)
    db.flush()
    lite.execute("CREATE TABLE d (id, name)")
    lite.executemany("INSERT INTO d VALUES (?, ?)", zip(dims["id"], dims["name"]))

    db.create_table("t", SCHEMA)
    db.use_table("t")
    lite.execute("CREATE TABLE t (n, k, v, f, s, w)")
    for start in range(0, STORED, 1000):  # several row groups
        rows = [fact(i) for i in range(start, start + 1000)]
        db.store_columnar({c: [r[c] for r in rows] for c in SCHEMA})
        db.flush()
        lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, NULL)", [tuple(r.values()) for r in rows])
    # A column the file's row groups do not have; only log rows hold values.
    db.execute("ALTER TABLE t ADD COLUMN w DOUBLE")
    for i in range(STORED, STORED + LOGGED):
        row = fact(i)
        row["w"] = None if i % 5 == 0 else i / 4
        db.store(row)
        lite.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", tuple(row.values()))
    assert list(Path(path).rglob("*.delta")), "the stored rows should wait in the pending-row log"
    for sql in (f"DELETE FROM t WHERE n IN ({STORED + 3}, {STORED + 4}, {STORED + 50}, 10)",
                f"UPDATE t SET k = 39, v = 1000, s = 'moved' WHERE n = {STORED + 7}",
                f"UPDATE t SET w = 2.5 WHERE n = {STORED + 10}",
                "UPDATE t SET v = 7 WHERE n = 20"):
        db.execute(sql)
        lite.execute(sql)
    assert list(Path(path).rglob("*.delta")), "the pending-row log should still hold rows"
    yield db, lite
    db.close()


def general_rows(db, monkeypatch, sql):
    monkeypatch.setenv("ZARN_BATCH_SCAN", "0")
    db.execute("SET VARIABLE zarn_all_routes = 'off'")
    db.execute("SET VARIABLE zarn_join_fast_paths = 'off'")
    try:
        return zarn_rows(db, sql)
    finally:
        db.execute("SET VARIABLE zarn_all_routes = 'on'")
        db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")
        monkeypatch.delenv("ZARN_BATCH_SCAN")


@pytest.mark.parametrize("sql", [
    "SELECT k, COUNT(*), SUM(v), MIN(f), MAX(s), SUM(w), COUNT(w) FROM t GROUP BY k",
    "SELECT s, AVG(f), SUM(v) FROM t WHERE k < 20 GROUP BY s",
    "SELECT COUNT(*), SUM(v), SUM(f), COUNT(s), SUM(w) FROM t WHERE v > 0",
    "SELECT COUNT(*), SUM(k) FROM t WHERE w > 760",
    "SELECT t.n, t.k, t.v, t.f, t.s, t.w, d.name FROM t JOIN d ON t.k = d.id WHERE t.n >= 2990",
    "SELECT d.name, COUNT(*), SUM(t.v), SUM(t.w) FROM t JOIN d ON t.k = d.id GROUP BY d.name",
    "SELECT t.s, COUNT(*) FROM t LEFT JOIN d ON t.k = d.id WHERE d.name IS NULL GROUP BY t.s",
])
def test_log_rows_answer_as_the_general_road_and_sqlite(engines, monkeypatch, sql):
    db, lite = engines
    got = zarn_rows(db, sql)
    assert same_rows(got, [tuple(r) for r in lite.execute(sql).fetchall()], False), sql
    assert same_rows(got, general_rows(db, monkeypatch, sql), False), sql


def test_parallel_fold_reads_the_log_rows_once(engines, monkeypatch):
    db, lite = engines
    sql = "SELECT k, COUNT(*), SUM(v), SUM(w) FROM t GROUP BY k"
    monkeypatch.setenv("ZARN_PARALLEL_SCAN", "4")
    assert same_rows(zarn_rows(db, sql), [tuple(r) for r in lite.execute(sql).fetchall()], False)
