"""COUNT(*) of a text column IN an uncorrelated subquery, and of a
comparison of an expression of one text column, counted from a set of
texts found first.

Each statement must answer as the general road does (the "scan" family
switched off) over every storage state and over tables with rows deleted
from the file; where the rows are all in the file EXPLAIN ANALYZE shows the
route, and the shapes beside them decline.
"""
import random

import duckdb
import pytest

from route_checks import STORAGE_STATES, assert_same_as_general, fill, open_db
from test_route_deleted_rows import DELETED, FILE_STATES, GROUP_ROWS, GROUPS, delete_from_file, route_taken

SCHEMA = {"g": "int64", "s": "string", "c": "string"}
SUB_SCHEMA = {"k": "string", "w": "int64", "g": "int64"}


def row(i):
    return {"g": i % 17, "s": f"v{i % 23}", "c": None if i % 5 == 0 else f"v{i % 11}"}


def sub_rows():
    return [{"k": None if j % 4 == 0 else f"v{j % 9}", "w": j, "g": j % 7} for j in range(30)]


def make_tables(tmp_path, state):
    rows = [row(i) for i in range(GROUP_ROWS * GROUPS)]
    if state in DELETED:
        db = open_db(tmp_path, "file")
        db.create_table("t", SCHEMA)
        db.use_table("t")
        ids = []
        for g in range(GROUPS):
            ids += db.store_batch(rows[g * GROUP_ROWS:(g + 1) * GROUP_ROWS])
            db.flush()
        delete_from_file(db, DELETED[state](ids))
    else:
        db = open_db(tmp_path, state)
        fill(db, "t", SCHEMA, rows, state, lambda n: row(1000 + 3 * n))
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
        assert not {IN_ROUTE, DICT_ROUTE} & set(routes_or_error(db, sql)), sql


def routes_or_error(db, sql):
    """The routes EXPLAIN ANALYZE shows; none for a statement that fails."""
    try:
        return route_taken(db, sql)
    except RuntimeError:
        return []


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
    peer.execute("CREATE TABLE t (g BIGINT, s VARCHAR, c VARCHAR)")
    live = [row(i) for i in range(GROUP_ROWS * GROUPS)]
    gone = set(DELETED["tenth"](list(range(len(live)))))
    peer.executemany("INSERT INTO t VALUES (?, ?, ?)",
                     [[r["g"], r["s"], r["c"]] for i, r in enumerate(live) if i not in gone])
    peer.execute("CREATE TABLE u (k VARCHAR, w BIGINT, g BIGINT)")
    peer.executemany("INSERT INTO u VALUES (?, ?, ?)", [[r["k"], r["w"], r["g"]] for r in sub_rows()])
    rng = random.Random(110)
    try:
        for _ in range(30):
            col = rng.choice(["s", "c"])
            if rng.random() < 0.5:
                sql = f"SELECT COUNT(*) FROM t WHERE {col} IN (SELECT k FROM u WHERE w {rng.choice(['<', '>'])} {rng.randint(0, 30)})"
                route = IN_ROUTE
            else:
                sql = f"SELECT COUNT(*) FROM t WHERE UPPER(s) {rng.choice(['=', '<', '>=', '<>'])} 'V{rng.randint(0, 25)}'"
                route = DICT_ROUTE
            ours = db.execute(sql)["columns_dict"]
            assert list(ours.values())[0] == [peer.execute(sql).fetchone()[0]], sql
            assert route_taken(db, sql) == [route], sql
    finally:
        peer.close()
        db.close()
