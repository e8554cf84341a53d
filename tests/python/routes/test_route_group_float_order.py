"""Float sums of the grouping routes over few groups and more row groups than
the kernels fold at once: each group's SUM and AVG must be the general road's
bit for bit, which adds a group's values in row order. The values are chosen
so that any other order (row group partials added together, a group's rows
split between workers) gives another answer."""
import math
import random

import pytest

from route_checks import assert_same_as_general, open_db

ROW_GROUPS = 40
ROWS = 400
TEXTS = ["a", "b", "c", "d", "e", "f", "g"]


def rows(part):
    rnd = random.Random(part)
    g = [None if rnd.random() < 0.03 else rnd.randrange(-9, 12) for _ in range(ROWS)]
    s = [None if rnd.random() < 0.03 else rnd.choice(TEXTS) for _ in range(ROWS)]
    w = [rnd.randrange(-5, 6) for _ in range(ROWS)]

    def x(i):
        if rnd.random() < 0.05:
            return None
        # NaN only in rows of key -9 and text "a": the groups and buckets
        # without them keep sums that tell one order of adding from another.
        if g[i] == -9 and s[i] == "a" and rnd.random() < 0.05:
            return float("nan")
        return rnd.choice([1e16, -1e16, 1.0, 0.25, -3.5, 1e-3, 7.0])
    # y: as x, never NULL, so that rows of two such columns are added in
    # one walk.
    y = [rnd.choice([1e16, -1e16, 1.0, 0.25, -3.5, 1e-3, 7.0]) for _ in range(ROWS)]
    return {"g": g, "s": s, "w": w, "x": [x(i) for i in range(ROWS)], "y": y}


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")][0]


@pytest.fixture(scope="module", params=["none", "zstd"])
def few_groups(request, tmp_path_factory):
    db = open_db(tmp_path_factory.mktemp("order"), "file")
    db.execute("SET VARIABLE zarn_fused_routes = 'off'")
    # The key-ordered route goes ahead of the numeric one on ORDER BY g LIMIT;
    # test_first_keys_sums_are_the_general_roads turns it on.
    db.execute("SET VARIABLE zarn_keylimit_routes = 'off'")
    db.create_table("m", {"g": "int64", "s": "string", "w": "int64", "x": "float64", "y": "float64"})
    db.use_table("m")
    db.set_compression(request.param)
    stored = {"g": [], "x": []}
    for part in range(ROW_GROUPS):
        batch = rows(part)
        db.store_columnar(batch)
        db.flush()
        stored["g"] += batch["g"]
        stored["x"] += batch["x"]
    yield db, stored
    db.close()


def test_the_data_tells_row_order_from_row_group_order(few_groups):
    """The premise: per key, adding the row groups' own sums together gives
    another total than adding the rows in order."""
    _, stored = few_groups
    serial, partial = {}, {}
    for start in range(0, len(stored["g"]), ROWS):
        local = {}
        for g, x in zip(stored["g"][start:start + ROWS], stored["x"][start:start + ROWS]):
            if x is None or math.isnan(x):
                continue
            serial[g] = serial.get(g, 0.0) + x
            local[g] = local.get(g, 0.0) + x
        for g, s in local.items():
            partial[g] = partial.get(g, 0.0) + s
    assert sum(serial[g] != partial[g] for g in serial) >= 5


