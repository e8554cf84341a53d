"""Aggregates without GROUP BY answered from the mapped table file: counts,
sums, averages and extremes under a WHERE, CASE counts and COUNT(DISTINCT).
Each answers exactly as the general road (the "aggregate" family off), over
every place the rows can be in, and the route is seen to answer while every
row lies in the file."""
import math
import random
import time

import pytest
from zarndb._core import ZarnStorage

from route_checks import answer, assert_same_as_general, damaged_and_reopened, fill, open_db, routed_and_general, with_switch

SCHEMA = {"g": "int64", "v": "int64", "f": "float64", "s": "string", "n": "int64"}


def row(k):
    return {
        "g": k % 37,
        "v": None if k % 11 == 5 else (k * 7919) % 1000 - 300,
        "f": None if k % 13 == 4 else (k % 50) / 4 - 3.0,
        "s": None if k % 17 == 3 else f"v{k % 23}",
        "n": None if k % 3 == 0 else k,
    }


def replacement(n):
    return {"g": 3, "v": 5000 + n, "f": -0.5 * n, "s": "v17", "n": None}


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]


STATES = ["file", "compressed", "log_rows", "pending_rows", "deletes", "updates", "memory_db"]
CLEAN = ("file", "compressed")


def make_table(tmp_path, state, rows, schema=SCHEMA, repl=replacement):
    db = open_db(tmp_path, "file" if state == "compressed" else state)
    if state == "compressed":
        db.create_table("t", schema)
        db.use_table("t")
        db.set_compression("zstd")
        db.store_batch(rows)
        db.flush()
        return db
    fill(db, "t", schema, rows, state, repl)
    return db


@pytest.fixture(params=STATES)
def table(request, tmp_path):
    db = make_table(tmp_path, request.param, [row(k) for k in range(400)])
    yield db, request.param
    db.close()


# (route that answers in a clean table, statement)
CASES = [
    ("filtered_aggregate_scan", "SELECT COUNT(*), SUM(v), AVG(f) FROM t WHERE g < 20"),
    ("filtered_aggregate_scan", "SELECT COUNT(*) FROM t WHERE s = 'v17'"),
    ("filtered_aggregate_scan", "SELECT COUNT(*), SUM(f) FROM t WHERE v BETWEEN -100 AND 250"),
    ("filtered_aggregate_scan", "SELECT COUNT(*) FROM t WHERE g >= 3 AND g < 30 AND s = 'v4'"),
    ("filtered_aggregate_scan", "SELECT COUNT(*) FROM t WHERE s IN ('v1', 'v2', 'nope')"),
    ("filtered_aggregate_scan", "SELECT COUNT(*) FROM t WHERE g IN (1, 5, 36, 99)"),
    ("filtered_aggregate_scan", "SELECT COUNT(*) FROM t WHERE n IS NULL"),
    ("filtered_aggregate_scan", "SELECT COUNT(n), COUNT(s), COUNT(*) FROM t WHERE n IS NOT NULL OR s = 'v3'"),
    ("filtered_aggregate_scan", "SELECT MIN(v), MAX(v), MIN(f), MAX(f) FROM t WHERE s <> 'v5'"),
    ("filtered_aggregate_scan", "SELECT SUM(v) AS total, AVG(v) FROM t WHERE f > 1.5 OR g = 0"),
    ("filtered_aggregate_scan", "SELECT SUM(v) + 1 AS x, COUNT(*) * 2 FROM t WHERE g <= 10"),
    ("filtered_aggregate_scan", "SELECT COUNT(*), SUM(v), MIN(f), AVG(f) FROM t WHERE g > 1000"),
    ("filtered_aggregate_scan", "SELECT AVG(f), MAX(f), SUM(v), MIN(v) FROM t WHERE g < 20"),
    ("filtered_aggregate_scan", "SELECT SUM(v) FROM t WHERE g < 5 LIMIT 0"),
    ("filtered_aggregate_scan", "SELECT SUM(v) FROM t WHERE g < 5 OFFSET 1"),
    ("filtered_aggregate_scan", "SELECT COUNT(*) AS c FROM t WHERE g < 5 HAVING COUNT(*) > 1000"),
    ("filtered_aggregate_scan",
     "SELECT SUM(CASE WHEN v < 10 THEN 1 ELSE 0 END) AS lo, SUM(CASE WHEN v >= 10 AND v < 200 THEN 1 ELSE 0 END),"
     " COUNT(CASE WHEN f <= 2 THEN 1 END), SUM(CASE WHEN s = 'v1' THEN 5 END) FROM t"),
    ("filtered_aggregate_scan", "SELECT SUM(CASE WHEN g < 3 THEN 1 ELSE 0 END) FROM t WHERE g > 1000"),
    ("filtered_aggregate_scan", "SELECT SUM(CASE WHEN n IS NULL THEN 2 ELSE -1 END) FROM t WHERE g < 9"),
    ("count_distinct_scan", "SELECT COUNT(DISTINCT v) FROM t"),
    ("count_distinct_scan", "SELECT COUNT(DISTINCT s), COUNT(*) FROM t WHERE g < 12"),
    ("count_distinct_scan", "SELECT COUNT(DISTINCT n), SUM(v) FROM t WHERE s <> 'v2'"),
    ("count_distinct_scan", "SELECT COUNT(DISTINCT s) FROM t WHERE g > 1000"),
]


