"""Projection reads whose WHERE the parallel scan of the row groups answers
("scan_filter_projection", family "scan"): conjuncts the scan filter answers
exactly and comparisons of two columns of one kind are tested batch by
batch, only the passing rows of the read columns are built, and any other
conjunct is left to the general road over those rows.

Every statement must answer as with the family switched off and, over the
columns sqlite3 holds alike, as sqlite3 does over the same rows; over every
place the rows can be in (the file, the row log, rows deleted from the file
or pending deletion, pending and flushed cell updates, rows held in
memory), with NULLs and NaNs on either side of a comparison and row groups
that keep one compared text column as a dictionary and the other plain.
"""
import random
import sqlite3

import pytest

from route_checks import answer, assert_same_as_general, open_db, routes_taken
from test_route_deleted_rows import delete_from_file

SCHEMA = {"k": "int64", "a": "int64", "e": "int64", "f": "float64", "g": "float64", "h": "float64",
          "h2": "float64", "s": "string", "c1": "string", "c2": "string", "w": "string", "d1": "date",
          "d2": "date", "t1": "timestamp", "t2": "timestamp", "i1": "int32", "i2": "int32", "u1": "uint64",
          "u2": "uint64"}
GROUP_SIZES = [1500, 40, 2200, 1, 900]
MODES = ["MAIL", "SHIP", "RAIL", "AIR", "TRUCK"]
FEW_DAYS = [f"199{y}-0{m}-1{d}" for y in (3, 4, 5) for m in (1, 6) for d in (0, 5)]


def some_day(rnd):
    return f"{rnd.randint(1992, 1998)}-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d}"


def row(n, group, rnd):
    def maybe(v, share=0.1):
        return None if rnd.random() < share else v

    # Even groups keep c1 among few texts (a dictionary) and c2 among many
    # (plain), odd groups the other way round.
    few, many = rnd.choice(FEW_DAYS), some_day(rnd)
    c1, c2 = (few, many) if group % 2 == 0 else (many, few)
    f = maybe(rnd.choice([0.5, 1.5, rnd.uniform(-10, 10)]))
    return {
        "k": n % 97,
        "a": maybe(rnd.randint(0, 99)),
        "e": maybe(rnd.randint(0, 99)),
        "f": f,
        "g": maybe(f if rnd.random() < 0.3 else rnd.choice([0.5, 1.5, rnd.uniform(-10, 10)])),
        "h": maybe(rnd.choice([float("nan"), 1.0, 2.0])),
        "h2": maybe(rnd.choice([float("nan"), 1.0, 2.0])),
        "s": maybe(rnd.choice(MODES)),
        "c1": maybe(c1),
        "c2": maybe(c2),
        "w": maybe(f"w{rnd.randint(0, 10 ** 6)}"),
        "d1": maybe(9000 + rnd.randint(0, 40)),
        "d2": maybe(9000 + rnd.randint(0, 40)),
        "t1": maybe(1_600_000_000_000_000 + rnd.randint(0, 50)),
        "t2": maybe(1_600_000_000_000_000 + rnd.randint(0, 50)),
        "i1": maybe(rnd.randint(-5, 5)),
        "i2": maybe(rnd.randint(-5, 5)),
        "u1": maybe(2 ** 63 + rnd.randint(0, 3) if n % 3 else rnd.randint(0, 3)),
        "u2": maybe(2 ** 63 + rnd.randint(0, 3) if n % 2 else rnd.randint(0, 3)),
    }


STATES = ["file", "log_rows", "deletes_in_file", "pending_deletes", "pending_updates", "updates_flushed",
          "pending_rows"]
# States in which the rows are read by the parallel scan of the row groups
# (rows held in memory leave the statement to the other reads).
SCANNED = [s for s in STATES if s != "pending_rows"]