# (route, statement)
CASES = [
    ("fast_numeric_group_by", "SELECT g, COUNT(*), COUNT(x), SUM(x), AVG(x), MIN(x), MAX(x) FROM m GROUP BY g"),
    ("fast_numeric_group_by", "SELECT g, SUM(x) AS t FROM m GROUP BY g ORDER BY g NULLS FIRST LIMIT 5"),
    ("fast_numeric_group_by", "SELECT g % 4, SUM(x), AVG(x) FROM m GROUP BY g % 4"),
    ("fast_numeric_group_by", "SELECT CASE WHEN g < 0 THEN 'neg' WHEN g < 5 THEN 'low' ELSE 'high' END AS b, "
                              "SUM(x), AVG(x) FROM m GROUP BY b ORDER BY b"),
    # A bucket no row falls in, NULL keys in the last one, extremes and
    # integer totals beside the sums.
    ("fast_numeric_group_by", "SELECT CASE WHEN g < -50 THEN 'none' WHEN g <= 0 THEN 'low' WHEN g < 8 THEN 'mid' "
                              "ELSE 'top' END AS b, COUNT(*), COUNT(x), SUM(x), MIN(x), MAX(x), SUM(w), MAX(w) "
                              "FROM m GROUP BY b"),
    # More buckets than the registers hold, and more than the kernel takes.
    ("fast_numeric_group_by", "SELECT CASE WHEN g < -6 THEN 'a' WHEN g < -3 THEN 'b' WHEN g < 0 THEN 'c' "
                              "WHEN g < 2 THEN 'd' WHEN g <= 4 THEN 'e' WHEN g < 9 THEN 'f' ELSE 'z' END AS b, "
                              "COUNT(*), SUM(x), AVG(x), MIN(w) FROM m GROUP BY b"),
    ("fast_numeric_group_by", "SELECT CASE " + " ".join(f"WHEN g < {k} THEN 'b{k}'" for k in range(-10, 30))
                              + " END AS b, COUNT(*), SUM(x) FROM m GROUP BY b"),
    ("fast_numeric_group_by", "SELECT b, COUNT(*), AVG(y) FROM (SELECT CASE WHEN g < 3 THEN 'low' ELSE 'high' END "
                              "AS b, x AS y FROM m) AS d GROUP BY b ORDER BY b"),
    ("filtered_numeric_group_by", "SELECT g, SUM(x), AVG(x) FROM m WHERE w > 0 GROUP BY g"),
    ("filtered_numeric_group_by", "SELECT g, SUM(x) FROM m WHERE w <> 2 GROUP BY g"),
    ("cached_group_by", "SELECT s, COUNT(*), SUM(x), AVG(x), MAX(x) FROM m GROUP BY s"),
    ("two_key_group_by", "SELECT s, g, SUM(x), AVG(x) FROM m GROUP BY s, g"),
    ("range_filtered_group_by", "SELECT s, SUM(x) FROM m WHERE w BETWEEN -2 AND 4 GROUP BY s"),
    ("range_filtered_group_by", "SELECT s, SUM(x) FROM m WHERE w = 3 GROUP BY s"),
    # Quotients added in row order, NULLs and NaN among them.
    ("fast_ratio_group_by", "SELECT g, AVG(x / 3), COUNT(*) FROM m GROUP BY g"),
    ("fast_ratio_group_by", "SELECT s, AVG(x / 0.1), AVG(w / 2.5) FROM m GROUP BY s"),
    ("fast_ratio_group_by", "SELECT w, AVG(x / 7), AVG(g / 0.3) FROM m GROUP BY w"),
    # Two columns without NULLs, in one walk; three, one with NULLs.
    ("fast_ratio_group_by", "SELECT g, AVG(y / 3), AVG(w / 0.5) FROM m GROUP BY g"),
    ("fast_ratio_group_by", "SELECT s, AVG(y / 7), AVG(x / 3), AVG(y / 0.1), COUNT(*) FROM m GROUP BY s"),
]


@pytest.mark.parametrize("route,sql", CASES)
def test_float_sums_of_few_groups_are_the_general_roads(few_groups, route, sql):
    db, _ = few_groups
    assert route_taken(db, sql) == route
    assert_same_as_general(db, sql, "group")


# Only the first keys' rows are read, in row order.
FIRST_KEYS = [
    "SELECT g, COUNT(*), SUM(x), AVG(x), MIN(x), MAX(x) FROM m GROUP BY g ORDER BY g NULLS FIRST LIMIT 4",
    "SELECT s, SUM(x) AS t FROM m GROUP BY s ORDER BY s DESC LIMIT 2 OFFSET 1",
]


