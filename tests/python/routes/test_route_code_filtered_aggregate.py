"""Aggregates over the rows whose text key equals a text or starts with a
prefix, answered from the key's group codes that a grouping keeps (route
"code_filtered_aggregate", family "aggregate"): every statement answers as
with the family switched off over every place the rows can be in, and as
DuckDB does."""
import math
import random

import pytest

from route_checks import (SETTLED_STATES, STORAGE_STATES, answer, assert_same_as_general, file_and_duckdb, fill,
                          filled_db, open_db, routes_taken, with_switch)

SCHEMA = {"k": "int64", "s": "string", "n": "int64", "f": "float64"}
ROWS = 3000
BIG = 2 ** 62


def row(i):
    # s: NULLs, an empty text, two-byte characters, texts sharing prefixes;
    # n: NULLs and values whose sum leaves Int64 under one key; f: -0.0.
    s = None if i % 19 == 4 else ["v1", "v10", "v2", "", "é1", "v1x", "w"][i % 7]
    n = None if i % 13 == 2 else (BIG if s == "w" else i % 17 - 8)
    f = -0.0 if i % 11 == 0 else (i % 23) * 0.37 - 3
    return {"k": i, "s": s, "n": n, "f": f}


def replacement(m):
    return {"k": 10000 + m, "s": "v1", "n": 100, "f": 2.5}


AGGS = "COUNT(*), COUNT(n), SUM(n), MIN(n), MAX(n), AVG(n)"
# Keeps the group codes of s for the table as it is.
GROUPING = "SELECT s, COUNT(*) FROM t GROUP BY s"
# (the route answers over a file holding every row, statement)
CASES = [
    (True, f"SELECT {AGGS} FROM t WHERE s = 'v1'"),
    (True, f"SELECT {AGGS} FROM t WHERE 'v2' = s"),
    (True, f"SELECT {AGGS} FROM t WHERE s LIKE 'v1%'"),
    (True, f"SELECT {AGGS} FROM t WHERE s LIKE 'v1'"),
    (True, f"SELECT {AGGS} FROM t WHERE s = ''"),
    (True, f"SELECT {AGGS} FROM t WHERE s = 'absent'"),
    (True, f"SELECT {AGGS} FROM t WHERE s LIKE 'é%'"),
    (True, "SELECT COUNT(*), SUM(f), MIN(f), MAX(f), AVG(f) FROM t WHERE s = 'v10'"),
    (True, "SELECT COUNT(*) AS c, MAX(n) - MIN(n) AS spread FROM t WHERE s LIKE 'v%' HAVING COUNT(*) > 1"),
    # Several values over a float column: their rows' floats added in row
    # order, -0.0 against 0.0 the earlier row's.
    (True, "SELECT SUM(f), MIN(f), MAX(f), AVG(f) FROM t WHERE s LIKE 'v%'"),
    (True, "SELECT COUNT(*), SUM(f), SUM(n), MIN(f) FROM t WHERE s LIKE 'v1%'"),
    (False, "SELECT COUNT(*) FROM t WHERE s NOT LIKE 'v1%'"),
    (False, "SELECT COUNT(*) FROM t WHERE s LIKE '%1'"),
    (False, "SELECT COUNT(DISTINCT n) FROM t WHERE s = 'v1'"),
]


@pytest.fixture(scope="module", params=STORAGE_STATES)
def table(request, tmp_path_factory):
    db = filled_db(tmp_path_factory, request.param, SCHEMA, [row(i) for i in range(ROWS)], replacement)
    db.execute(GROUPING)
    yield db, request.param
    db.close()


route_taken = routes_taken


@pytest.mark.parametrize("routed, sql", CASES)
def test_answers_as_the_general_road(table, routed, sql):
    db, state = table
    assert_same_as_general(db, sql, "aggregate")
    taken = route_taken(db, sql)
    if state in SETTLED_STATES:
        assert (taken == ["code_filtered_aggregate"]) == routed, (sql, taken)
    elif state not in ("updates", "deletes"):
        assert "code_filtered_aggregate" not in taken, sql