def stored(tmp_path, state):
    rnd = random.Random(64)
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    ids, n = [], 0
    for group, size in enumerate(GROUP_SIZES):
        ids += db.store_batch([row(n + j, group, rnd) for j in range(size)])
        n += size
        db.flush()
    extra = [row(n + j, j // 150, rnd) for j in range(300)]
    if state == "log_rows":
        db.store_rows_delta(extra)
    elif state == "pending_rows":
        for r in extra:
            db.store(r)
    elif state == "deletes_in_file":
        delete_from_file(db, ids[3::7] + ids[1500:1540])
    elif state == "pending_deletes":
        for rid in ids[2::11]:
            db.delete(rid)
    elif state in ("pending_updates", "updates_flushed"):
        for j, rid in enumerate(ids[::13]):
            db.replace(rid, row(10 ** 6 + j, j % 2, rnd))
        if state == "updates_flushed":
            db.flush()
    return db


@pytest.fixture(scope="module", params=STATES)
def table(request, tmp_path_factory):
    db = stored(tmp_path_factory.mktemp(f"sp_{request.param}"), request.param)
    yield request.param, db
    db.close()


Q12_SIDE = ("SELECT k, s FROM t WHERE s IN ('MAIL', 'SHIP') AND c1 < c2 AND c2 >= '1994-01-01' "
            "AND c2 < '1995-01-01'")

# Statements the route answers: filter conjuncts and column comparisons
# alone, or with a rest that cannot fail at one row.
ROUTED = [
    Q12_SIDE,
    "SELECT _id, c1, c2 FROM t WHERE c1 <= c2",
    "SELECT c2, k FROM t WHERE c2 > c1 AND k < 40",
    "SELECT k, c1 FROM t WHERE k < 90 AND (c1 = c2 OR c1 IS NULL)",  # an OR: the rest
    "SELECT * FROM t WHERE a < e",
    "SELECT k, a, e FROM t WHERE a >= e AND s <> 'RAIL'",
    "SELECT k, f, g FROM t WHERE f = g",
    "SELECT k, f, g FROM t WHERE f > g AND k BETWEEN 10 AND 70",
    "SELECT k, h, h2 FROM t WHERE h <> h2",
    "SELECT k, h, h2 FROM t WHERE h = h2",
    "SELECT k, h, h2 FROM t WHERE h < h2 AND k >= 0",
    "SELECT k, d1, d2 FROM t WHERE d1 > d2",
    "SELECT k, t1, t2 FROM t WHERE t1 <> t2 AND t1 <= t2",
    "SELECT k, i1, i2 FROM t WHERE i1 = i2",
    "SELECT k, u1, u2 FROM t WHERE u1 < u2",
    "SELECT k, w FROM t WHERE a > 10 AND w LIKE '%7%'",
    "SELECT k, a, f FROM t WHERE a < f AND s = 'RAIL'",  # integer against float: the rest
    "SELECT q.k, q.c2 FROM t q WHERE q.c1 < q.c2 AND q.a > 5",
    "SELECT k, c1, c2 FROM t WHERE c1 > c2 ORDER BY c1, k",
    "SELECT k FROM t WHERE a > 1000 AND c1 < c2",  # keeps nothing
]

# Statements the route leaves to others: a rest that may fail at one row,
# a subquery, a row budget, no condition the scan tests.
DECLINED = [
    "SELECT k FROM t WHERE c1 < c2 AND 100 / a > 2",  # fails at a = 0 as the general road does
    "SELECT k FROM t WHERE c1 < c2 AND k IN (SELECT k FROM t WHERE w LIKE 'w1%')",
    "SELECT k, c1 FROM t WHERE c1 < c2 LIMIT 7",
    "SELECT k FROM t WHERE a < f",
]

# Over every state, answers that do not go through the route's read.
OTHERS = [
    "SELECT s, COUNT(*), MIN(c1), MAX(c2) FROM t WHERE c1 < c2 GROUP BY s ORDER BY s",
    "SELECT COUNT(*) FROM t WHERE h <> h2 AND d1 <= d2",
    "SELECT k, c1 FROM t WHERE c1 < c2 ORDER BY c1 DESC, k LIMIT 9 OFFSET 3",
]


@pytest.mark.parametrize("sql", ROUTED + DECLINED + OTHERS)
def test_answers_as_the_general_road(table, sql):
    state, db = table
    got = assert_same_as_general(db, sql, "scan")
    assert sql in DECLINED or not isinstance(got, tuple), got
    if sql in ROUTED and state in SCANNED:
        assert routes_taken(db, sql) == ["scan_filter_projection"], (state, sql)
    # (Over fewer rows the division would not fail: the error shows it declined.)
    if sql in DECLINED and not isinstance(got, tuple):
        assert "scan_filter_projection" not in routes_taken(db, sql), sql


# Over the columns sqlite3 holds as ZarnDB does (no NaN, no dates, no
# unsigned numbers past 2^63). sqlite3 compares texts by their bytes.
LITE_COLUMNS = ["_id", "k", "a", "e", "f", "g", "s", "c1", "c2", "w"]
LITE_WHERES = [
    "s IN ('MAIL', 'SHIP') AND c1 < c2 AND c2 >= '1994-01-01' AND c2 < '1995-01-01'",
    "c1 <= c2",
    "c1 = c2 OR c1 IS NULL",
    "c2 > c1 AND k < 40",
    "a < e",
    "a >= e AND s <> 'RAIL'",
    "f = g",
    "f > g AND k BETWEEN 10 AND 70",
    "a < f AND s = 'RAIL'",
    "a > 10 AND w LIKE '%7%'",
    "c1 <> c2 AND a <> e AND f <= g",
]


def test_answers_as_sqlite(table):
    state, db = table
    listed = ", ".join(LITE_COLUMNS)
    rows = answer(db, f"SELECT {listed} FROM t")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (_id INTEGER, k INTEGER, a INTEGER, e INTEGER, f REAL, g REAL, s TEXT, c1 TEXT, "
                 "c2 TEXT, w TEXT)")
    lite.executemany(f"INSERT INTO t VALUES ({', '.join('?' * len(LITE_COLUMNS))})", zip(*rows.values()))
    for where in LITE_WHERES:
        sql = f"SELECT {listed} FROM t WHERE {where}"
        got = answer(db, sql)
        assert not isinstance(got, tuple), (sql, got)
        want = lite.execute(sql + " ORDER BY _id").fetchall()
        assert sorted(zip(*got.values()), key=lambda r: r[0]) == want, (state, where)
    lite.close()

