"""Aggregating statements whose WHERE the table file shows every row to
meet (integer columns without NULL, every row group's stored minimum and
maximum inside the bounds): the statement runs as if it had no WHERE, and
so takes the routes of the unfiltered statement.

Each statement must answer as the general road does (the "scan" family
switched off) over every storage state and over tables with rows deleted
from the file; where every row lies in the file EXPLAIN ANALYZE shows the
route before the one that answered, and the WHEREs that some row fails,
or that a NULL or a float makes unprovable, never take it.
"""
import pytest

from route_checks import STORAGE_STATES, assert_same_as_general, open_db
from test_route_deleted_rows import FILE_STATES, route_taken, table_in_state

ROUTE = "statistics_true_where"
SCHEMA = {"g": "int64", "x": "int64", "y": "int64", "n": "int64", "f": "float64", "s": "string"}
ROWS = 3000


def row(i):
    # x in [0, 999], y in [-50, 49], n has NULLs, f floats.
    return {"g": i % 7, "x": (i * 13) % 1000, "y": (i % 100) - 50, "n": None if i % 11 == 0 else i,
            "f": i * 0.5, "s": f"v{i % 5}"}


@pytest.fixture(params=STORAGE_STATES + FILE_STATES)
def table(request, tmp_path):
    state = request.param
    rows = [row(i) for i in range(ROWS)]
    if state == "file":
        # Written whole, so that its row groups carry their value ranges.
        db = open_db(tmp_path, "file")
        db.create_table("t", SCHEMA)
        db.use_table("t")
        db.store_columnar({name: [r[name] for r in rows] for name in SCHEMA})
        db.flush()
    else:
        # The replaced rows hold values no other row holds (x = 5000, y = -900).
        db = table_in_state(tmp_path, state, SCHEMA, rows,
                            lambda n: {**row(n), "x": 5000, "y": -900, "n": None}, 600)
    yield db, state
    db.close()


ANSWERED = [
    "SELECT COUNT(*) FROM t WHERE x >= 0",
    "SELECT SUM(x), AVG(f), MIN(y) FROM t WHERE x >= 0 AND x < 1000",
    "SELECT COUNT(*), SUM(y) FROM t WHERE y BETWEEN -50 AND 49",
    "SELECT g, COUNT(*), SUM(x), AVG(f) FROM t WHERE x > -1 GROUP BY g ORDER BY g",
    "SELECT s, MAX(x) FROM t WHERE y >= -50 AND x <= 999 GROUP BY s ORDER BY s",
    "SELECT COUNT(*) FROM t WHERE x <> 1000 AND y < 50",
    "SELECT g, COUNT(*), MIN(x) FROM t WHERE 0 <= x GROUP BY g HAVING COUNT(*) > 1 ORDER BY g LIMIT 3",
]

DECLINED = [
    "SELECT COUNT(*) FROM t WHERE x > 0",  # the row with x = 0 fails it
    "SELECT SUM(x) FROM t WHERE x < 999",
    "SELECT COUNT(*) FROM t WHERE y >= -49.5",
    "SELECT COUNT(*), SUM(n) FROM t WHERE n >= 0",  # NULLs fail every comparison
    "SELECT COUNT(*) FROM t WHERE f >= 0",  # float columns are not proven
    "SELECT COUNT(*) FROM t WHERE x >= 0 OR y > 100",
    "SELECT COUNT(*) FROM t WHERE x = 5",
    "SELECT g, COUNT(*) FROM t WHERE x >= 0 AND s = 'v1' GROUP BY g",
]


def test_a_where_every_row_meets_answers_as_the_general_road(table):
    db, state = table
    for sql in ANSWERED:
        got = assert_same_as_general(db, sql, "scan")
        assert not isinstance(got, tuple), (sql, got)
        if state == "file":
            taken = route_taken(db, sql)
            assert len(taken) == 1 and taken[0].startswith(ROUTE + " then "), (sql, taken)


def test_a_where_some_row_may_fail_is_never_dropped(table):
    db, state = table
    for sql in DECLINED:
        assert_same_as_general(db, sql, "scan")
        if state == "file":
            assert not any(r.startswith(ROUTE) for r in route_taken(db, sql)), sql


def test_a_table_built_by_many_stores_keeps_its_ranges(tmp_path):
    # Each store appends row groups to the file; they carry value ranges as
    # a whole write's do, so the proof holds for the table built in pieces,
    # and an in-place UPDATE past a range widens it: the WHERE it then fails
    # for one row is kept.
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    rows = [row(i) for i in range(ROWS)]
    for start in range(0, ROWS, 500):
        part = rows[start:start + 500]
        db.store_columnar({name: [r[name] for r in part] for name in SCHEMA})
        db.flush()
    for sql in ANSWERED:
        assert_same_as_general(db, sql, "scan")
        assert route_taken(db, sql)[0].startswith(ROUTE + " then "), sql
    db.execute("UPDATE t SET x = -7 WHERE g = 3 AND y = 17")
    db.flush()
    for sql in ["SELECT COUNT(*) FROM t WHERE x >= 0", "SELECT SUM(x), AVG(f), MIN(y) FROM t WHERE x >= 0 AND x < 1000"]:
        assert_same_as_general(db, sql, "scan")
        assert not any(r.startswith(ROUTE) for r in route_taken(db, sql)), sql
    changed = sum(1 for r in rows if r["g"] == 3 and r["y"] == 17)
    assert changed > 0
    assert db.execute("SELECT COUNT(*) AS c FROM t WHERE x >= 0")["columns_dict"]["c"] == [ROWS - changed]
    db.close()
