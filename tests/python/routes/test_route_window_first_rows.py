"""The first row of each partition under an outer WHERE rn = 1, read from the
row groups by one grouping scan, against the general road (the window
routes switched off) over every storage state; DuckDB agrees as well."""

import math

import pytest

from route_checks import STORAGE_STATES, fill, open_db, with_switch

duckdb = pytest.importorskip("duckdb")

X_VALUES = [float("nan"), None, float("inf"), -float("inf"), 0.0, -0.0, 2.5, -1.0]


def make_rows(n=300):
    return [{"id": i, "p": None if i % 17 == 0 else (i * 7) % 23, "x": X_VALUES[(i * 5) % 8] if i % 3 else i / 8,
             "v": None if i % 11 == 0 else (i * 13) % 29 - 9} for i in range(n)]


QUERIES = [
    "SELECT * FROM (SELECT p, x, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x DESC) AS rn FROM t) s WHERE rn = 1",
    "SELECT * FROM (SELECT x, p, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS rn FROM t) s WHERE rn = 1",
    "SELECT s.k, s.top FROM (SELECT p AS k, v AS top, ROW_NUMBER() OVER (PARTITION BY p ORDER BY v DESC) AS n "
    "FROM t) s WHERE n <= 1",
    "SELECT * FROM (SELECT p, ROW_NUMBER() OVER (PARTITION BY p ORDER BY v) AS rn FROM t) s WHERE rn < 2",
]


def canon(cols):
    def norm(v):
        if isinstance(v, float) and math.isnan(v):
            return "NaN"
        return v
    rows = [tuple(norm(v) for v in r) for r in zip(*cols.values())]
    return list(cols), sorted(rows, key=repr)


def route_of(db, sql):
    lines = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0].split("\n")
    return [line.split(": ", 1)[1] for line in lines if "Actual Path:" in line]


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_first_rows_match_the_general_road(tmp_path, state):
    db = open_db(tmp_path, state)
    rows = make_rows()
    fill(db, "t", {"id": "int64", "p": "int64", "x": "float64", "v": "int64"}, rows, state)
    duck = duckdb.connect()
    duck.execute("CREATE TABLE t (id BIGINT, p BIGINT, x DOUBLE, v BIGINT)")
    live = db.execute("SELECT id, p, x, v FROM t")["columns_dict"]
    duck.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", list(zip(*live.values())))
    for sql in QUERIES:
        routed = canon(db.execute(sql)["columns_dict"])
        general = with_switch(db, "window", "off", lambda: canon(db.execute(sql)["columns_dict"]))
        assert routed == general, (state, sql)
        # DuckDB puts NULLs last under DESC unless told.
        want = sorted((tuple("NaN" if isinstance(v, float) and math.isnan(v) else v for v in r)
                       for r in duck.execute(sql.replace(" DESC)", " DESC NULLS FIRST)")).fetchall()), key=repr)
        assert routed[1] == want, (state, sql)
    db.close()


def test_the_scan_answers_only_over_a_settled_file(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", {"id": "int64", "p": "int64", "x": "float64", "v": "int64"}, make_rows(), "file")
    sql = QUERIES[0]
    # The top rows route comes first while the partitions are few.
    assert route_of(db, sql) == ["top_rows_per_partition"]
    db.store({"id": 1000, "p": 1000, "x": 1e9, "v": 0})
    # The whole read on the pool may serve the general road's window stage.
    assert route_of(db, sql) in (["generic_executor"], ["parallel_table_read"])
    got = canon(db.execute(sql)["columns_dict"])[1]
    assert (1000, 1e9, 1) in got
    db.close()


def test_the_scan_answers_partitions_too_many_to_pick(tmp_path):
    # More partitions than the top rows route keeps picks for: the grouping
    # scan answers.
    n = 200_000
    db = open_db(tmp_path, "file")
    db.create_table("t", {"id": "int64", "p": "int64", "x": "float64", "v": "int64"})
    db.use_table("t")
    db.store_columnar({"id": list(range(n)), "p": [i if i % 5 else None for i in range(n)],
                       "x": [X_VALUES[i % 8] for i in range(n)], "v": [i % 3 for i in range(n)]})
    db.flush()
    for sql in QUERIES[:2]:
        assert route_of(db, sql) == ["first_row_per_partition"], sql
        routed = canon(db.execute(sql)["columns_dict"])
        assert routed == with_switch(db, "window", "off", lambda: canon(db.execute(sql)["columns_dict"])), sql
    db.close()
