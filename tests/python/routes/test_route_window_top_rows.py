"""The first n rows of each partition under an outer WHERE rn = 1 / rn <= n,
chosen from the row groups by the partition and order columns alone, against
the general road (the window routes switched off) over every storage state;
DuckDB agrees on the values as well."""

import math
import random

import pytest

from route_checks import STORAGE_STATES, answer, fill, open_db, with_switch

duckdb = pytest.importorskip("duckdb")

SCHEMA = {"id": "int64", "p": "int64", "x": "float64", "v": "int64", "s": "string"}
X_VALUES = [float("nan"), None, float("inf"), -float("inf"), 0.0, -0.0, 2.5, -1.0, 2.5]


def make_rows(n=400):
    # Few distinct order values, so that ties decide which rows come first.
    return [{"id": i, "p": None if i % 17 == 0 else (i * 7) % 23, "x": X_VALUES[(i * 5) % 9],
             "v": None if i % 11 == 0 else (i * 13) % 7 - 3, "s": f"r{i}"} for i in range(n)]


def numbered(select, over, bound):
    return f"SELECT * FROM (SELECT {select}, ROW_NUMBER() OVER ({over}) AS rn FROM t) q WHERE {bound}"


QUERIES = [
    numbered("id, p, x", "PARTITION BY p ORDER BY x DESC", "rn <= 3"),
    numbered("id, p, x, s", "PARTITION BY p ORDER BY x", "rn = 1"),
    numbered("id, s, x, v, p", "PARTITION BY p ORDER BY v, x DESC", "rn <= 2"),
    numbered("id, p, v", "PARTITION BY p ORDER BY v DESC NULLS LAST", "rn < 4"),
    numbered("id, p, x", "PARTITION BY p ORDER BY x NULLS FIRST", "rn <= 5"),
    numbered("id, p, v, x", "PARTITION BY p ORDER BY v ASC NULLS LAST, x DESC NULLS FIRST", "rn = 1"),
    numbered("id, p, x * 2 AS twice, UPPER(s) AS big", "PARTITION BY p ORDER BY x DESC, v", "rn <= 2"),
    "SELECT p, v, rn FROM (SELECT id, p, v, ROW_NUMBER() OVER (PARTITION BY p ORDER BY v DESC) AS rn FROM t) q "
    "WHERE rn <= 2 ORDER BY p DESC, rn",
    numbered("id, p, x", "PARTITION BY p ORDER BY x DESC", "rn <= 1000"),
    # Only the rows the subquery's WHERE keeps are numbered.
    "SELECT * FROM (SELECT id, p, x, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS rn FROM t WHERE v > 0) q "
    "WHERE rn <= 2",
    "SELECT * FROM (SELECT id, p, v, ROW_NUMBER() OVER (PARTITION BY p ORDER BY v DESC, x) AS rn FROM t "
    "WHERE x BETWEEN -1 AND 3 AND v IS NOT NULL) q WHERE rn = 1",
    "SELECT * FROM (SELECT id, p, x, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x NULLS FIRST) AS rn FROM t "
    "WHERE v IN (1, 2) OR x < 0) q WHERE rn <= 3",
]


def duck_rows(duck, sql):
    # DuckDB puts NULLs last under DESC unless told.
    sql = sql.replace(" DESC)", " DESC NULLS FIRST)").replace(" DESC, ", " DESC NULLS FIRST, ")
    rel = duck.execute(sql)
    names = [d[0] for d in rel.description]
    return names, rel.fetchall()


def plain(v):
    if isinstance(v, float) and math.isnan(v):
        return "NaN"
    return 0.0 if v == 0 and isinstance(v, float) else v


def without_ids(names, rows):
    # Which of tied rows comes first is DuckDB's own choice: only what ties
    # share is compared (not the row's id or text, nor the sign of a zero).
    keep = [i for i, n in enumerate(names) if n not in ("id", "s", "big")]
    return sorted((tuple(plain(r[i]) for i in keep) for r in rows), key=repr)


def route_of(db, sql):
    lines = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0].split("\n")
    return [line.split(": ", 1)[1] for line in lines if "Actual Path:" in line]


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_top_rows_match_the_general_road_and_duckdb(tmp_path, state):
    db = open_db(tmp_path, state)
    fill(db, "t", SCHEMA, make_rows(), state)
    duck = duckdb.connect()
    duck.execute("CREATE TABLE t (id BIGINT, p BIGINT, x DOUBLE, v BIGINT, s VARCHAR)")
    live = db.execute("SELECT id, p, x, v, s FROM t")["columns_dict"]
    duck.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", list(zip(*live.values())))
    for sql in QUERIES:
        routed = answer(db, sql)
        general = with_switch(db, "window", "off", lambda: answer(db, sql))
        assert routed == general, (state, sql)  # same rows, same order
        names, want = duck_rows(duck, sql)
        assert without_ids(list(routed), zip(*routed.values())) == without_ids(names, want), (state, sql)
    if state == "file":
        for sql in QUERIES:
            assert route_of(db, sql) == ["top_rows_per_partition"], sql
    db.close()


