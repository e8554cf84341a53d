"""Under inner joins, `column IN (SELECT ...)` over one source's integer or
text column, whose subquery reads no outer column, runs once before the
tables are read and keeps that source's rows by the subquery's answers; a
large table linked to that source is then read only for the keys it kept;
over one table, the leading such conjuncts keep its scan's rows alike.
The answers must stay those of sqlite3 and of the evaluator's IN (the join
switch off): NULL keys on either side, duplicate
answers, empty answers, answers of another kind, rows saved, pending and
deleted."""

import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows

BIG_ROWS = 140_000  # above the size from which a table waits for the keys of smaller sources

TABLES = {
    "cst": ({"ck": "int64", "name": "string"},
            [(i, f"n{i % 17}") for i in range(300)] + [(None, "nobody"), (7, "twin")]),
    "m": ({"ok": "int64", "ck": "int64", "tag": "string"},
          [(None if i % 97 == 0 else i, None if i % 13 == 0 else i % 310, f"t{i % 23}") for i in range(20_000)]),
    "b": ({"k": "int64", "v": "int64", "s": "string"},
          [(None if i % 1009 == 0 else (i * 7) % 21_000, i % 50, f"t{i % 29}") for i in range(BIG_ROWS)]),
    "hol": ({"x": "int64", "t": "string"}, [(5, "t3"), (None, None), (5, "t3"), (11, "t4")]),
    "emp": ({"x": "int64", "t": "string"}, []),
}
DELETES = ["DELETE FROM m WHERE ok % 31 = 4", "DELETE FROM b WHERE v = 17 AND k % 3 = 0"]


@pytest.fixture(scope="module", params=["memory", "pending", "saved"])
def engines(request, tmp_path_factory):
    kind = request.param
    db = storage_of_kind("memory" if kind == "memory" else "file", tmp_path_factory.mktemp("in_keys"))
    lite = sqlite3.connect(":memory:")
    for name, (types, rows) in TABLES.items():
        lite.execute(f"CREATE TABLE {name} ({', '.join(types)})")
        lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(types))})", rows)
    for sql in DELETES:
        lite.execute(sql)
    for name, (types, rows) in TABLES.items():
        cols = list(types)
        db.create_table(name, types)
        db.use_table(name)
        # "pending" leaves the last quarter of each table and the deletes
        # unsaved; "saved" stores only the rows the deletes keep, all saved.
        if kind == "saved":
            rows = lite.execute(f"SELECT * FROM {name}").fetchall()
        cut = len(rows) * 3 // 4
        for n, part in enumerate((rows[:cut], rows[cut:])):
            if part:
                db.store_columnar({c: [r[k] for r in part] for k, c in enumerate(cols)})
            if kind == "saved" or (kind == "pending" and n == 0):
                db.flush()
    if kind != "saved":
        for sql in DELETES:
            db.execute(sql)
    yield db, lite
    db.close()
    lite.close()


HEAVY = "SELECT k FROM b GROUP BY k HAVING SUM(v) > 190"
QUERIES = [
    # A GROUP BY ... HAVING answer keeping the middle table; the big one
    # read for its keys, three ways joined.
    f"SELECT cst.name, m.ok, SUM(b.v) AS s FROM cst, m, b WHERE m.ok IN ({HEAVY}) "
    "AND cst.ck = m.ck AND m.ok = b.k GROUP BY cst.name, m.ok",
    f"SELECT COUNT(*) AS n FROM cst JOIN m ON cst.ck = m.ck JOIN b ON m.ok = b.k WHERE m.ok IN ({HEAVY}) AND b.v < 40",
    f"SELECT m.ok, b.v FROM m, b WHERE m.ok = b.k AND m.ok IN ({HEAVY}) AND m.ok IN (SELECT ok FROM m WHERE ck = 3)",
    # Answers with NULLs and repeats, no answer at all.
    "SELECT m.ok, cst.name FROM m, cst WHERE m.ck = cst.ck AND m.ok IN (SELECT x FROM hol)",
    "SELECT COUNT(*) AS n FROM m, b WHERE m.ok = b.k AND m.ok IN (SELECT x FROM emp)",
    "SELECT COUNT(*) AS n FROM m, b WHERE m.ok = b.k AND m.ck IN (SELECT ck FROM cst WHERE name = 'n3')",
    # Text keys.
    "SELECT m.tag, COUNT(*) AS n FROM m, b WHERE m.ok = b.k AND m.tag IN (SELECT t FROM hol) GROUP BY m.tag",
    "SELECT COUNT(*) AS n FROM cst, m WHERE cst.ck = m.ck AND m.tag IN (SELECT s FROM b WHERE v = 3 AND k < 400)",
    # Answers of another kind than the column: the evaluator's IN.
    "SELECT COUNT(*) AS n FROM m, b WHERE m.ok = b.k AND m.ok IN (SELECT v * 1.0 FROM b WHERE k < 100)",
    "SELECT COUNT(*) AS n FROM m, b WHERE m.ok = b.k AND m.ok IN (SELECT v + 0.5 FROM b WHERE k < 100)",
    # Other subqueries of the middle table's own, applied to it before the
    # big table is read for its keys.
    "SELECT COUNT(*) AS n, SUM(b.v) AS s FROM m, b WHERE m.ok = b.k AND m.ok NOT IN (SELECT k FROM b WHERE v > 1)",
    "SELECT m.ck, COUNT(*) AS n FROM m, b WHERE m.ok = b.k AND m.ck > (SELECT AVG(v) * 6 FROM b) GROUP BY m.ck",
    "SELECT COUNT(*) AS n FROM m, b WHERE m.ok = b.k AND m.ck < 9 AND NOT EXISTS (SELECT x FROM emp)",
    # Left alone: NOT IN, an expression on the left, a correlated subquery.
    f"SELECT COUNT(*) AS n FROM cst, m WHERE cst.ck = m.ck AND m.ok NOT IN ({HEAVY})",
    "SELECT COUNT(*) AS n FROM cst, m WHERE cst.ck = m.ck AND m.ok + 1 IN (SELECT x FROM hol)",
    "SELECT COUNT(*) AS n FROM cst, m WHERE cst.ck = m.ck AND m.ok IN (SELECT x FROM hol WHERE hol.t = cst.name)",
    "SELECT cst.name, m.ok FROM cst, m WHERE cst.ck = m.ck AND m.ok IN (SELECT x + 6 FROM hol WHERE hol.t = m.tag)",
]


