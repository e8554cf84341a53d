"""The mapped aggregate and group routes over every integer width, unsigned
kinds, Booleans, dates and timestamps (and float indicators per group): each statement
answers exactly as the general road (every route family off), values and
Arrow types alike (a date's extreme a date, an unsigned sum a UInt64),
over every place the rows can be in, with NULLs, negatives and the edge
values of each width; in a clean file the named route answers."""
import math
import random

import pyarrow as pa
import pytest

from route_checks import STORAGE_STATES, assert_same_as_general, fill, open_db, routed_and_general, with_switch

# column -> (kind, edge values stored in a few rows)
KINDS = {
    "i8": ("int8", [-128, 127]),
    "i16": ("int16", [-32768, 32767]),
    "i32": ("int32", [-(2**31), 2**31 - 1]),
    "u8": ("uint8", [0, 255]),
    "u16": ("uint16", [0, 65535]),
    "u32": ("uint32", [0, 2**32 - 1]),
    "u64": ("uint64", [2**63 + 5, 2**64 - 1]),
    "d": ("date", [-719162, 2932896]),
    "ts": ("timestamp", [-(2**62), 2**62]),
    "b": ("bool", [True, False]),
}
SCHEMA = {c: kind for c, (kind, _) in KINDS.items()} | {"g": "int64", "s": "string", "f": "float64"}
SIGNED = ["i8", "i16", "i32"]
UNSIGNED = ["u8", "u16", "u32"]
FLOATS = [1.5, -0.0, 0.0, math.nan, math.inf, -math.inf, 2.25, -1.0]


