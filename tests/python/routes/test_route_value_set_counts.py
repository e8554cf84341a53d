"""COUNT(*) of a text column IN an uncorrelated subquery, of a correlated
EXISTS linked by one key equality, and of a comparison of an expression of
one text column, counted from a set of values found first.

Each statement must answer as the general road does (the "scan" family
switched off) over every storage state and over tables with rows deleted
from the file; where the rows are all in the file EXPLAIN ANALYZE shows the
route, and the shapes beside them decline.
"""
import random

import duckdb
import pytest

from route_checks import STORAGE_STATES, assert_same_as_general, open_db
from test_route_deleted_rows import DELETED, FILE_STATES, GROUP_ROWS, GROUPS, route_taken, routes_or_error, table_in_state

SCHEMA = {"g": "int64", "s": "string", "c": "string", "h": "int32"}
SUB_SCHEMA = {"k": "string", "w": "int64", "g": "int64", "f": "float64"}


def row(i):
    return {"g": i % 17, "s": f"v{i % 23}", "c": None if i % 5 == 0 else f"v{i % 11}",
            "h": None if i % 9 == 0 else i % 40 - 5}


def sub_rows():
    # f: NULLs, fractions (equal to no integer) and integral floats.
    return [{"k": None if j % 4 == 0 else f"v{j % 9}", "w": j, "g": j % 7, "f": None if j % 6 == 0 else j * 0.5}
            for j in range(30)]


def make_tables(tmp_path, state):
    rows = [row(i) for i in range(GROUP_ROWS * GROUPS)]
    db = table_in_state(tmp_path, state, SCHEMA, rows, lambda n: row(1000 + 3 * n))
    db.create_table("u", SUB_SCHEMA)
    db.use_table("u")
    db.store_batch(sub_rows())
    db.flush()
    db.use_table("t")
    return db


@pytest.fixture(params=STORAGE_STATES + FILE_STATES)
def tables(request, tmp_path):
    db = make_tables(tmp_path, request.param)
    yield db, request.param
    db.close()


IN_ROUTE = "fast_in_subquery_count"
DICT_ROUTE = "fast_dict_scalar_count"
EXISTS_ROUTE = "fast_exists_count"
ROUTES = {IN_ROUTE, DICT_ROUTE, EXISTS_ROUTE}

# (route, statement) answered where every row is in the file.
ANSWERED = [
    (IN_ROUTE, "SELECT COUNT(*) FROM t WHERE s IN (SELECT k FROM u)"),  # NULLs and repeats in the subquery
    (IN_ROUTE, "SELECT COUNT(1) FROM t WHERE c IN (SELECT k FROM u WHERE w > 3)"),  # NULLs in the column
    (IN_ROUTE, "SELECT COUNT(*) AS n FROM t WHERE (t.s IN (SELECT k FROM u WHERE k LIKE 'v1%'))"),
    (IN_ROUTE, "SELECT COUNT(*) FROM t WHERE s IN (SELECT s FROM t WHERE g < 5)"),
    (IN_ROUTE, "SELECT COUNT(*) FROM t WHERE c IN (SELECT k FROM u WHERE w > 1000)"),  # no rows: 0
    (IN_ROUTE, "SELECT COUNT(*) FROM t WHERE s IN (SELECT k FROM u) LIMIT 0"),
    (DICT_ROUTE, "SELECT COUNT(*) FROM t WHERE UPPER(s) = 'V7'"),
    (DICT_ROUTE, "SELECT COUNT(*) AS n FROM t WHERE 'V15' <= UPPER(t.s)"),
    (DICT_ROUTE, "SELECT COUNT(1) FROM t WHERE LENGTH(s) > 2"),
    (DICT_ROUTE, "SELECT COUNT(*) FROM t WHERE (CASE WHEN s LIKE 'v1%' THEN 1 ELSE 0 END) <> 1"),
    (DICT_ROUTE, "SELECT COUNT(*) FROM t WHERE LOWER(s) = 'nothing'"),
    # NULLs and repeats among the inner keys; NULLs in the outer column.
    (EXISTS_ROUTE, "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.s)"),
    (EXISTS_ROUTE, "SELECT COUNT(*) AS n FROM t WHERE EXISTS (SELECT * FROM u WHERE t.c = u.k AND u.w > 3)"),
    (EXISTS_ROUTE, "SELECT COUNT(1) FROM t WHERE EXISTS (SELECT k FROM u x WHERE x.g = t.g AND x.k LIKE 'v1%')"),
    (EXISTS_ROUTE, "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.w = t.h)"),  # Int32 outer
    (EXISTS_ROUTE, "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.f = t.g)"),  # float keys
    (EXISTS_ROUTE, "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM t t2 WHERE t2.s = t.c AND t2.g < 3)"),
    (EXISTS_ROUTE, "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.s AND u.w > 1000)"),  # 0
]