@pytest.mark.parametrize("route,sql", CASES)
def test_aggregates_answer_as_the_general_road(table, route, sql):
    db, state = table
    got = assert_same_as_general(db, sql, "aggregate")
    assert not (isinstance(got, tuple) and got[0] == "error"), got
    if state in CLEAN:
        assert route_taken(db, sql) == [route], sql


# Shapes the routes leave to the others: they still answer alike.
@pytest.mark.parametrize("sql", [
    "SELECT g, COUNT(*) FROM t WHERE v < 0 GROUP BY g ORDER BY g",
    "SELECT SUM(DISTINCT v) FROM t WHERE g < 4",
    "SELECT COUNT(DISTINCT f) FROM t",
    "SELECT MIN(s), MAX(s) FROM t WHERE g < 4",
    "SELECT AVG(v) FROM t WHERE v + 1 > 3",
    "SELECT COUNT(*) FROM t WHERE _id < 40",
    "SELECT SUM(CASE WHEN v < 10 THEN 1.5 ELSE 0 END) FROM t",
])
def test_shapes_left_to_other_roads(table, sql):
    db, state = table
    assert_same_as_general(db, sql, "aggregate")
    if state in CLEAN:
        assert not {"filtered_aggregate_scan", "count_distinct_scan"} & set(route_taken(db, sql))


def single_column_table(tmp_path, kind, values, compressed=False):
    db = open_db(tmp_path, "file")
    db.create_table("t", {"x": kind, "k": "int64"})
    db.use_table("t")
    if compressed:
        db.set_compression("zstd")
    db.store_batch([{"x": x, "k": i} for i, x in enumerate(values)])
    db.flush()
    return db


BIG = 2**62
# (column kind, values, statement, expected answer)
EDGES = [
    # Integers above 2^53 stay exact in sums, extremes and tests.
    ("int64", [2**53 + 1, 2**53 + 3, -(2**53) - 7], "SELECT SUM(x), MIN(x), MAX(x) FROM t WHERE x > 9007199254740992",
     {"SUM(x)": [2**54 + 4], "MIN(x)": [2**53 + 1], "MAX(x)": [2**53 + 3]}),
    ("int64", [BIG, BIG - 1, -BIG], "SELECT SUM(x) FROM t WHERE k >= 0", {"SUM(x)": [BIG - 1]}),
    ("int64", [2**53 + 1, 2**53 + 2], "SELECT COUNT(*) FROM t WHERE x = 9007199254740993", {"COUNT(*)": [1]}),
    # No value: NULL, never 0; AVG divides by the non-NULL count.
    ("int64", [None, None], "SELECT SUM(x), MIN(x), AVG(x), COUNT(x) FROM t WHERE k >= 0",
     {"SUM(x)": [None], "MIN(x)": [None], "AVG(x)": [None], "COUNT(x)": [0]}),
    ("float64", [None, 1.0, None, 3.0], "SELECT AVG(x), SUM(x) FROM t WHERE k >= 0", {"AVG(x)": [2.0], "SUM(x)": [4.0]}),
    # NaN lies above every number; all NaN gives NaN; infinities are values.
    ("float64", [math.nan, math.nan], "SELECT MIN(x), MAX(x) FROM t WHERE k >= 0", {"MIN(x)": ["NaN"], "MAX(x)": ["NaN"]}),
    ("float64", [1.0, math.nan, -2.0], "SELECT MIN(x), MAX(x) FROM t WHERE k >= 0", {"MIN(x)": [-2.0], "MAX(x)": ["NaN"]}),
    ("float64", [-math.inf, -math.inf], "SELECT MIN(x), MAX(x) FROM t WHERE k >= 0",
     {"MIN(x)": [-math.inf], "MAX(x)": [-math.inf]}),
    ("float64", [math.inf], "SELECT MIN(x), MAX(x), SUM(x) FROM t WHERE k >= 0",
     {"MIN(x)": [math.inf], "MAX(x)": [math.inf], "SUM(x)": [math.inf]}),
    # -0.0 equals 0.0.
    ("float64", [-0.0, 0.0, 1.0], "SELECT COUNT(*) FROM t WHERE x = 0", {"COUNT(*)": [2]}),
    # A float bucket boundary: 100.5 is above 100.
    ("float64", [100.0, 100.5, 99.5], "SELECT SUM(CASE WHEN x <= 100 THEN 1 ELSE 0 END) AS b FROM t", {"b": [2]}),
    ("float64", [100.0, 100.5, 99.5], "SELECT COUNT(*) FROM t WHERE x > 100", {"COUNT(*)": [1]}),
    # Texts are values: different spellings of one number are different.
    ("string", ["item7", "item007", "item7", "customer_a1", "customer_b1"], "SELECT COUNT(DISTINCT x) FROM t",
     {"COUNT(DISTINCT x)": [4]}),
    ("string", ["", "", None, "a"], "SELECT COUNT(DISTINCT x) FROM t", {"COUNT(DISTINCT x)": [2]}),
    ("int64", [-(2**63), 2**63 - 1, 0, 0, None], "SELECT COUNT(DISTINCT x) FROM t", {"COUNT(DISTINCT x)": [3]}),
]