def value(column, k):
    kind, edges = KINDS[column]
    if k % 7 == 3:
        return None
    if k % 41 == 5:
        return edges[(k // 41) % 2]
    if column in SIGNED or column == "d":
        return (k * 37) % 201 - 100
    if column == "ts":
        return (k * 7919) % 10**6 - 5 * 10**5
    if column == "b":
        return k % 3 == 1
    if column == "u64":
        return (k * 37) % 500
    return (k * 37) % 201


def row(k):
    r = {c: value(c, k) for c in KINDS}
    r.update({"g": k, "s": f"s{k % 5}", "f": None if k % 9 == 2 else FLOATS[k % len(FLOATS)]})
    return r


ROWS = [row(k) for k in range(300)]


@pytest.fixture(params=STORAGE_STATES)
def table(request, tmp_path):
    db = open_db(tmp_path, request.param)
    fill(db, "t", SCHEMA, ROWS, request.param)
    yield db, request.param
    db.close()


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]


def arrow_types(db, sql):
    return [(f.name, f.type) for f in pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all().schema]


# (shape, statement over column {c}, the kinds it runs on, route in a clean file)
SHAPES = [
    ("sums", "SELECT COUNT(*), COUNT({c}), SUM({c}), AVG({c}), MIN({c}), MAX({c}) FROM t WHERE g < 200",
     SIGNED + UNSIGNED + ["b"], "filtered_aggregate_scan"),
    ("extremes", "SELECT MIN({c}), MAX({c}), COUNT({c}) FROM t WHERE s <> 's2'", ["d", "ts", "u64"],
     "filtered_aggregate_scan"),
    ("range", "SELECT COUNT(*), SUM(f), MAX({c}) FROM t WHERE {c} BETWEEN -50 AND 120", SIGNED + UNSIGNED,
     "filtered_aggregate_scan"),
    ("open range", "SELECT COUNT(*) FROM t WHERE {c} > -1 AND {c} <= 100 AND g >= 10", SIGNED + UNSIGNED,
     "filtered_aggregate_scan"),
    # Texts compared with dates and timestamps read as their days and
    # microseconds; the values lie about the epoch.
    ("date range", "SELECT COUNT(*), MIN({c}), SUM(CASE WHEN {c} > '1970-01-01' THEN 1 ELSE 0 END) FROM t "
                   "WHERE {c} BETWEEN '1969-10-01' AND '1970-02-15 10:00'", ["d"], "filtered_aggregate_scan"),
    ("time range", "SELECT COUNT(*), MAX({c}), SUM(CASE WHEN {c} <> '1970-01-01' THEN 1 ELSE 0 END) FROM t "
                   "WHERE {c} >= '1969-12-31 23:59:59.9' AND {c} < '1970-01-01T00:00:00.25'", ["ts"],
     "filtered_aggregate_scan"),
    ("date groups", "SELECT s, COUNT(*), SUM(f), SUM(CASE WHEN {c} > '1970-01-02' THEN 1 ELSE 0 END) AS late FROM t "
                    "WHERE {c} BETWEEN '1969-10-01' AND '1970-02-15' GROUP BY s ORDER BY s", ["d"],
     "range_filtered_group_by"),
    ("time indicator groups", "SELECT s, SUM(CASE WHEN {c} >= '1970-01-01 00:00:00.1' THEN 1 ELSE 0 END) AS late, "
                              "COUNT(*) FROM t GROUP BY s ORDER BY s", ["ts"], "cached_group_by"),
    ("bool groups", "SELECT s, COUNT(*), MAX(g) FROM t WHERE {c} = true GROUP BY s ORDER BY s", ["b"],
     "range_filtered_group_by"),
    ("bool tests", "SELECT COUNT(*), SUM(CASE WHEN {c} = false THEN 1 ELSE 0 END) AS f FROM t "
                   "WHERE {c} <> true OR g < 10", ["b"], "filtered_aggregate_scan"),
    ("null counts", "SELECT SUM(CASE WHEN {c} IS NULL THEN 1 ELSE 0 END) AS nulls, "
                    "SUM(CASE WHEN {c} IS NOT NULL THEN 1 ELSE 0 END) FROM t",
     list(KINDS), "filtered_aggregate_scan"),
    ("indicators", "SELECT SUM(CASE WHEN {c} > 0 THEN 1 ELSE 0 END) AS pos, "
                   "SUM(CASE WHEN {c} BETWEEN -100 AND 10 THEN 1 ELSE 0 END) FROM t",
     SIGNED + UNSIGNED, "filtered_aggregate_scan"),
    ("distinct", "SELECT COUNT(DISTINCT {c}), COUNT(*) FROM t", list(KINDS), "count_distinct_scan"),
    ("filtered distinct", "SELECT COUNT(DISTINCT {c}) FROM t WHERE g BETWEEN 20 AND 250", list(KINDS),
     "count_distinct_scan"),
    ("range groups", "SELECT s, COUNT(*), SUM(f), MIN(g) FROM t WHERE {c} BETWEEN 0 AND 100 GROUP BY s ORDER BY s",
     SIGNED + UNSIGNED, "range_filtered_group_by"),
    ("indicator groups", "SELECT s, SUM(CASE WHEN {c} >= 0 THEN 1 ELSE 0 END) AS n, COUNT(*), SUM({c}) "
                         "FROM t GROUP BY s ORDER BY s", SIGNED + UNSIGNED, "cached_group_by"),
    # A Boolean column alone is its test against TRUE (NOT b against FALSE),
    # FALSE orders below TRUE, NULL passes no test.
    ("bare bool", "SELECT COUNT(*), SUM(g), MIN(f) FROM t WHERE {c}", ["b"], "filtered_aggregate_scan"),
    ("bare not", "SELECT COUNT(*), MAX(g) FROM t WHERE NOT {c} OR g > 290", ["b"], "filtered_aggregate_scan"),
    ("bool indicators", "SELECT SUM(CASE WHEN {c} THEN 1 ELSE 0 END) AS yes, COUNT(CASE WHEN NOT ({c}) THEN 1 END), "
                        "SUM(CASE WHEN {c} >= false THEN 1 ELSE 0 END) AS known FROM t", ["b"],
     "filtered_aggregate_scan"),
    ("bool ranges", "SELECT COUNT(*), SUM(g) FROM t WHERE {c} > false OR ({c} BETWEEN false AND false AND g < 50)",
     ["b"], "filtered_aggregate_scan"),
    ("bare bool groups", "SELECT s, COUNT(*), SUM(f) FROM t WHERE {c} GROUP BY s ORDER BY s", ["b"],
     "range_filtered_group_by"),
    ("bool indicator groups", "SELECT s, SUM(CASE WHEN {c} THEN 1 ELSE 0 END) AS yes, "
                              "SUM(CASE WHEN {c} <> true THEN 1 ELSE 0 END) AS no, "
                              "SUM(CASE WHEN {c} <= true THEN 1 ELSE 0 END) AS known, COUNT(*) "
                              "FROM t GROUP BY s ORDER BY s", ["b"], "cached_group_by"),
    # UInt64 values from 2^63 on (written as texts past the Int64 literals)
    # order above the others, though their cells read as negative integers.
    ("unsigned range", "SELECT COUNT(*), SUM(g), MIN({c}), MAX({c}) FROM t "
                       "WHERE {c} BETWEEN 100 AND '18446744073709551615'", ["u64"], "filtered_aggregate_scan"),
    ("unsigned high", "SELECT COUNT(*), MAX(g) FROM t "
                      "WHERE {c} > '9223372036854775807' AND {c} <> '18446744073709551615'", ["u64"],
     "filtered_aggregate_scan"),
    ("unsigned low", "SELECT COUNT(*), SUM({c}) FROM t WHERE {c} < 400 AND {c} >= 0", ["u64"],
     "filtered_aggregate_scan"),
    ("unsigned indicators", "SELECT SUM(CASE WHEN {c} > 250 THEN 1 ELSE 0 END) AS mid, "
                            "COUNT(CASE WHEN {c} >= '9223372036854775813' THEN 1 END) FROM t",
     ["u64"], "filtered_aggregate_scan"),
    ("unsigned groups", "SELECT s, COUNT(*), SUM(f) FROM t WHERE {c} BETWEEN 10 AND '18446744073709551615' "
                        "GROUP BY s ORDER BY s", ["u64"], "range_filtered_group_by"),
    ("unsigned indicator groups", "SELECT s, SUM(CASE WHEN {c} >= '9223372036854775808' THEN 1 ELSE 0 END) AS big, "
                                  "SUM(CASE WHEN {c} BETWEEN 5 AND 300 THEN 1 ELSE 0 END) AS mid FROM t "
                                  "GROUP BY s ORDER BY s", ["u64"], "cached_group_by"),
    # Ranges across 2^63: the values below it and those from it on.
    ("unsigned spans per group", "SELECT s, SUM(CASE WHEN {c} BETWEEN 7 AND '18446744073709551614' THEN 1 ELSE 0 END) "
                                 "AS n, COUNT(CASE WHEN {c} > 100 THEN {c} END), COUNT(*) FROM t GROUP BY s ORDER BY s",
     ["u64"], "cached_group_by"),
    # A conditional count per group over the column's own range.
    ("date counts", "SELECT s, COUNT(CASE WHEN {c} >= '1969-12-01' THEN {c} END) AS n FROM t GROUP BY s ORDER BY s",
     ["d"], "fast_cached_case_count"),
    ("time counts", "SELECT s, COUNT(CASE WHEN {c} < '1970-01-01' THEN 1 END) AS n FROM t GROUP BY s ORDER BY s",
     ["ts"], "fast_cached_case_count"),
    ("bool counts", "SELECT s, COUNT(CASE WHEN {c} THEN {c} END) AS n FROM t GROUP BY s ORDER BY s", ["b"],
     "fast_cached_case_count"),
    ("unsigned counts", "SELECT s, COUNT(IF({c} > '9223372036854775808', 1, NULL)) AS n FROM t GROUP BY s ORDER BY s",
     ["u64"], "fast_cached_case_count"),
    # NULL tests per group, read from the validity bits of any kind (a
    # float's NaN is no NULL); c itself is NULL wherever c IS NULL holds.
    ("null count groups", "SELECT s, SUM(CASE WHEN {c} IS NULL THEN 1 ELSE 0 END) AS nulls, "
                          "SUM(CASE WHEN {c} IS NOT NULL THEN 1 ELSE 0 END) AS known, COUNT(*), MAX(g) FROM t "
                          "GROUP BY s ORDER BY s", list(KINDS) + ["f", "s"], "cached_group_by"),
    ("filtered null count groups", "SELECT s, COUNT(CASE WHEN {c} IS NULL THEN 1 END) AS nulls, "
                                   "COUNT(CASE WHEN {c} IS NOT NULL THEN {c} END) AS known FROM t "
                                   "WHERE g BETWEEN 20 AND 250 GROUP BY s ORDER BY s", list(KINDS) + ["f"],
     "fast_fused_group_by"),
    ("null counts per group", "SELECT s, COUNT(CASE WHEN {c} IS NULL THEN 'x' END) AS n FROM t GROUP BY s ORDER BY s",
     list(KINDS) + ["f"], "fast_cached_case_count"),
    ("known counts per group", "SELECT s, COUNT(IF({c} IS NOT NULL, {c}, NULL)) AS n FROM t GROUP BY s ORDER BY s",
     SIGNED + UNSIGNED + ["f"], "fast_cached_case_count"),
]
CASES = [(shape, column, sql.format(c=column), route) for shape, sql, kinds, route in SHAPES for column in kinds]


@pytest.mark.parametrize("shape,column,sql,route", CASES, ids=[f"{s}-{c}" for s, c, _, _ in CASES])
def test_kinds_answer_as_the_general_road(table, shape, column, sql, route):
    db, state = table
    got = assert_same_as_general(db, sql)
    assert not (isinstance(got, tuple) and got[0] == "error"), got
    if state == "file":
        assert route_taken(db, sql) == [route], sql
        # A date's extreme stays a date, an unsigned sum a UInt64, ...
        assert arrow_types(db, sql) == with_switch(db, "all", "off", lambda: arrow_types(db, sql)), sql


def test_rows_deleted_from_the_file(tmp_path):
    # Deleted rows marked in the file's deletion vectors: the routes read
    # them and stay on their road.
    db = open_db(tmp_path, "file")
    ids = fill(db, "t", SCHEMA, ROWS, "file")
    db.execute(f"DELETE FROM t WHERE _id IN ({', '.join(str(i) for i in ids[1::4])})")
    for shape, column, sql, route in CASES:
        if column in ("i16", "u32", "u64", "d", "ts", "b"):
            got = assert_same_as_general(db, sql)
            assert not (isinstance(got, tuple) and got[0] == "error"), got
            assert route_taken(db, sql) == [route], sql
    db.close()


# Indicators over a float column, per group: NaN and NULL are never in a
# range, -0.0 equals 0.0, infinities are values.
@pytest.mark.parametrize("sql", [
    "SELECT s, SUM(CASE WHEN f > 0 THEN 1 ELSE 0 END) AS pos, SUM(CASE WHEN f BETWEEN -1 AND 1.5 THEN 1 ELSE 0 END),"
    " COUNT(*) FROM t GROUP BY s ORDER BY s",
    "SELECT s, SUM(CASE WHEN f = 0 THEN 1 ELSE 0 END) AS zero, SUM(CASE WHEN f <= -1 THEN 1 ELSE 0 END) AS neg,"
    " AVG(f) FROM t GROUP BY s ORDER BY s",
    "SELECT s, SUM(CASE WHEN f >= 1e308 THEN 1 ELSE 0 END) AS big FROM t GROUP BY s ORDER BY big DESC, s LIMIT 3",
])
def test_float_indicators_per_group(table, sql):
    db, state = table
    got = assert_same_as_general(db, sql)
    assert not (isinstance(got, tuple) and got[0] == "error"), got
    if state == "file":
        assert route_taken(db, sql) == ["cached_group_by"], sql


# The general road's IF gives NULL for a date, timestamp, Boolean or UInt64
# value, so that these counts are 0 there: the routes leave them to it.
@pytest.mark.parametrize("column", ["d", "ts", "b", "u64"])
def test_if_counts_of_kinds_if_drops(tmp_path, column):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, ROWS, "file")
    sql = f"SELECT s, COUNT(IF({column} IS NOT NULL, {column}, NULL)) AS n FROM t GROUP BY s ORDER BY s"
    assert_same_as_general(db, sql)
    assert "fast_cached_case_count" not in route_taken(db, sql)
    db.close()


