"""A conditional count per group of one text key, and aggregates under a
text prefix test (s LIKE 'ab%'), ungrouped and grouped over the group codes.

Each statement must answer as the general road does (its route family
switched off) over every storage state and over tables with rows deleted
from the file; where the rows are all in the file EXPLAIN ANALYZE shows the
route, and the shapes beside them decline.
"""
import random

import duckdb
import pytest

from route_checks import STORAGE_STATES, assert_same_as_general
from test_route_deleted_rows import DELETED, FILE_STATES, GROUP_ROWS, GROUPS, route_taken, routes_or_error, table_in_state

SCHEMA = {"g": "int64", "s": "string", "v": "int64", "x": "float64", "u": "string"}
# "v" itself and texts just past the prefix range ("w", "V1"), two-byte
# characters, stored wildcard characters, the empty text and NULL.
TEXTS = ["v1", "v17", "v2", "v", "w", "vé", "é1", "v_1", "v%", "V1", "", None, "v1z", "ab"]


def row(i):
    return {"g": i % 7, "s": TEXTS[i % len(TEXTS)], "v": None if i % 11 == 3 else (i * 37) % 900 - 300,
            "x": None if i % 13 == 5 else ((i * 17) % 101) * 0.25,
            # A different text almost every row: plain chunks, not dictionaries.
            "u": None if i % 31 == 7 else f"user-{i * 7919 % 10007}"}


def make_table(tmp_path, state):
    return table_in_state(tmp_path, state, SCHEMA, [row(i) for i in range(GROUP_ROWS * GROUPS)],
                          lambda n: row(1000 + 3 * n))


@pytest.fixture(params=STORAGE_STATES + FILE_STATES)
def table(request, tmp_path):
    db = make_table(tmp_path, request.param)
    yield db, request.param
    db.close()


CASE = "fast_cached_case_count"
PREFIX = "fast_filtered_string_agg"
# The groupings above keep the codes of s: a test of s alone is answered
# from them where they serve.
CODES = "code_filtered_aggregate"
MINE = {CASE, PREFIX}

# (route, family, statement) answered where every row is in the file.
ANSWERED = [
    (CASE, "group", "SELECT s, COUNT(CASE WHEN v BETWEEN 0 AND 400 THEN v END) FROM t GROUP BY s"),
    (CASE, "group", "SELECT s AS key, COUNT(CASE WHEN v >= 10 THEN 1 END) AS n FROM t GROUP BY s "
                    "ORDER BY n DESC, key LIMIT 4"),
    (CASE, "group", "SELECT COUNT(IF(v < 100, v, NULL)), s FROM t GROUP BY s ORDER BY s"),
    (CASE, "group", "SELECT s, COUNT(CASE WHEN v = 7 THEN 'yes' ELSE NULL END) FROM t GROUP BY s"),
    # A float column's range too (its NULLs are in no range).
    (CASE, "group", "SELECT s, COUNT(CASE WHEN x > 3 THEN x END) FROM t GROUP BY s"),
    # Floats of several kept values: the codes' rows added in row order.
    (CODES, "aggregate", "SELECT COUNT(*), SUM(v), MIN(x), MAX(x), AVG(v) FROM t WHERE s LIKE 'v%'"),
    (PREFIX, "aggregate", "SELECT COUNT(*), SUM(v), MIN(x), MAX(x), AVG(v) FROM t WHERE s LIKE 'v%' AND g >= 0"),
    (PREFIX, "aggregate", "SELECT COUNT(v), SUM(x) FROM t WHERE s LIKE 'v1%' AND v > 3"),
    (CODES, "aggregate", "SELECT COUNT(*) AS n, MAX(v) FROM t WHERE (t.s LIKE 'é%')"),
    (PREFIX, "aggregate", "SELECT COUNT(*) AS n, MAX(v) FROM t WHERE (t.s LIKE 'é%') AND g >= 0"),
    (CODES, "aggregate", "SELECT SUM(v), MIN(x) FROM t WHERE s LIKE 'nothing%'"),  # no row: NULLs
    (PREFIX, "aggregate", "SELECT SUM(v), MIN(x) FROM t WHERE s LIKE 'nothing%' AND g >= 0"),
    (PREFIX, "aggregate", "SELECT COUNT(*), MIN(v), MAX(x) FROM t WHERE u LIKE 'user-1%'"),
    ("range_filtered_group_by", "group", "SELECT s, COUNT(*), SUM(x), MIN(v) FROM t WHERE s LIKE 'v1%' GROUP BY s"),
    ("range_filtered_group_by", "group",
     "SELECT s, COUNT(*), AVG(v) FROM t WHERE s LIKE 'v%' AND g < 5 GROUP BY s ORDER BY s"),
    # A range of texts compares bytes, as the general road does.
    ("filtered_aggregate_scan", "aggregate", "SELECT COUNT(*), SUM(v) FROM t WHERE s BETWEEN 'v1' AND 'vé'"),
]