@pytest.mark.parametrize("compressed", [False, True])
@pytest.mark.parametrize("kind,values,sql,expected", EDGES)
def test_edge_values(tmp_path, kind, values, sql, expected, compressed):
    db = single_column_table(tmp_path, kind, values, compressed)
    got = assert_same_as_general(db, sql, "aggregate")
    assert got == expected
    # A WHERE the file shows every row to meet is dropped first ("scan"
    # family); the aggregate routes answer either way, and the filtered
    # kernels are run with the WHERE kept too.
    # On a slow machine the file may already have settled, and the whole
    # columns' statistics an earlier fold left answer instead (see below).
    answering = {"filtered_aggregate_scan", "count_distinct_scan", "statistics_true_where then mmap_aggregation"}

    def answered_by_a_route():
        taken = route_taken(db, sql)
        return answering & ({t.split(" then ")[-1] for t in taken} | set(taken))

    assert answered_by_a_route()
    kept = with_switch(db, "scan", "off", lambda: (assert_same_as_general(db, sql, "aggregate"), route_taken(db, sql)))
    assert kept[0] == expected
    assert {"filtered_aggregate_scan", "count_distinct_scan"} & set(kept[1]), kept[1]
    # Once the file has settled, a fold over whole columns leaves their
    # statistics behind, and the dropped WHERE is then answered from them:
    # the same answer, edge values included.
    time.sleep(0.06)
    for _ in range(2):  # the first folds and records, the second may answer from the record
        assert assert_same_as_general(db, sql, "aggregate") == expected
    assert answered_by_a_route()
    db.close()


def test_a_sum_beyond_int64_fails_as_on_the_general_road(tmp_path):
    db = single_column_table(tmp_path, "int64", [BIG, BIG, BIG])
    routed, general = routed_and_general(db, "SELECT SUM(x) FROM t WHERE k >= 0", "aggregate")
    assert routed == general and routed[0] == "error" and "overflow" in routed[1]