# What the general road refuses or overflows, the routes refuse alike.
@pytest.mark.parametrize("sql", [
    "SELECT SUM(u64) FROM t WHERE g < 300",
    "SELECT SUM(d) FROM t WHERE g < 100",
    "SELECT AVG(ts) FROM t WHERE g < 100",
    "SELECT COUNT(*) FROM t WHERE d > 5",
    "SELECT COUNT(*) FROM t WHERE d > 'soon'",
    "SELECT COUNT(*) FROM t WHERE ts <= '1970-01-01 25:00:00'",
    "SELECT COUNT(*) FROM t WHERE i8 = true",
    "SELECT s, SUM(CASE WHEN ts > 0 THEN 1 ELSE 0 END) FROM t GROUP BY s",
    "SELECT COUNT(*) FROM t WHERE u64 > -1",
    "SELECT COUNT(*) FROM t WHERE u64 <= '-1'",
    "SELECT s, SUM(CASE WHEN u64 > -1 THEN 1 ELSE 0 END) FROM t GROUP BY s",
    "SELECT COUNT(*) FROM t WHERE i8",
])
def test_refusals_match(tmp_path, sql):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, ROWS, "file")
    routed, general = routed_and_general(db, sql)
    assert routed == general and isinstance(routed, tuple) and routed[0] == "error", (routed, general)
    db.close()