# One table: its leading `column IN (SELECT ...)` conjuncts are run once and
# keep the scan's rows by their answers (the join switch sends them to the
# evaluator's IN). Rows come in table order, as on the general road.
SINGLE = [
    "SELECT k, v FROM b WHERE k IN (SELECT ok FROM m WHERE ck = 3)",
    "SELECT b.k, b.s FROM b WHERE b.k IN (SELECT ok FROM m WHERE ck < 40) AND b.v < 20",
    "SELECT x.k FROM b x WHERE x.k IN (SELECT ok FROM m WHERE ck < 40) AND x.k IN (SELECT k FROM b WHERE v = 7)",
    "SELECT k, s FROM b WHERE s IN (SELECT tag FROM m WHERE ok < 100)",
    "SELECT COUNT(*) AS n, SUM(v) AS s FROM b WHERE k IN (SELECT ok FROM m WHERE ck = 3)",
    # NULL keys on both sides, repeats, no answer at all.
    "SELECT ok, tag FROM m WHERE ok IN (SELECT x FROM hol)",
    "SELECT tag FROM m WHERE tag IN (SELECT t FROM hol)",
    "SELECT ok FROM m WHERE ok IN (SELECT x FROM emp)",
    # A correlated subquery after the keys, over the rows they kept (the
    # shape of a supplier's parts with more stock than half a year's sales;
    # the correlated tables small, as sqlite3 scans them per outer row).
    "SELECT ok, ck FROM m WHERE ok IN (SELECT k FROM b WHERE v < 9) "
    "AND ck >= (SELECT COUNT(*) FROM cst WHERE cst.ck = m.ck)",
    "SELECT ck, name FROM cst WHERE ck IN (SELECT ck FROM m WHERE ok IN (SELECT k FROM b WHERE v = 3) "
    "AND ok > (SELECT SUM(ck) * 30 FROM cst WHERE cst.ck = m.ck))",
    # Left to the evaluator: a plain conjunct the scan cannot answer, a
    # subquery conjunct before the IN, answers of another kind, NOT IN, a
    # correlated IN, a column of another table.
    "SELECT k FROM b WHERE v % 7 = 1 AND k IN (SELECT ok FROM m WHERE ck = 3)",
    "SELECT k FROM b WHERE v > (SELECT AVG(v) FROM b) AND k IN (SELECT ok FROM m WHERE ck < 9)",
    "SELECT COUNT(*) AS n FROM m WHERE ok IN (SELECT v + 0.5 FROM b WHERE k < 100)",
    "SELECT COUNT(*) AS n FROM m WHERE ok IN (SELECT v * 1.0 FROM b WHERE k < 100)",
    "SELECT COUNT(*) AS n FROM m WHERE ok NOT IN (SELECT x FROM hol WHERE x IS NOT NULL)",
    "SELECT ok FROM m WHERE ck IN (SELECT x FROM hol WHERE hol.t = m.tag)",
    "SELECT ck FROM cst WHERE ck IN (SELECT ck FROM m WHERE m.ck = cst.ck AND ok < 50)",
]


@pytest.mark.parametrize("sql", QUERIES + SINGLE)
def test_in_subquery_keys_agree_with_sqlite_and_the_evaluator(engines, sql):
    db, lite = engines
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    got = zarn_rows(db, sql)
    assert same_rows(got, want, False), (sql, len(got), len(want))
    if sql not in SINGLE:
        return  # the joins' general road crosses the tables first
    db.execute("SET VARIABLE zarn_join_fast_paths = 'off'")
    try:
        evaluated = zarn_rows(db, sql)
    finally:
        db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")
    # Over one table the rows keep the table's order on both roads.
    assert same_rows(got, evaluated, True), sql


@pytest.mark.parametrize("sql", ["SELECT COUNT(*) FROM cst, m WHERE cst.ck = m.ck AND m.ok IN (SELECT x, t FROM hol)",
                                 "SELECT k FROM b WHERE k IN (SELECT x, t FROM hol)"])
def test_in_subquery_of_two_columns_is_refused(engines, sql):
    db, _ = engines
    with pytest.raises(Exception, match="too many columns"):
        db.execute(sql)