def test_picks_merge_across_row_groups(tmp_path):
    # Enough rows for several row groups, each holding rows of every
    # partition; equal order values in different groups.
    n = 200_000
    rng = random.Random(5)
    cols = {"id": list(range(n)), "p": [None if i % 97 == 0 else rng.randrange(300) for i in range(n)],
            "x": [rng.choice([None, float("nan"), 1.0, 2.0, -0.0, 0.0, rng.random()]) for _ in range(n)],
            "v": [rng.randrange(50) for _ in range(n)], "s": [f"r{i}" for i in range(n)]}
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    db.store_columnar(cols)
    db.flush()
    for sql in (numbered("id, p, x", "PARTITION BY p ORDER BY x DESC", "rn <= 4"),
                numbered("id, p, v, x", "PARTITION BY p ORDER BY v, x NULLS FIRST", "rn = 1"),
                numbered("id, p, v", "PARTITION BY p ORDER BY v DESC", "rn <= 2"),
                "SELECT * FROM (SELECT id, p, x, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS rn FROM t "
                "WHERE v < 25 AND x > 0.5) q WHERE rn <= 3"):
        assert route_of(db, sql) == ["top_rows_per_partition"], sql
        routed = answer(db, sql)
        assert routed == with_switch(db, "window", "off", lambda: answer(db, sql)), sql
    db.close()


@pytest.mark.parametrize("order", ["x", "x DESC", "v", "v DESC"])
def test_first_row_of_each_partition_without_nulls(tmp_path, order):
    # Partition and order keys without NULL: each row group's best row per
    # key found in one flat pass. Few distinct order values (NaN, both
    # zeros, infinities, the integer extremes) so that ties across and
    # within row groups decide the row.
    n = 150_000
    rng = random.Random(9)
    reals = [float("nan"), 0.0, -0.0, float("inf"), -float("inf"), 1.5, -2.5]
    ints = [-(2 ** 63), 2 ** 63 - 1, 0, -1, 1, 7]
    cols = {"id": list(range(n)), "p": [rng.randrange(300) for _ in range(n)],
            "x": [rng.choice(reals) for _ in range(n)], "v": [rng.choice(ints) for _ in range(n)],
            "s": [f"r{i}" for i in range(n)]}
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    db.store_columnar(cols)
    db.flush()
    sql = numbered("id, p, x, v", f"PARTITION BY p ORDER BY {order}", "rn = 1")
    assert route_of(db, sql) == ["top_rows_per_partition"]
    routed = answer(db, sql)
    assert len(routed["id"]) == 300
    assert routed == with_switch(db, "window", "off", lambda: answer(db, sql))
    db.close()


@pytest.mark.parametrize("sql", [
    # Shapes the route leaves to the general road, answered alike.
    numbered("id, p, x", "PARTITION BY s ORDER BY x", "rn = 1"),
    numbered("id, p, s", "PARTITION BY p ORDER BY s", "rn <= 2"),
    # More partitions than the picks allow for this many rows each.
    numbered("id, p, x", "PARTITION BY id ORDER BY x", "rn <= 1000"),
    "SELECT * FROM (SELECT id, p, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS rn, "
    "RANK() OVER (PARTITION BY p ORDER BY x) AS r FROM t) q WHERE rn <= 2",
    "SELECT * FROM (SELECT id, p, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS rn FROM t "
    "WHERE s LIKE 'r1%') q WHERE rn <= 2",
    "SELECT * FROM (SELECT id, p, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS a, "
    "ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS b FROM t) q WHERE b <= 2",
])
def test_other_shapes_keep_the_general_answer(tmp_path, sql):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, make_rows(), "file")
    assert "top_rows_per_partition" not in route_of(db, sql)
    assert answer(db, sql) == with_switch(db, "window", "off", lambda: answer(db, sql))
    db.close()


def test_empty_table_and_rows_stored_after(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    sql = QUERIES[0]
    assert answer(db, sql)["id"] == []
    db.store({"id": 1, "p": 1, "x": 1.0, "v": 1, "s": "a"})
    db.flush()
    db.store({"id": 2, "p": 1, "x": 9.0, "v": 1, "s": "b"})
    # The row stored last outranks the flushed one.
    assert answer(db, sql)["id"] == [1, 2]
    assert answer(db, sql)["rn"] == [2, 1]
    assert answer(db, numbered("id, p, x", "PARTITION BY p ORDER BY x DESC", "rn = 1"))["id"] == [2]
    db.close()