def test_unsigned_extremes_above_the_signed_range(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", {"u": "uint64", "k": "int64"})
    db.use_table("t")
    db.store_batch([{"u": u, "k": i} for i, u in enumerate([2**64 - 1, 1, None, 2**63, 0, 2**63 - 1])])
    db.flush()
    sql = "SELECT MIN(u), MAX(u), SUM(u), COUNT(DISTINCT u) FROM t WHERE k IN (1, 2, 3, 4)"
    got = assert_same_as_general(db, sql)
    assert got == {"MIN(u)": [0], "MAX(u)": [2**63], "SUM(u)": [2**63 + 1], "COUNT(DISTINCT u)": [3]}
    assert route_taken(db, sql) == ["count_distinct_scan"]
    assert arrow_types(db, sql) == with_switch(db, "all", "off", lambda: arrow_types(db, sql))
    db.close()


def stored_beside_duckdb(tmp_path, duck_columns):
    """The test table stored in a file, and the named columns of its rows
    in a DuckDB table of the given types."""
    duckdb = pytest.importorskip("duckdb")
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, ROWS, "file")
    duck = duckdb.connect()
    duck.execute(f"CREATE TABLE t ({', '.join(f'{c} {kind}' for c, kind in duck_columns)})")
    names = [c for c, _ in duck_columns]
    duck.executemany(f"INSERT INTO t VALUES ({', '.join('?' for _ in names)})",
                     [tuple(r[c] for c in names) for r in ROWS])
    return db, duck