@pytest.mark.parametrize("sql", FIRST_KEYS)
def test_first_keys_sums_are_the_general_roads(few_groups, sql):
    db, _ = few_groups
    db.execute("SET VARIABLE zarn_keylimit_routes = 'on'")
    try:
        assert route_taken(db, sql) == "key_limited_group_by"
        assert_same_as_general(db, sql, "group")
    finally:
        db.execute("SET VARIABLE zarn_keylimit_routes = 'off'")


# The file's first row group adds its float sums itself, with no lists: a
# table of one row group takes that road alone, one of two takes both.
SMALL_CASES = [
    ("fast_numeric_group_by", "SELECT g, COUNT(*), COUNT(x), SUM(x), AVG(x), MIN(x), MAX(x) FROM t GROUP BY g"),
    ("fast_numeric_group_by", "SELECT g % 3, SUM(x), AVG(x) FROM t GROUP BY g % 3"),
    ("fast_numeric_group_by", "SELECT CASE WHEN w < 0 THEN 'neg' ELSE 'pos' END AS b, SUM(x), AVG(x) FROM t "
                              "GROUP BY b ORDER BY b"),
    # -0.0 beside 0.0 and NaN: the earlier row's extreme wins a tie.
    ("fast_numeric_group_by", "SELECT CASE WHEN g < -9 THEN 'none' WHEN g < 0 THEN 'neg' ELSE 'rest' END AS b, "
                              "MIN(x), MAX(x), COUNT(x), MIN(e), MAX(e) FROM t GROUP BY b"),
    ("fast_numeric_group_by", "SELECT e, SUM(x), COUNT(*) FROM t GROUP BY e"),
    ("fast_numeric_group_by", "SELECT e % 7, SUM(x), COUNT(*) FROM t GROUP BY e % 7"),
    ("fast_numeric_group_by", "SELECT MOD(e, 40000), COUNT(x) FROM t GROUP BY MOD(e, 40000)"),
    ("filtered_numeric_group_by", "SELECT g, SUM(x), AVG(x) FROM t WHERE w > -2 GROUP BY g"),
    # Fewer groups than a fold's lanes, and a key of many.
    ("fast_ratio_group_by", "SELECT e, AVG(x / 3), AVG(w / 0.5) FROM t GROUP BY e"),
    ("fast_ratio_group_by", "SELECT g, AVG(x / 1.5) FROM t GROUP BY g"),
]


def small_rows(part, n):
    rnd = random.Random(100 + part)
    extremes = [-2**63, 2**63 - 1, 0, None]
    return {
        "g": [None if rnd.random() < 0.05 else rnd.randrange(-3, 4) for _ in range(n)],
        "e": [rnd.choice(extremes) for _ in range(n)],
        "w": [rnd.randrange(-5, 6) for _ in range(n)],
        "x": [None if rnd.random() < 0.05 else float("nan") if rnd.random() < 0.002
              else rnd.choice([1e16, -1e16, 1.0, 0.25, -3.5, 1e-3, -0.0]) for _ in range(n)],
    }


@pytest.fixture(scope="module", params=[1, 2])
def small_table(request, tmp_path_factory):
    db = open_db(tmp_path_factory.mktemp("small"), "file")
    db.execute("SET VARIABLE zarn_fused_routes = 'off'")
    db.create_table("t", {"g": "int64", "e": "int64", "w": "int64", "x": "float64"})
    db.use_table("t")
    for part in range(request.param):
        db.store_columnar(small_rows(part, 3000))
        db.flush()
    yield db
    db.close()


@pytest.mark.parametrize("route,sql", SMALL_CASES)
def test_float_sums_of_one_or_two_row_groups_are_the_general_roads(small_table, route, sql):
    assert route_taken(small_table, sql) == route
    assert_same_as_general(small_table, sql, "group")