DECLINED = [
    "SELECT COUNT(*) FROM t WHERE s NOT IN (SELECT k FROM u)",
    "SELECT COUNT(*) FROM t WHERE s IN (SELECT k FROM u WHERE u.w = t.g)",  # correlated
    # Run as written, t.g would read u's own g.
    "SELECT COUNT(*) FROM t WHERE s IN (SELECT k FROM u WHERE u.g = t.g)",
    "SELECT COUNT(*) FROM t WHERE g IN (SELECT w FROM u)",  # integer column
    "SELECT COUNT(*) FROM t WHERE s IN (SELECT w FROM u)",  # integers never equal texts
    "SELECT COUNT(*) FROM t WHERE s IN (SELECT k, w FROM u)",  # an error either way
    "SELECT COUNT(*) FROM t WHERE s IN (SELECT k FROM nosuch)",
    "SELECT COUNT(g) FROM t WHERE s IN (SELECT k FROM u)",
    "SELECT COUNT(*) FROM t WHERE UPPER(s) IN (SELECT k FROM u)",
    "SELECT COUNT(*) FROM t WHERE s IN (SELECT k FROM u) AND g > 3",
    "SELECT COUNT(*) FROM t WHERE s = 'v3'",  # a bare column
    "SELECT COUNT(*) FROM t WHERE UPPER(c) = 'V3'",  # NULLs in the column
    "SELECT COUNT(*) FROM t WHERE LENGTH(s) + g = 5",  # two columns
    "SELECT COUNT(*) FROM t WHERE UPPER(s) = 'V7' AND g > 3",
    "SELECT COUNT(*) FROM t WHERE CAST(s AS BIGINT) = 3",  # an error either way
    "SELECT COUNT(*) FROM t WHERE UPPER(x.s) = 'V7'",  # not this table's name
    "SELECT COUNT(*) FROM t WHERE RANDOM() + LENGTH(s) > 100",
    "SELECT g, COUNT(*) FROM t WHERE UPPER(s) = 'V7' GROUP BY g",
    "SELECT COUNT(*) FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.k = t.s)",
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE w > 3)",  # uncorrelated
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.s AND u.w > t.g)",  # the outer row again
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.s OR u.w = 3)",
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.w = t.s)",  # a number against a text
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.g)",
    # No inner row, but kinds the general road compares per outer row (an error).
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.f = t.s AND u.w > 1000)",
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.g AND u.w > 1000)",
    # An aggregate gives a row for every outer row.
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT COUNT(*) FROM u WHERE u.k = t.s)",
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT w / 0 FROM u WHERE u.k = t.s)",
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM nosuch WHERE nosuch.k = t.s)",
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.w = t._id)",
    "SELECT COUNT(g) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.s)",
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.s) AND g > 3",
]


def test_answers_as_general_road(tables):
    db, state = tables
    for route, sql in ANSWERED:
        assert_same_as_general(db, sql, "scan")
        taken = route_taken(db, sql)
        if state == "file" or state in FILE_STATES:
            assert taken == [route], (state, sql)
    for sql in DECLINED:
        assert_same_as_general(db, sql, "scan")
        assert not ROUTES & set(routes_or_error(db, sql)), sql


@pytest.mark.parametrize("distinct, answered", [(4096, True), (4097, False)])
def test_distinct_text_limit(tmp_path, distinct, answered):
    db = open_db(tmp_path, "file")
    try:
        db.create_table("t", {"s": "string"})
        db.use_table("t")
        db.store_batch([{"s": f"k{i % distinct}"} for i in range(4097)])
        db.flush()
        sql = "SELECT COUNT(*) FROM t WHERE UPPER(s) < 'K2'"
        assert_same_as_general(db, sql, "scan")
        assert (route_taken(db, sql) == [DICT_ROUTE]) == answered
    finally:
        db.close()


def test_random_statements_against_duckdb(tmp_path):
    db = make_tables(tmp_path, "tenth")
    peer = duckdb.connect()
    peer.execute("CREATE TABLE t (g BIGINT, s VARCHAR, c VARCHAR, h INTEGER)")
    live = [row(i) for i in range(GROUP_ROWS * GROUPS)]
    gone = set(DELETED["tenth"](list(range(len(live)))))
    peer.executemany("INSERT INTO t VALUES (?, ?, ?, ?)",
                     [[r["g"], r["s"], r["c"], r["h"]] for i, r in enumerate(live) if i not in gone])
    peer.execute("CREATE TABLE u (k VARCHAR, w BIGINT, g BIGINT, f DOUBLE)")
    peer.executemany("INSERT INTO u VALUES (?, ?, ?, ?)", [[r["k"], r["w"], r["g"], r["f"]] for r in sub_rows()])
    rng = random.Random(110)
    try:
        for _ in range(30):
            col = rng.choice(["s", "c"])
            pick = rng.random()
            if pick < 0.35:
                sql = f"SELECT COUNT(*) FROM t WHERE {col} IN (SELECT k FROM u WHERE w {rng.choice(['<', '>'])} {rng.randint(0, 30)})"
                route = IN_ROUTE
            elif pick < 0.7:
                inner, outer = rng.choice([("k", col), ("w", "h"), ("f", "g"), ("g", "h")])
                sql = (f"SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.{inner} = t.{outer} "
                       f"AND w {rng.choice(['<', '>='])} {rng.randint(0, 30)})")
                route = EXISTS_ROUTE
            else:
                sql = f"SELECT COUNT(*) FROM t WHERE UPPER(s) {rng.choice(['=', '<', '>=', '<>'])} 'V{rng.randint(0, 25)}'"
                route = DICT_ROUTE
            ours = db.execute(sql)["columns_dict"]
            assert list(ours.values())[0] == [peer.execute(sql).fetchone()[0]], sql
            assert route_taken(db, sql) == [route], sql
    finally:
        peer.close()
        db.close()