def test_empty_and_all_null_tables(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    for sql in ["SELECT COUNT(*), SUM(v), AVG(f), MIN(f) FROM t WHERE g < 3", "SELECT COUNT(DISTINCT s) FROM t"]:
        assert_same_as_general(db, sql, "aggregate")
    db.store_batch([{"g": None, "v": None, "f": None, "s": None, "n": None}] * 50)
    db.flush()
    for sql in ["SELECT COUNT(*), SUM(v), AVG(f), MIN(f), MAX(v) FROM t WHERE g IS NULL",
                "SELECT COUNT(DISTINCT s), COUNT(DISTINCT v) FROM t", "SELECT COUNT(*) FROM t WHERE s = 'x'"]:
        got = assert_same_as_general(db, sql, "aggregate")
        assert route_taken(db, sql)[0] in ("filtered_aggregate_scan", "count_distinct_scan"), sql
        assert got and all(len(c) == 1 for c in got.values())
    db.close()


def test_a_damaged_block_is_an_error_never_fewer_rows(tmp_path):
    db = make_table(tmp_path, "compressed", [row(k) for k in range(3000)])
    # The first row group's compressed body starts right after the header.
    db = damaged_and_reopened(db, tmp_path, "t", range(200, 600))
    for sql in ["SELECT COUNT(*), SUM(v) FROM t WHERE g < 20", "SELECT COUNT(DISTINCT s) FROM t WHERE g < 20"]:
        routed, general = routed_and_general(db, sql, "aggregate")
        assert isinstance(routed, tuple) and routed[0] == "error", routed
        assert isinstance(general, tuple) and general[0] == "error", general
    db.close()


def test_whole_column_statistics_follow_later_writes(tmp_path):
    db = single_column_table(tmp_path, "int64", list(range(100)))
    sql = "SELECT MIN(x), MAX(x), SUM(x), COUNT(x) FROM t"
    assert answer(db, sql) == {"MIN(x)": [0], "MAX(x)": [99], "SUM(x)": [4950], "COUNT(x)": [100]}
    assert answer(db, sql) == {"MIN(x)": [0], "MAX(x)": [99], "SUM(x)": [4950], "COUNT(x)": [100]}
    db.store({"x": -5, "k": 100})
    db.flush()
    assert assert_same_as_general(db, sql, "aggregate") == {"MIN(x)": [-5], "MAX(x)": [99], "SUM(x)": [4945],
                                                            "COUNT(x)": [101]}
    db.close()


def test_random_filtered_aggregates_match_duckdb(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    rnd = random.Random(36)
    rows = []
    for k in range(700):
        rows.append({
            "g": rnd.choice([None] + list(range(-5, 40))),
            "v": rnd.choice([None, rnd.randint(-10**6, 10**6), rnd.randint(-50, 50)]),
            "f": rnd.choice([None, round(rnd.uniform(-100, 100), 2), float(rnd.randint(-3, 3))]),
            "s": rnd.choice([None, "", "a", "b", "v17", "v017", f"t{rnd.randint(0, 30)}"]),
            "n": None if rnd.random() < 0.3 else k,
        })
    db = make_table(tmp_path, "file", rows)
    duck = duckdb.connect()
    duck.execute("CREATE TABLE t (g BIGINT, v BIGINT, f DOUBLE, s VARCHAR, n BIGINT)")
    duck.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", [tuple(r[c] for c in SCHEMA) for r in rows])

    def test_text():
        kind = rnd.randrange(6)
        if kind == 0:
            return f"{rnd.choice('gvn')} {rnd.choice(['<', '<=', '>', '>=', '=', '<>'])} {rnd.randint(-60, 60)}"
        if kind == 1:
            lo = rnd.randint(-40, 30)
            return f"{rnd.choice('gv')} BETWEEN {lo} AND {lo + rnd.randint(0, 30)}"
        if kind == 2:
            return f"s {rnd.choice(['=', '<>'])} '{rnd.choice(['a', 'b', 'v17', 'v017', '', 't3'])}'"
        if kind == 3:
            return f"{rnd.choice('gsfn')} IS {rnd.choice(['', 'NOT '])}NULL"
        if kind == 4:
            return f"f {rnd.choice(['<', '>=', '='])} {rnd.choice(['0', '1.5', '-2', '99.99'])}"
        return f"g IN ({', '.join(str(rnd.randint(0, 40)) for _ in range(rnd.randint(1, 4)))})"

    items = ["COUNT(*)", "SUM(v)", "AVG(v)", "MIN(v)", "MAX(v)", "SUM(f)", "AVG(f)", "MIN(f)", "MAX(f)",
             "COUNT(s)", "COUNT(n)", "COUNT(DISTINCT s)", "COUNT(DISTINCT v)",
             "SUM(CASE WHEN g < 10 THEN 1 ELSE 0 END)", "SUM(CASE WHEN s = 'a' THEN 1 END)"]
    checked = 0
    for _ in range(300):
        chosen = rnd.sample(items, rnd.randint(1, 4))
        where = " AND ".join(test_text() for _ in range(rnd.randint(1, 3)))
        if rnd.random() < 0.3:
            where = f"({where}) OR {test_text()}"
        sql = f"SELECT {', '.join(chosen)} FROM t WHERE {where}"
        ours = db.execute(sql)["columns_dict"]
        theirs = duck.execute(sql).fetchall()[0]
        for i, value in enumerate(ours.values()):
            want = theirs[i]
            got = value[0]
            if isinstance(want, float) or isinstance(got, float):
                assert (got is None and want is None) or math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-9), sql
            else:
                assert got == want, (sql, chosen[i])
        checked += 1
    assert checked == 300
    assert route_taken(db, "SELECT COUNT(*), SUM(v) FROM t WHERE g < 10") == ["filtered_aggregate_scan"]
    db.close()


@pytest.mark.parametrize("kind,values", [
    ("float64", [-math.inf, -math.inf]),
    ("float64", [math.inf, 1.0]),
    ("float64", [math.nan, math.nan]),
    ("float64", [None, None]),
    ("float64", [-0.0, 0.0]),
    ("int64", [2**53 + 1, 2**53 + 2, None]),
])
def test_whole_column_extremes_from_statistics(tmp_path, kind, values):
    # The first statement folds the columns and records their statistics;
    # the second may answer from them: both as the general road.
    db = single_column_table(tmp_path, kind, values)
    sql = "SELECT MIN(x), MAX(x), COUNT(x), SUM(x), AVG(x) FROM t"
    first = assert_same_as_general(db, sql, "aggregate")
    assert assert_same_as_general(db, sql, "aggregate") == first
    if values[0] is None:
        assert first["MIN(x)"] == [None] and first["SUM(x)"] == [None]
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT g, COUNT(*) FROM t WHERE s = 'v1'",
    "SELECT COUNT(*) + g FROM t WHERE v > 0",
    "SELECT COUNT(*) AS c FROM t WHERE v > 0 ORDER BY g",
])
def test_bare_columns_beside_aggregates_are_left_to_the_general_road(table, sql):
    db, state = table
    assert_same_as_general(db, sql, "aggregate")
    if state in CLEAN:
        assert "filtered_aggregate_scan" not in route_taken(db, sql)