def test_a_sum_past_int64_fails_as_the_general_road(table):
    db, _ = table
    got = assert_same_as_general(db, "SELECT SUM(n) FROM t WHERE s = 'w'", "aggregate")
    assert isinstance(got, tuple) and got[0] == "error", got


def test_codes_only_a_grouping_keeps_serve(tmp_path):
    # No codes are built for the route; a write leaves them stale until a
    # grouping keeps them again, and the answers follow the write at once.
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(500)], "file")
    sql = "SELECT COUNT(*), SUM(n) FROM t WHERE s = 'v1'"
    assert "code_filtered_aggregate" not in route_taken(db, sql)
    db.execute(GROUPING)
    before = assert_same_as_general(db, sql, "aggregate")
    assert route_taken(db, sql) == ["code_filtered_aggregate"]
    db.store({"k": 9999, "s": "v1", "n": 1000, "f": 0.0})
    db.flush()
    after = assert_same_as_general(db, sql, "aggregate")
    assert after["COUNT(*)"] == [before["COUNT(*)"][0] + 1]
    assert "code_filtered_aggregate" not in route_taken(db, sql)
    db.execute(GROUPING)
    assert route_taken(db, sql) == ["code_filtered_aggregate"]
    db.close()


def test_agrees_with_duckdb(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    db, con = file_and_duckdb(tmp_path, duckdb, SCHEMA, [row(i) for i in range(ROWS)])
    db.execute(GROUPING)
    for routed, sql in CASES:
        if not routed or "HAVING" in sql:
            continue
        ours = list(zip(*db.execute(sql)["columns_dict"].values()))
        theirs = [tuple(r) for r in con.execute(sql).fetchall()]
        assert len(ours) == len(theirs) == 1, sql
        for a, b in zip(ours[0], theirs[0]):
            assert a == b or (isinstance(a, float) and b is not None and abs(a - float(b)) < 1e-9), (sql, ours, theirs)
    db.close()


def test_floats_of_several_values_add_in_row_order(tmp_path):
    # Row groups whose float sums tell row order from any other (the kept
    # values' sums added together, row groups' partials added together),
    # and -0.0 beside 0.0, where the earlier row's is the extreme.
    rnd = random.Random(61)
    db = open_db(tmp_path, "file")
    db.create_table("t", {"s": "string", "x": "float64", "y": "float64"})
    db.use_table("t")
    stored = []
    for _ in range(30):
        part = [(rnd.choice(["p1", "p2", "p3", "q"]),
                 None if rnd.random() < 0.05 else rnd.choice([1e16, -1e16, 1.0, 0.25, -3.5, 1e-3]),
                 rnd.choice([0.0, -0.0, 2.0])) for _ in range(300)]
        db.store_columnar({"s": [r[0] for r in part], "x": [r[1] for r in part], "y": [r[2] for r in part]})
        db.flush()
        stored.append(part)
    kept = [[r for r in part if r[0].startswith("p") and r[1] is not None] for part in stored]
    serial = 0.0
    for part in kept:
        for r in part:
            serial += r[1]
    by_value = sum(sum((r[1] for part in kept for r in part if r[0] == s), 0.0) for s in ("p1", "p2", "p3"))
    by_group = sum(sum((r[1] for r in part), 0.0) for part in kept)
    assert serial != by_value and serial != by_group
    db.execute(GROUPING)
    for sql in ["SELECT SUM(x), AVG(x), MIN(x), MAX(x), COUNT(x), COUNT(*) FROM t WHERE s LIKE 'p%'",
                "SELECT MIN(y), MAX(y), SUM(y) FROM t WHERE s LIKE 'p%'"]:
        got = assert_same_as_general(db, sql, "aggregate")
        assert route_taken(db, sql) == ["code_filtered_aggregate"], sql
    # == does not tell -0.0 from 0.0: the signs are compared.
    general = with_switch(db, "aggregate", "off", lambda: answer(db, "SELECT MIN(y) FROM t WHERE s LIKE 'p%'"))
    first_zero = next(r[2] for part in stored for r in part if r[0].startswith("p") and r[2] == 0.0)
    signs = [math.copysign(1.0, v) for v in (got["MIN(y)"][0], general["MIN(y)"][0], first_zero)]
    assert signs[0] == signs[1] == signs[2], signs
    db.close()