DECLINED = [
    ("group", "SELECT s, COUNT(CASE WHEN v BETWEEN 0 AND 400 THEN x END) FROM t GROUP BY s"),  # x has NULLs
    ("group", "SELECT s, COUNT(CASE WHEN v > 0 THEN v ELSE 0 END) FROM t GROUP BY s"),  # every row
    ("group", "SELECT s, COUNT(CASE WHEN v > 0 THEN NULL END) FROM t GROUP BY s"),  # no row
    ("group", "SELECT s, COUNT(CASE WHEN v > 0 THEN v END) FROM t GROUP BY s HAVING COUNT(*) > 3"),
    ("group", "SELECT s, COUNT(DISTINCT CASE WHEN v > 0 THEN v END) FROM t GROUP BY s"),
    ("group", "SELECT s, COUNT(CASE WHEN v > 0 THEN v END) FROM t WHERE g > 2 GROUP BY s"),
    ("aggregate", "SELECT COUNT(*), SUM(v) FROM t WHERE s LIKE 'v_%'"),
    ("aggregate", "SELECT COUNT(*), SUM(v) FROM t WHERE s LIKE '%1'"),
    ("aggregate", "SELECT COUNT(*), SUM(v) FROM t WHERE s NOT LIKE 'v1%'"),
    ("aggregate", "SELECT COUNT(*), SUM(v) FROM t WHERE s LIKE 'v\\%%'"),
    ("aggregate", "SELECT COUNT(*), SUM(v) FROM t WHERE s LIKE '%'"),
    ("aggregate", "SELECT COUNT(*), SUM(v) FROM t WHERE s LIKE 'v1%' OR g > 3"),
    ("aggregate", "SELECT COUNT(DISTINCT v) FROM t WHERE s LIKE 'v1%'"),
    ("aggregate", "SELECT COUNT(*), SUM(v) FROM t WHERE x LIKE '1%'"),
]


def test_answers_as_general_road(table):
    db, state = table
    for route, family, sql in ANSWERED:
        got = assert_same_as_general(db, sql, family)
        assert isinstance(got, dict), (sql, got)
        if state == "file" or state in FILE_STATES:
            assert route_taken(db, sql) == [route], (state, sql)
    for family, sql in DECLINED:
        assert_same_as_general(db, sql, family)
        assert not MINE & set(routes_or_error(db, sql)), sql


def sorted_rows(columns):
    return sorted(zip(*columns), key=repr)


def test_random_statements_against_duckdb(tmp_path):
    db = make_table(tmp_path, "tenth")
    peer = duckdb.connect()
    peer.execute("CREATE TABLE t (g BIGINT, s VARCHAR, v BIGINT, x DOUBLE, u VARCHAR)")
    live = [row(i) for i in range(GROUP_ROWS * GROUPS)]
    gone = set(DELETED["tenth"](list(range(len(live)))))
    peer.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                     [[r[c] for c in SCHEMA] for i, r in enumerate(live) if i not in gone])
    rng = random.Random(111)
    try:
        for _ in range(30):
            if rng.random() < 0.5:
                lo = rng.randint(-300, 600)
                sql = (f"SELECT s, COUNT(CASE WHEN v BETWEEN {lo} AND {lo + rng.randint(0, 400)} THEN v END) "
                       "FROM t GROUP BY s")
                route = CASE
            else:
                column, prefix = rng.choice([("s", "v"), ("s", "v1"), ("s", "vé"), ("s", "é"), ("s", "a"), ("s", "v17"),
                                             ("s", "w"), ("u", "user-1"), ("u", "user-99"), ("u", "user-5")])
                sql = f"SELECT COUNT(*), SUM(v), MIN(x), MAX(v) FROM t WHERE {column} LIKE '{prefix}%'"
                route = PREFIX
            ours = db.execute(sql)["columns_dict"]
            theirs = peer.execute(sql).fetchall()
            assert sorted_rows(ours.values()) == sorted(theirs, key=repr), sql
            taken = route_taken(db, sql)
            assert taken == [route] or (route == PREFIX and column == "s" and taken == [CODES]), sql
    finally:
        peer.close()
        db.close()