@pytest.mark.parametrize("column", ["k", "x"])
def test_distinct_counts_keep_the_memory_budget(tmp_path, monkeypatch, column):
    db = single_column_table(tmp_path, "string", [f"s{i}" for i in range(20000)])
    sql = f"SELECT COUNT(DISTINCT {column}) FROM t"
    assert route_taken(db, sql) == ["count_distinct_scan"]
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "1")  # MiB: 20000 values need more
    for routes in ("on", "off"):
        with pytest.raises(MemoryError, match=r"query memory budget exceeded"):
            with_switch(db, "aggregate", routes, lambda: db.execute(sql))
    db.close()


def test_float_sums_of_many_row_groups_add_in_row_order(tmp_path):
    """Groups are folded in parallel while each float sum adds its groups'
    values one after the other: with magnitudes that cancel, any other
    order (or a group added twice or left out) changes the bits."""
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"g": "int64", "f": "float64", "h": "float64"})
    db.use_table("t")
    rnd = random.Random(7)
    for part in range(12):  # one row group per store
        big = 1e16 if part % 2 else -1e16
        db.store_columnar({"g": [rnd.randrange(10) for _ in range(6000)],
                           "f": [big if k % 1000 == 0 else rnd.uniform(-3, 3) for k in range(6000)],
                           "h": [None if k % 7 == 0 else rnd.uniform(0, 1) * 10.0 ** rnd.randint(-8, 12)
                                 for k in range(6000)]})
    db.flush()
    for sql in ["SELECT SUM(f), AVG(h), COUNT(*) FROM t WHERE g < 6",
                "SELECT SUM(h), MIN(f), SUM(f) FROM t",
                "SELECT AVG(f) FROM t WHERE g = 3"]:
        got = assert_same_as_general(db, sql, "aggregate")
        # Without a WHERE, the whole columns' statistics that the first run
        # records answer later runs once the file is 50 ms old (a file's time
        # ticks coarsely), so which of the two roads the check sees depends
        # on how fast the runs went; both were compared with the general road.
        allowed = [["filtered_aggregate_scan"]] + ([["mmap_aggregation"]] if "WHERE" not in sql else [])
        assert route_taken(db, sql) in allowed, sql
        assert all(not (isinstance(v[0], float) and math.isnan(v[0])) for v in got.values())
    db.close()