def test_random_statements_match_duckdb(tmp_path):
    rnd = random.Random(61)
    db, duck = stored_beside_duckdb(tmp_path, [("i8", "TINYINT"), ("i16", "SMALLINT"), ("i32", "INTEGER"),
                                               ("u8", "UTINYINT"), ("u16", "USMALLINT"), ("u32", "UINTEGER"),
                                               ("g", "BIGINT"), ("s", "VARCHAR")])
    numbers = SIGNED + UNSIGNED
    for _ in range(120):
        c, other = rnd.choice(numbers), rnd.choice(numbers)
        lo = rnd.randint(-150, 150)
        items = rnd.sample([f"COUNT(*)", f"SUM({c})", f"MIN({c})", f"MAX({c})", f"COUNT(DISTINCT {c})",
                            f"SUM(CASE WHEN {c} > {lo} THEN 1 ELSE 0 END)", f"COUNT({c})"], 3)
        where = rnd.choice([f"{other} BETWEEN {lo} AND {lo + rnd.randint(0, 120)}", f"{other} >= {lo}",
                            f"{other} IS NULL", f"g < {rnd.randint(0, 300)}"])
        if rnd.random() < 0.3:
            sql = f"SELECT s, {items[0]} FROM t WHERE {where} GROUP BY s ORDER BY s"
        else:
            sql = f"SELECT {', '.join(items)} FROM t WHERE {where}"
        ours = [v for r in zip(*db.execute(sql)["columns_dict"].values()) for v in r]
        theirs = [v for r in duck.execute(sql).fetchall() for v in r]
        assert len(ours) == len(theirs), sql
        for a, b in zip(ours, theirs):
            assert a == b or (isinstance(a, float) and math.isclose(a, b)), (sql, ours, theirs)
    db.close()


def test_unsigned_and_boolean_tests_match_duckdb(tmp_path):
    # Random tests of the UInt64 column about 2^63 and of the Boolean one
    # (alone, negated, ordered), under WHERE, in indicators and per group.
    rnd = random.Random(6161)
    db, duck = stored_beside_duckdb(tmp_path, [("u64", "UBIGINT"), ("b", "BOOLEAN"), ("g", "BIGINT"),
                                               ("s", "VARCHAR")])
    bounds = ["0", "7", "250", "499", "'9223372036854775807'", "'9223372036854775808'", "'9223372036854775813'",
              "'18446744073709551615'"]
    for _ in range(150):
        lo, hi = rnd.choice(bounds), rnd.choice(bounds)
        tests = [f"u64 BETWEEN {lo} AND {hi}", f"u64 > {lo}", f"u64 <= {hi}", f"u64 <> {lo}", f"u64 = {hi}", "b",
                 "NOT b", "b > false", "b <= false", "b <> true", f"b AND u64 >= {lo}", f"NOT b OR u64 < {hi}"]
        test, where = rnd.choice(tests), rnd.choice(tests)
        items = rnd.sample(["COUNT(*)", "SUM(g)", "MIN(u64)", "MAX(u64)", f"SUM(CASE WHEN {test} THEN 1 ELSE 0 END)",
                            f"COUNT(CASE WHEN {test} THEN 1 END)"], 3)
        shape = rnd.random()
        if shape < 0.3:
            sql = f"SELECT s, {items[0]} FROM t WHERE {where} GROUP BY s ORDER BY s"
        elif shape < 0.5:
            sql = f"SELECT s, SUM(CASE WHEN {test} THEN 1 ELSE 0 END) AS n FROM t GROUP BY s ORDER BY s"
        else:
            sql = f"SELECT {', '.join(items)} FROM t WHERE {where}"
        ours = [v for r in zip(*db.execute(sql)["columns_dict"].values()) for v in r]
        theirs = [v for r in duck.execute(sql).fetchall() for v in r]
        assert ours == theirs, (sql, ours, theirs)
    db.close()
