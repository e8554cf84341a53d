"""GROUP BY an integer, timestamp or date column, or an integer's remainder,
answered from the mapped table file: the same answer as the general road
(the "group" family off) over every place the rows can be, every key and
value kind, NULL keys, NaN and -0.0, integers above 2^53, HAVING, ORDER BY
and LIMIT; compressed files; a damaged file fails; and a random comparison
with DuckDB over a table of several row groups."""
import math
import random

import pytest

from route_checks import answer, assert_same_as_general, damaged_and_reopened, fill, open_db, routed_and_general

HUGE = 2**55 + 3  # above 2^53: a double cannot hold it
SCHEMA = {"g": "int64", "i32": "int32", "big": "int64", "f": "float64", "ts": "timestamp", "d": "date",
          "s": "string", "v": "int64"}
FLOATS = [0.5, -0.0, 0.0, float("nan"), 1e16, -2.25, 3.0]


def row(k):
    return {
        "g": None if k % 11 == 4 else k % 6 - 2,
        "i32": None if k % 7 == 1 else (k * 37) % 200 - 100,
        "big": None if k % 13 == 2 else (HUGE + k % 4 if k % 3 else -HUGE - k % 2),
        "f": None if k % 9 == 5 else FLOATS[k % len(FLOATS)],
        "ts": None if k % 10 == 3 else 1_700_000_000_000_000 + (k % 5) * 1_000_001,
        "d": None if k % 8 == 6 else 19000 + k % 4,
        "s": None if k % 5 == 0 else f"s{k % 3}",
        "v": None if k % 12 == 7 else k * 5 - 200,
    }


def replacement(n):
    return {"g": 99, "i32": -7, "big": HUGE, "f": float("nan"), "ts": 5, "d": 1, "s": "new", "v": n}


@pytest.fixture
def table(tmp_path, storage_state):
    db = key_limit_off(fused_off(open_db(tmp_path, storage_state)))
    fill(db, "t", SCHEMA, [row(k) for k in range(90)], storage_state, replacement)
    yield db, storage_state
    db.close()


def fused_off(db):
    """The fused route takes filtered groupings it covers ahead of the routes
    these tests are about (its own tests are test_route_fused_groups.py)."""
    db.execute("SET VARIABLE zarn_fused_routes = 'off'")
    return db


def key_limit_off(db):
    """The key-ordered route takes ORDER BY key LIMIT shapes ahead of this one
    (its own tests are test_route_key_limited_groups.py)."""
    db.execute("SET VARIABLE zarn_keylimit_routes = 'off'")
    return db


def route_taken(db, sql):
    """The route that answered; none for a statement that fails."""
    try:
        plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    except RuntimeError:
        return None
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")][0]


# (statement, answered by the route over a table whose rows all lie in its file)
CASES = [
    ("SELECT g, COUNT(*), COUNT(f), SUM(f), AVG(f), MIN(f), MAX(f) FROM t GROUP BY g", True),
    ("SELECT g, SUM(i32), MIN(i32), MAX(i32), AVG(i32), COUNT(i32) FROM t GROUP BY g ORDER BY g NULLS FIRST", True),
    ("SELECT big, COUNT(*), SUM(v), MIN(big), MAX(big), AVG(v) FROM t GROUP BY big ORDER BY big", True),
    ("SELECT i32, COUNT(*) AS c, MAX(f) FROM t GROUP BY i32 ORDER BY c DESC, i32 LIMIT 5", True),
    ("SELECT ts, COUNT(*), MAX(v), COUNT(s) FROM t GROUP BY ts ORDER BY ts NULLS LAST", True),
    ("SELECT d, COUNT(d), COUNT(ts), MIN(g) FROM t GROUP BY d ORDER BY d DESC NULLS LAST LIMIT 3", True),
    ("SELECT v % 3, COUNT(*), SUM(f), MIN(v) FROM t GROUP BY v % 3", True),
    ("SELECT MOD(v, 4) AS m, COUNT(*) AS n FROM t GROUP BY MOD(v, 4) ORDER BY m NULLS FIRST", True),
    ("SELECT big % 1000, COUNT(*) FROM t GROUP BY big % 1000 ORDER BY 1", True),
    ("SELECT i32 % 70000, SUM(v) FROM t GROUP BY i32 % 70000 ORDER BY 1 NULLS FIRST", True),
    # The column itself under a remainder key: its value at the group's first row.
    ("SELECT v, COUNT(*) FROM t GROUP BY v % 5", True),
    # Quotient keys; the columns themselves read at the group's first row.
    ("SELECT v / i32, COUNT(*), SUM(f) FROM t GROUP BY v / i32 ORDER BY 1 NULLS FIRST", True),
    ("SELECT big / i32, i32, COUNT(*) AS c FROM t GROUP BY big / i32", True),
    ("SELECT (v / i32) * 2 AS twice, MAX(v) FROM t GROUP BY v / i32 ORDER BY twice NULLS LAST", True),
    ("SELECT i32 / g, COUNT(*) FROM t GROUP BY i32 / g", False),  # g holds 0: both fail
    ("SELECT v / f, COUNT(*) FROM t GROUP BY v / f", False),
    ("SELECT g, COUNT(*) AS c FROM t GROUP BY g HAVING COUNT(*) > 8 ORDER BY c DESC, g LIMIT 2 OFFSET 1", True),
    ("SELECT g AS k, SUM(v) + 1 AS s1, MAX(f) - MIN(f) AS spread FROM t GROUP BY g ORDER BY k NULLS FIRST", True),
    ("SELECT g, SUM(v) FROM t GROUP BY g ORDER BY SUM(v) DESC NULLS FIRST, g", True),
    ("SELECT g, SUM(f) FROM t GROUP BY g LIMIT 0", True),
    ("SELECT COUNT(*), g FROM t GROUP BY g ORDER BY g LIMIT 1000000000000 OFFSET 2", True),
    ("SELECT g, COUNT(*) FROM t GROUP BY g HAVING MAX(f) > 100", True),
    ("SELECT g, SUM(big) FROM t GROUP BY g", True),
    # A CASE of rising `<`/`<=` bounds over one integer column with distinct
    # text labels groups by bucket; a NULL takes the ELSE (or NULL) label.
    ("SELECT CASE WHEN v < 0 THEN 'neg' WHEN v <= 100 THEN 'small' ELSE 'big' END AS b, COUNT(*), SUM(f), MIN(i32) "
     "FROM t GROUP BY b ORDER BY b", True),
    ("SELECT CASE WHEN g < -1 THEN 'a' WHEN g < 1 THEN 'b' WHEN g <= 2 THEN 'c' END AS b, COUNT(*) AS n, AVG(v) "
     "FROM t GROUP BY b ORDER BY n DESC, b NULLS FIRST", True),
    ("SELECT CASE WHEN big <= -1 THEN 'low' ELSE 'high' END AS half, MAX(big), COUNT(v) FROM t GROUP BY half "
     "HAVING COUNT(*) > 1 ORDER BY half", True),
    ("SELECT CASE WHEN i32 < -50 THEN 'x' WHEN i32 < (50) THEN 'y' ELSE 'z' END AS b, SUM(v) FROM t GROUP BY b "
     "ORDER BY 2 DESC NULLS LAST", True),
    ("SELECT CASE WHEN v < 0 THEN 'a' WHEN v < 100 THEN 'b' ELSE 'a' END AS b, COUNT(*) FROM t GROUP BY b", False),
    ("SELECT CASE WHEN v < 100 THEN 'a' WHEN v < 0 THEN 'b' ELSE 'c' END AS b, COUNT(*) FROM t GROUP BY b", False),
    ("SELECT CASE WHEN v < 0 THEN 'a' WHEN g < 0 THEN 'b' ELSE 'c' END AS b, COUNT(*) FROM t GROUP BY b", False),
    ("SELECT CASE WHEN v >= 0 THEN 'a' ELSE 'b' END AS b, COUNT(*) FROM t GROUP BY b", False),
    ("SELECT CASE WHEN v < 0 THEN 1 ELSE 2 END AS b, COUNT(*) FROM t GROUP BY b", False),
    ("SELECT CASE WHEN f < 1 THEN 'a' ELSE 'b' END AS b, COUNT(*) FROM t GROUP BY b", False),
    ("SELECT CASE WHEN v < 0 THEN 'a' ELSE 'b' END AS g, COUNT(*) FROM t GROUP BY g", False),
    # Left to the general road: another key or value kind, a column of the
    # first row, DISTINCT, a remainder it would fail on.
    ("SELECT g, MIN(ts), MAX(d) FROM t GROUP BY g", False),
    ("SELECT g, MAX(s) FROM t GROUP BY g", False),
    ("SELECT f, COUNT(*) FROM t GROUP BY f", False),
    ("SELECT s, COUNT(*) FROM t GROUP BY s", False),
    ("SELECT g, v FROM t GROUP BY g", False),
    ("SELECT g, COUNT(DISTINCT v) FROM t GROUP BY g", False),
    ("SELECT v % 0, COUNT(*) FROM t GROUP BY v % 0", False),
    ("SELECT v % 2.5, COUNT(*) FROM t GROUP BY v % 2.5", False),
    ("SELECT ts % 3, COUNT(*) FROM t GROUP BY ts % 3", False),
    ("SELECT g, COUNT(*) FROM t WHERE v > 0 OR g = 1 GROUP BY g", False),
    ("SELECT g, COUNT(*) FROM t WHERE v <> 5 GROUP BY g", False),
    ("SELECT g, COUNT(*) FROM t WHERE v < 1.5 GROUP BY g", False),
    ("SELECT g, COUNT(*) FROM t WHERE f > 0 GROUP BY g", False),
    ("SELECT g, COUNT(*) FROM t WHERE v > 100000 GROUP BY g", False),  # no group: the general road's types
]

# Filtered groupings: integer ranges of integer columns, and any WHERE the
# storage filter answers exactly (IN lists, text equalities, OR, NULL tests,
# float comparisons with NaN and -0.0), NULLs in the filter columns.
FILTERED = [
    "SELECT g, COUNT(*), SUM(f) FROM t WHERE v > 0 GROUP BY g",
    "SELECT g, COUNT(*) AS c FROM t WHERE v BETWEEN -100 AND 100 AND i32 >= 0 GROUP BY g ORDER BY c DESC, g LIMIT 3",
    "SELECT big, COUNT(*) FROM t WHERE big > 36028797018963970 GROUP BY big",
    "SELECT v % 4, MIN(f), MAX(i32) FROM t WHERE v <= 50 AND v >= -50 GROUP BY v % 4 ORDER BY 1",
    "SELECT d, COUNT(*) AS n FROM t WHERE i32 = 11 OR i32 = 11 GROUP BY d",
    # The divisor is read as itself, not as the column the WHERE tests.
    "SELECT v / i32, COUNT(*), MAX(g) FROM t WHERE g > 0 GROUP BY v / i32 ORDER BY 1 NULLS FIRST",
    "SELECT g, COUNT(v) FROM t WHERE g < 2 GROUP BY g ORDER BY COUNT(v) DESC NULLS LAST LIMIT 2 OFFSET 1",
    "SELECT g, COUNT(*), SUM(f) FROM t WHERE s IN ('s0', 's2') AND f > 0 GROUP BY g",
    "SELECT d, COUNT(*), MAX(v) FROM t WHERE s = 's1' OR g IS NULL GROUP BY d ORDER BY d NULLS FIRST",
    "SELECT v % 3, COUNT(*), MIN(f) FROM t WHERE f = 0 GROUP BY v % 3 ORDER BY 1 NULLS FIRST",
    f"SELECT big, SUM(i32) FROM t WHERE s <> 's0' AND big >= {HUGE} GROUP BY big ORDER BY big",
    "SELECT g, COUNT(*) AS c FROM t WHERE f IS NULL OR f > 1e15 GROUP BY g ORDER BY c DESC, g NULLS FIRST",
    "SELECT ts, COUNT(*), AVG(v) FROM t WHERE s IS NOT NULL AND i32 < 0 AND v <> 20 GROUP BY ts",
    "SELECT CASE WHEN v < 0 THEN 'neg' ELSE 'rest' END AS b, COUNT(*), MAX(f) FROM t WHERE g > -2 GROUP BY b",
]

# An OR over an Int32 column: the row bitmaps test 64-bit columns only.
GENERAL_ONLY = {"SELECT d, COUNT(*) AS n FROM t WHERE i32 = 11 OR i32 = 11 GROUP BY d"}


@pytest.mark.parametrize("sql,routed", CASES)
def test_answers_as_the_general_road(table, sql, routed):
    db, state = table
    assert_same_as_general(db, sql, "group")
    if state == "file":
        assert (route_taken(db, sql) == "fast_numeric_group_by") == routed, sql


# A histogram over a derived table that labels each row with a CASE bucket is
# the grouping of the table by that CASE: the same answer as the derived
# table grouped on the general road.
DERIVED = [
    ("SELECT b, COUNT(*), SUM(x), MIN(v) FROM (SELECT CASE WHEN v < 0 THEN 'neg' WHEN v <= 100 THEN 'small' "
     "ELSE 'big' END AS b, f AS x, v FROM t) AS q GROUP BY b ORDER BY b", True),
    ("SELECT b AS label, COUNT(*) AS n, AVG(g) FROM (SELECT g, CASE WHEN g < 0 THEN 'below' ELSE 'rest' END AS b "
     "FROM t) AS q GROUP BY b ORDER BY n DESC, label", True),
    ("SELECT q.b, MAX(i32) FROM (SELECT CASE WHEN i32 < -50 THEN 'x' WHEN i32 < 50 THEN 'y' END AS b, i32 FROM t) "
     "AS q GROUP BY q.b ORDER BY 1 NULLS FIRST", True),
    ("SELECT b, COUNT(*) FROM (SELECT CASE WHEN v < 0 THEN 'n' ELSE 'p' END AS b FROM t WHERE g > 0) AS q "
     "GROUP BY b ORDER BY b", "filtered_numeric_group_by"),
    ("SELECT b, COUNT(*) FROM (SELECT CASE WHEN v < 0 THEN 'n' WHEN v < 9 THEN 'm' ELSE 'n' END AS b FROM t) AS q "
     "GROUP BY b ORDER BY b", False),
    ("SELECT b, COUNT(*) FROM (SELECT CASE WHEN v < 0 THEN 'n' ELSE 'p' END AS b FROM t) AS q GROUP BY b "
     "HAVING COUNT(*) > 3 ORDER BY b", False),
    ("SELECT COUNT(*) FROM (SELECT CASE WHEN v < 0 THEN 'n' ELSE 'p' END AS b FROM t) AS q GROUP BY b", False),
    ("SELECT b, SUM(w) FROM (SELECT CASE WHEN v < 0 THEN 'n' ELSE 'p' END AS b, v + 1 AS w FROM t) AS q GROUP BY b",
     False),
]


@pytest.mark.parametrize("sql,routed", DERIVED)
def test_bucket_histograms_over_a_derived_table(table, sql, routed):
    db, state = table
    got = assert_same_as_general(db, sql, "group")
    assert not (isinstance(got, tuple) and got[0] == "error"), got
    if state == "file":
        route = routed if isinstance(routed, str) else "fast_numeric_group_by"
        assert (route_taken(db, sql) == route) == bool(routed), sql


@pytest.mark.parametrize("sql", FILTERED)
def test_filtered_groupings_answer_as_the_general_road(table, sql):
    db, state = table
    got = assert_same_as_general(db, sql, "group")
    if state == "file" and sql not in GENERAL_ONLY:
        assert route_taken(db, sql) == "filtered_numeric_group_by", (sql, got)


def test_null_keys_and_stored_numbers_under_nulls(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "n", {"k": "int64", "x": "int64", "y": "float64"},
         [{"k": None, "x": None, "y": None}, {"k": 0, "x": 5, "y": None}, {"k": None, "x": 1, "y": float("nan")},
          {"k": 0, "x": None, "y": -0.0}], "file")
    got = assert_same_as_general(
        db, "SELECT k, COUNT(*) AS c, COUNT(x) AS cx, SUM(x) AS sx, AVG(y) AS ay, MIN(y) AS my FROM n GROUP BY k "
            "ORDER BY k NULLS FIRST", "group")
    assert got == {"k": [None, 0], "c": [2, 2], "cx": [1, 1], "sx": [1, 5], "ay": ["NaN", -0.0], "my": ["NaN", -0.0]}
    assert route_taken(db, "SELECT k, COUNT(*) FROM n GROUP BY k") == "fast_numeric_group_by"


@pytest.mark.parametrize("sql", ["SELECT k, COUNT(*) FROM e GROUP BY k", "SELECT k % 3, SUM(x) FROM e GROUP BY k % 3"])
def test_empty_and_all_null_tables(tmp_path, sql):
    db = open_db(tmp_path, "file")
    db.create_table("e", {"k": "int64", "x": "int64"})
    assert_same_as_general(db, sql, "group")
    db.use_table("e")
    for _ in range(3):
        db.store({"k": None, "x": None})
    db.flush()
    got = assert_same_as_general(db, sql, "group")
    assert list(got.values())[0] == [None]


def test_buckets_of_row_groups_written_before_the_key_column(tmp_path):
    """Rows stored before the key column was added hold NULL keys: the ELSE
    bucket, which comes first when they do."""
    db = open_db(tmp_path, "file")
    fill(db, "a", {"x": "float64"}, [{"x": 0.5 * k} for k in range(5)], "file")
    db.add_column("q", "int64")
    db.store_columnar({"x": [1.0, 2.0, -0.0, 4.0], "q": [1, 20, None, 50]})
    db.flush()
    sql = ("SELECT CASE WHEN q < 10 THEN 'low' WHEN q <= 30 THEN 'mid' ELSE 'high' END AS b, COUNT(*) AS n, "
           "SUM(x) AS s, MIN(q) AS lo FROM a GROUP BY b")
    got = assert_same_as_general(db, sql, "group")
    assert got == {"b": ["high", "low", "mid"], "n": [7, 1, 1], "s": [9.0, 1.0, 2.0], "lo": [50, 1, 20]}
    assert route_taken(db, sql) == "fast_numeric_group_by"


def many_groups_rows(n, seed):
    rnd = random.Random(seed)
    return {
        "k": [None if rnd.random() < 0.05 else rnd.randint(-300, 300) for _ in range(n)],
        "w": [None if rnd.random() < 0.05 else rnd.randint(-2**40, 2**40) for _ in range(n)],
        # Now and then above 2^53, never so far that a group's sum passes 2^63.
        "n": [None if rnd.random() < 0.1 else rnd.choice([rnd.randint(-1000, 1000)] * 9 + [2**53 + rnd.randint(1, 9)])
              for _ in range(n)],
        "x": [None if rnd.random() < 0.1 else rnd.choice([rnd.uniform(-1e6, 1e6), -0.0, 0.0, float("nan")])
              for _ in range(n)],
    }


@pytest.fixture(scope="module", params=["none", "lz4", "zstd"])
def several_groups(request, tmp_path_factory):
    db = key_limit_off(fused_off(open_db(tmp_path_factory.mktemp("several"), "file")))
    db.create_table("m", {"k": "int64", "w": "int64", "n": "int64", "x": "float64"})
    db.use_table("m")
    db.set_compression(request.param)
    columns = {c: [] for c in ("k", "w", "n", "x")}
    for part in range(4):
        rows = many_groups_rows(3000, part)
        db.store_columnar(rows)
        db.flush()
        for c in columns:
            columns[c] += rows[c]
    yield db, columns
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT k, COUNT(*), SUM(n), AVG(x), SUM(x), MIN(x), MAX(x) FROM m GROUP BY k",
    "SELECT w, COUNT(*), MAX(n) FROM m GROUP BY w ORDER BY w LIMIT 20",
    "SELECT w % 1000 AS r, COUNT(x), SUM(x) FROM m GROUP BY w % 1000",
    "SELECT k % 7, COUNT(*), MIN(n), MAX(n) FROM m GROUP BY k % 7",
    "SELECT k, COUNT(*), SUM(x) FROM m WHERE w > 0 AND k BETWEEN -50 AND 50 GROUP BY k ORDER BY COUNT(*) DESC, k",
])
def test_several_row_groups_compressed_or_not(several_groups, sql):
    db, _ = several_groups
    assert route_taken(db, sql) == ("filtered_numeric_group_by" if "WHERE" in sql else "fast_numeric_group_by")
    assert_same_as_general(db, sql, "group")


def test_a_damaged_block_fails_never_skips_rows(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("m", {"k": "int64", "x": "float64"})
    db.use_table("m")
    db.set_compression("zstd")
    db.store_columnar({"k": [i % 50 for i in range(20000)], "x": [i / 7 for i in range(20000)]})
    db.flush()
    # Garbage over the compressed body of the one row group, header and footer kept.
    db = damaged_and_reopened(db, tmp_path, "m", lambda size: range(300, size - 300, 7))
    for sql in ["SELECT k, COUNT(*) FROM m GROUP BY k", "SELECT k % 7, SUM(x) FROM m GROUP BY k % 7",
                "SELECT k, COUNT(*) FROM m WHERE x > 1 OR k IS NULL GROUP BY k"]:
        routed, general = routed_and_general(db, sql, "group")
        assert isinstance(routed, tuple) and routed[0] == "error", routed
        assert routed == general
    db.close()


def test_an_integer_sum_beyond_64_bits_fails_as_on_the_general_road(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "o", {"k": "int64", "v": "int64"}, [{"k": 1, "v": 2**62}] * 3 + [{"k": 2, "v": 1}], "file")
    routed = assert_same_as_general(db, "SELECT k, SUM(v) FROM o GROUP BY k", "group")
    assert routed[0] == "error" and "overflow" in routed[1]
    got = assert_same_as_general(db, "SELECT k, AVG(v), MAX(v) FROM o GROUP BY k ORDER BY k", "group")
    assert got["MAX(v)"] == [2**62, 1]


# A random comparison with DuckDB over the several-row-group table.
KEYS = ["k", "w", "k % 3", "w % 10", "MOD(k, 5)"]
WHERES = ["", "", " WHERE n > 0", " WHERE k BETWEEN -100 AND 100", " WHERE w < 0 AND n >= -500",
          " WHERE x < 0 AND k < 100", " WHERE n IS NULL OR k = 1", " WHERE k IN (1, 2, 3, 50) AND n <> 0"]
AGGS = ["COUNT(*)", "COUNT(n)", "COUNT(x)", "SUM(n)", "MIN(n)", "MAX(n)", "AVG(n)", "MIN(x)", "MAX(x)", "SUM(x)",
        "AVG(x)"]


def duck_value(v):
    if isinstance(v, float) and math.isnan(v):
        return "NaN"
    return v


def close(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6)
    return a == b


def test_random_statements_match_duckdb(several_groups):
    duckdb = pytest.importorskip("duckdb")
    pa = pytest.importorskip("pyarrow")
    db, columns = several_groups
    con = duckdb.connect()
    con.register("src", pa.table({c: pa.array(v, type=pa.float64() if c == "x" else pa.int64())
                                  for c, v in columns.items()}))
    con.execute("CREATE TABLE m AS SELECT * FROM src")
    rnd = random.Random(7)
    for _ in range(120):
        key = rnd.choice(KEYS)
        aggs = rnd.sample(AGGS, rnd.randint(1, 4))
        # SUM(n) can pass 2^63 in DuckDB's HUGEINT but not here; keep n sums small.
        items = ", ".join(f"{a} AS a{i}" for i, a in enumerate(aggs))
        where = rnd.choice(WHERES)
        sql = f"SELECT {key} AS key, {items} FROM m{where} GROUP BY {key} ORDER BY key NULLS FIRST"
        if rnd.random() < 0.4:
            sql += f" LIMIT {rnd.randint(0, 8)} OFFSET {rnd.randint(0, 3)}"
        got = answer(db, sql)
        if isinstance(got, tuple):
            want = None
            try:
                con.execute(sql).fetchall()
            except Exception as e:  # noqa: BLE001 - an error on both sides agrees
                want = e
            assert want is not None or "overflow" in got[1], (sql, got)
            continue
        rows = con.execute(sql).fetchall()
        want = {name: [duck_value(r[i]) for r in rows] for i, name in enumerate(got)}
        assert list(got) == list(want), sql
        for name in got:
            assert len(got[name]) == len(want[name]), sql
            assert all(close(a, b) for a, b in zip(got[name], want[name])), (sql, name)


def test_random_statements_answer_as_the_general_road(several_groups):
    """Quotient and remainder keys under integer ranges, HAVING and ORDER BY,
    routed and general, over several compressed or plain row groups."""
    db, _ = several_groups
    keys = ["k", "w", "k % 3", "MOD(w, 7)", "w / k", "n / k", "k / 7"]
    wheres = ["", " WHERE k > 0", " WHERE w BETWEEN -1000000000 AND 1000000000000", " WHERE n < 50 AND k >= -5",
              " WHERE k = 3", " WHERE n > 0 OR k = 1"]
    rnd = random.Random(11)
    for _ in range(150):
        key = rnd.choice(keys)
        aggs = rnd.sample(AGGS, rnd.randint(1, 4))
        items = [key] + [f"{a} AS a{i}" for i, a in enumerate(aggs)]
        rnd.shuffle(items)
        sql = f"SELECT {', '.join(items)} FROM m{rnd.choice(wheres)} GROUP BY {key}"
        if rnd.random() < 0.3:
            sql += " HAVING COUNT(*) > 2"
        if rnd.random() < 0.5:
            sql += " ORDER BY a0 DESC NULLS LAST" + (f" LIMIT {rnd.randint(0, 5)}" if rnd.random() < 0.5 else "")
        assert_same_as_general(db, sql, "group")


def distinct_rows(n, seed, span):
    """Keys drawn from `span` values (over a row group of n rows: mostly
    distinct when span is large), NULL now and then; order-sensitive floats."""
    rnd = random.Random(seed)
    return {
        "k": [None if rnd.random() < 0.03 else rnd.randrange(-span, span) for _ in range(n)],
        "t": [None if rnd.random() < 0.03 else 1_700_000_000_000_000 + rnd.randrange(span) * 1_000 for _ in range(n)],
        "w": [None if rnd.random() < 0.1 else rnd.choice([rnd.randint(-2**40, 2**40), 2**53 + 1]) for _ in range(n)],
        "x": [None if rnd.random() < 0.1 else float("nan") if rnd.random() < 0.005
              else rnd.choice([rnd.uniform(-1e6, 1e6), 1e16, -0.0]) for _ in range(n)],
    }


@pytest.fixture(scope="module", params=["none", "zstd"])
def distinct_keys(request, tmp_path_factory):
    """Row groups whose keys are mostly distinct (their rows are handed to the
    merge ungrouped) beside one of few keys (folded per row group), the keys
    shared between them."""
    db = fused_off(open_db(tmp_path_factory.mktemp("distinct"), "file"))
    db.create_table("m", {"k": "int64", "t": "timestamp", "w": "int64", "x": "float64"})
    db.use_table("m")
    db.set_compression(request.param)
    for part, span in enumerate([30_000, 40, 30_000]):
        db.store_columnar(distinct_rows(20_000, part, span))
        db.flush()
    yield db
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT k, COUNT(*), COUNT(x), COUNT(w), SUM(w), MIN(w), MAX(w), AVG(w), SUM(x), AVG(x), MIN(x), MAX(x) "
    "FROM m GROUP BY k",
    "SELECT t, COUNT(*), SUM(x), MAX(w) FROM m GROUP BY t",
    "SELECT k % 40000 AS r, COUNT(*), SUM(x), MIN(x) FROM m GROUP BY k % 40000",
    "SELECT k, COUNT(*) AS c, SUM(x) FROM m GROUP BY k ORDER BY c DESC, k NULLS FIRST LIMIT 25",
    "SELECT k, COUNT(*), SUM(x), MAX(x) FROM m WHERE w > 0 GROUP BY k",
    "SELECT k, COUNT(*), SUM(w) FROM m WHERE x > 0.5 OR x IS NULL GROUP BY k",
])
def test_mostly_distinct_keys_answer_as_the_general_road(distinct_keys, sql):
    db = distinct_keys
    assert route_taken(db, sql) in ("fast_numeric_group_by", "filtered_numeric_group_by")
    got = assert_same_as_general(db, sql, "group")
    assert len(next(iter(got.values()))) >= (25 if "LIMIT" in sql else 1000)


def wide_rows(n, start, seed, shuffled, step):
    """Keys `step` values apart, four rows each, ascending and clustered like
    order lines, or shuffled; NULL keys now and then; order-sensitive floats."""
    rnd = random.Random(seed)
    keys = [step * (start + i // 4) for i in range(n)]
    if shuffled:
        rnd.shuffle(keys)
    return {
        "k": [None if rnd.random() < 0.01 else k for k in keys],
        "w": [None if rnd.random() < 0.05 else rnd.randint(-2**40, 2**40) for _ in range(n)],
        "x": [None if rnd.random() < 0.05 else float("nan") if rnd.random() < 0.001
              else rnd.choice([rnd.uniform(-1e6, 1e6), 1e16, -1e16, -0.0]) for _ in range(n)],
    }


@pytest.fixture(scope="module", params=["sorted", "narrow", "shuffled", "sorted+far key"])
def wide_keys(request, tmp_path_factory):
    """Three row groups flushed with zone maps, then rows left in the row log
    that the next open folds into row groups without one, whose keys widen
    the zone maps' range: past a small range to a wide one (sorted,
    shuffled), within a small one (narrow), or, with a far key, past what an
    index covers."""
    path = tmp_path_factory.mktemp("wide")
    db = open_db(path, "file")
    db.create_table("m", {"k": "int64", "w": "int64", "x": "float64"})
    db.use_table("m")
    shuffled = request.param == "shuffled"
    step = 2 if request.param == "narrow" else 3
    for part in range(3):
        db.store_columnar(wide_rows(30_000, part * 7_000, part, shuffled, step))
        db.flush()
    tail = wide_rows(20_000, 21_000, 9, shuffled, step)
    if request.param.endswith("far key"):
        tail["k"][5] = 10**12
    db.store_columnar(tail)
    db.close()
    db = fused_off(open_db(path, "file"))
    db.use_table("m")
    yield db
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT k, COUNT(*), COUNT(x), SUM(x), AVG(x), MIN(x), MAX(x), SUM(w), MIN(w) FROM m GROUP BY k",
    "SELECT k FROM m GROUP BY k HAVING SUM(x) > 1e15",
    "SELECT k, COUNT(*) AS c, SUM(w) FROM m GROUP BY k ORDER BY c DESC, k NULLS FIRST LIMIT 20",
    "SELECT k, SUM(x) FROM m WHERE w > 0 GROUP BY k",
    "SELECT k, COUNT(*) FROM m GROUP BY k",
    "SELECT COUNT(*) AS c, k FROM m GROUP BY k HAVING COUNT(*) > 4 ORDER BY c DESC, k NULLS FIRST LIMIT 20",
])
def test_keys_over_a_wide_range_answer_as_the_general_road(wide_keys, sql):
    db = wide_keys
    assert route_taken(db, sql) == ("filtered_numeric_group_by" if "WHERE" in sql else "fast_numeric_group_by")
    got = assert_same_as_general(db, sql, "group")
    if "LIMIT" not in sql and "HAVING" not in sql:
        assert len(got["k"]) > 20_000 and None in got["k"]


@pytest.mark.parametrize("wide_at", [None, 0, 2])
def test_remainders_of_small_keys_and_a_row_group_past_them(tmp_path, wide_at):
    """Keys without NULLs in [0, 2^31), but for a negative key, one at 2^31
    and INT64_MIN in the row group `wide_at`: the remainders of small keys
    come a batch at a time, the rest one by one."""
    db = fused_off(open_db(tmp_path, "file"))
    db.create_table("m", {"k": "int64", "x": "float64"})
    db.use_table("m")
    for part in range(3):
        rnd = random.Random(part)
        keys = [rnd.choice([rnd.randint(0, 2**31 - 1), rnd.randint(0, 50)]) for _ in range(5000)]
        if part == wide_at:
            keys[17], keys[2500], keys[-1] = -123_456_789, 2**31, -2**63
        db.store_columnar({"k": keys, "x": [rnd.choice([rnd.uniform(-1e6, 1e6), 1e16, -1e16]) for _ in keys]})
        db.flush()
    for sql in ["SELECT k % 7, COUNT(*), SUM(x) FROM m GROUP BY k % 7",
                "SELECT k % 1000 AS r, COUNT(*), AVG(x), MIN(k) FROM m GROUP BY k % 1000 ORDER BY r"]:
        assert route_taken(db, sql) == "fast_numeric_group_by"
        got = assert_same_as_general(db, sql, "group")
        assert any(r < 0 for r in next(iter(got.values()))) == (wide_at is not None)
    db.close()


@pytest.fixture(scope="module")
def least_keys_late(tmp_path_factory):
    """More row groups than the scan folds at once, whose least keys come
    late: keys 100..200 first, then 0..150 and NULLs, then each key range
    lower with a few keys 0..5 in every one, the last a few negative keys."""
    db = key_limit_off(fused_off(open_db(tmp_path_factory.mktemp("least"), "file")))
    db.create_table("l", {"k": "int64", "x": "float64"})
    db.use_table("l")
    rnd = random.Random(7)
    shapes = [(100, 200, 2000, 0.0), (0, 150, 2000, 0.1)] + [(60 - 2 * i, 90 - i, 1100, 0.05) for i in range(36)]
    for part, (low, high, n, nulls) in enumerate(shapes + [(-5, -1, 4, 0.0)]):
        small = 0.05 if part > 0 else 0.0
        db.store_columnar({
            "k": [None if rnd.random() < nulls else rnd.randint(0, 5) if rnd.random() < small
                  else rnd.randint(low, high) for _ in range(n)],
            "x": [rnd.choice([1e16, -1e16, 0.25, float("nan"), -0.0, None, rnd.uniform(-9, 9)]) for _ in range(n)],
        })
        db.flush()
    yield db
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT k, COUNT(*), SUM(x) FROM l GROUP BY k ORDER BY k LIMIT 4",
    "SELECT k, COUNT(*), SUM(x) FROM l GROUP BY k ORDER BY k NULLS FIRST LIMIT 3",
    "SELECT k, COUNT(x), AVG(x) FROM l GROUP BY k ORDER BY k LIMIT 3 OFFSET 5",
    "SELECT k, MIN(x), MAX(x), SUM(x) FROM l GROUP BY k ORDER BY k ASC LIMIT 1000",
    "SELECT k, SUM(x) FROM l GROUP BY k ORDER BY k DESC LIMIT 3",
    "SELECT k, COUNT(*) AS c FROM l GROUP BY k HAVING COUNT(*) > 20 ORDER BY k LIMIT 3",
    "SELECT k AS j, SUM(x) AS k FROM l GROUP BY k ORDER BY k LIMIT 3",
    "SELECT k, COUNT(*) FROM l GROUP BY k ORDER BY k LIMIT 0",
    "SELECT k, COUNT(*), SUM(x) FROM l WHERE x > 0 GROUP BY k ORDER BY k LIMIT 6",
    "SELECT k, SUM(x) FROM l WHERE k > 20 GROUP BY k ORDER BY k LIMIT 2",
    "SELECT k, COUNT(*), SUM(x) FROM l WHERE k >= 0 GROUP BY k ORDER BY k LIMIT 4",
])
def test_ordered_by_the_key_under_a_limit(least_keys_late, sql):
    """Only the least keys' groups matter to such a statement: they must be
    the general road's, wherever in the file the least keys lie."""
    routed = "filtered_numeric_group_by" if "WHERE" in sql else "fast_numeric_group_by"
    assert route_taken(least_keys_late, sql) == routed
    assert_same_as_general(least_keys_late, sql, "group")


def run_rows(n, start, seed, run_lengths=(1, 7)):
    """Keys in ascending runs of a few rows each from `start` (the next free
    key comes back); order-sensitive floats with NaN, -0.0 and NULLs, small
    integers, and a column whose sum passes 64 bits for one key."""
    rnd = random.Random(seed)
    keys, key = [], start
    while len(keys) < n:
        keys += [key] * rnd.randint(*run_lengths)
        key += rnd.randint(1, 3)
    keys = keys[:n]
    return {
        "k": keys,
        "w": [None if rnd.random() < 0.05 else rnd.randint(-9, 9) for _ in range(n)],
        "h": [2**62 if k == start + 1 else 1 for k in keys],
        "x": [None if rnd.random() < 0.05 else float("nan") if rnd.random() < 0.002
              else rnd.choice([rnd.randint(0, 200) / 4, 1e16, -1e16, -0.0, 50.0]) for _ in range(n)],
    }, key


@pytest.fixture(scope="module", params=["in order", "a key over row groups", "a key falls", "a NULL key",
                                        "tail below"])
def key_runs(request, tmp_path_factory):
    """Keys in runs through the file, in row groups of several stores and an
    unmapped tail stored last; or the same with one fault that makes the
    run-by-run fold step aside."""
    path = tmp_path_factory.mktemp("runs")
    db = open_db(path, "file")
    db.create_table("r", {"k": "int64", "w": "int64", "h": "int64", "x": "float64"})
    db.use_table("r")
    key = 10
    for part in range(3):
        rows, key = run_rows(30_000, key, part)
        if request.param == "a key over row groups":
            # One key from late in the first row group, over the whole second, into the third.
            if part == 1:
                rows["k"][1_000:] = [key] * 29_000
            if part == 2:
                rows["k"][:8_000] = [rows["k"][0]] * 8_000
        if part == 1 and request.param == "a key falls":
            rows["k"][20_000] = rows["k"][19_999] - 1
        if part == 2 and request.param == "a NULL key":
            rows["k"][7] = None
        db.store_columnar(rows)
        db.flush()
    tail, _ = run_rows(9_000, 0 if request.param == "tail below" else key, 9)
    db.store_columnar(tail)
    db.close()
    db = fused_off(open_db(path, "file"))
    db.use_table("r")
    yield db
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT k, COUNT(*), COUNT(x), SUM(x), AVG(x), MIN(x), MAX(x), SUM(w), MIN(w), MAX(w) FROM r GROUP BY k",
    "SELECT k FROM r GROUP BY k HAVING SUM(x) > 100",
    "SELECT k, SUM(x) FROM r GROUP BY k HAVING SUM(x) >= 30.5 AND 4 <= COUNT(*)",
    "SELECT k, SUM(w) FROM r GROUP BY k HAVING MAX(x) < 1e15 AND MIN(w) > -3 ORDER BY k DESC LIMIT 7",
    "SELECT k FROM r GROUP BY k HAVING MAX(w) = 9.0 AND COUNT(w) < 3",
    "SELECT k FROM r GROUP BY k HAVING SUM(x) > 9007199254740993",
    "SELECT k, COUNT(*) FROM r GROUP BY k HAVING COUNT(*) > 1000000",
    "SELECT k FROM r GROUP BY k HAVING SUM(h) > 0",
    "SELECT k, SUM(w) FROM r GROUP BY k HAVING SUM(w) > 2 OR COUNT(*) = 1",
])
def test_keys_in_runs_answer_as_the_general_road(key_runs, sql):
    """Folded run by run or not (the "runs" switch), and with HAVING's
    comparisons told to the scan, the answer is the general road's."""
    db = key_runs
    routed, without_runs = routed_and_general(db, sql, "runs")
    assert routed == without_runs, sql
    assert routed == assert_same_as_general(db, sql, "group"), sql
    if "SUM(h)" not in sql:
        assert route_taken(db, sql) == "fast_numeric_group_by"


def dense_rows(n, low, span, seed):
    """Keys drawn from [low, low + span), the range's ends among them late,
    NULL now and then."""
    rnd = random.Random(seed)
    keys = [None if rnd.random() < 0.02 else rnd.randrange(low, low + span) for _ in range(n)]
    keys[-3], keys[-2] = low, low + span - 1
    return {"k": keys, "x": [rnd.uniform(-9, 9) for _ in range(n)]}


# (where the rows are, compression): every place but the file's row groups
# sends the statement past the counting by key.
DENSE_STATES = [("file", "none"), ("file", "zstd"), ("log_rows", "none"), ("pending_rows", "none"),
                ("deletes", "none"), ("updates", "lz4")]


@pytest.fixture(scope="module", params=DENSE_STATES, ids=lambda p: "-".join(p))
def dense_keys(request, tmp_path_factory):
    """70,000 rows over 70,000 keys from -30,000 in three row groups, then
    left where the parameter says."""
    state, codec = request.param
    db = key_limit_off(fused_off(open_db(tmp_path_factory.mktemp("dense"), "file")))
    db.create_table("d", {"k": "int64", "x": "float64"})
    db.use_table("d")
    db.set_compression(codec)
    for part in range(3):
        db.store_columnar(dense_rows(70_000 // 3, -30_000, 70_000, part))
        if state != "log_rows":
            db.flush()
    if state == "pending_rows":
        db.store({"k": 7, "x": 1.0})
        db.store({"k": 40_000, "x": 1.0})
    elif state == "deletes":
        db.execute("DELETE FROM d WHERE k % 7 = 3")
    elif state == "updates":
        db.execute("UPDATE d SET k = k + 1 WHERE k % 5 = 2")
    yield db, state
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT k, COUNT(*) FROM d GROUP BY k",
    "SELECT COUNT(*) FROM d GROUP BY k",
    "SELECT k, COUNT(*) AS c FROM d GROUP BY k HAVING COUNT(*) > 2 ORDER BY c DESC, k NULLS FIRST LIMIT 15",
    "SELECT k FROM d GROUP BY k ORDER BY k DESC NULLS LAST LIMIT 5",
])
def test_counts_over_a_dense_key_range_answer_as_the_general_road(dense_keys, sql):
    """COUNT(*) alone over a key range about as wide as the rows are many,
    counted slot by slot: groups by first appearance, the NULL group among
    them, the range's ends included."""
    db, state = dense_keys
    if state == "file":
        assert route_taken(db, sql) == "fast_numeric_group_by"
    got = assert_same_as_general(db, sql, "group")
    if "LIMIT" not in sql and "k," in sql:
        assert len(got["k"]) > 40_000 and None in got["k"] and -30_000 in got["k"] and 39_999 in got["k"]


def many_rows_per_slot(n, seed):
    """Keys in [-2,000, 2,500) and, late in the file, one row of 3,100 (a
    range of 5,101 keys: past the slots held for any table, within those
    held for a table of many rows per key); floats whose sum tells one
    order of adding from another; NULL keys now and then."""
    rnd = random.Random(seed)
    keys = [None if rnd.random() < 0.01 else rnd.randrange(-2_000, 2_500) for _ in range(n)]
    keys[n - 5] = 3_100
    return {"k": keys, "x": [None if rnd.random() < 0.02 else rnd.choice([1e16, -1e16, 1.0, 0.25, -3.5, 7.0])
                             for _ in range(n)], "i": [rnd.randrange(-50, 50) for _ in range(n)]}


@pytest.fixture(scope="module", params=["file", "deletes"])
def many_per_slot(request, tmp_path_factory):
    """700,000 rows in five row groups over 5,101 keys (137 rows a key)."""
    db = key_limit_off(fused_off(open_db(tmp_path_factory.mktemp("per_slot"), "file")))
    db.create_table("w", {"k": "int64", "x": "float64", "i": "int64"})
    db.use_table("w")
    for part in range(5):
        db.store_columnar(many_rows_per_slot(140_000, part))
        db.flush()
    if request.param == "deletes":
        db.execute("DELETE FROM w WHERE i = 7 OR k = 3100")
    yield db
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT k, COUNT(*), SUM(x), AVG(x) FROM w GROUP BY k",
    "SELECT k, MIN(x), MAX(i), SUM(i), COUNT(x) FROM w GROUP BY k ORDER BY k NULLS FIRST",
])
def test_a_wide_key_range_over_many_rows_answers_as_the_general_road(many_per_slot, sql):
    """A key range wider than the slots held for every table, folded slot by
    slot because the rows are many to a slot: the float sums added in row
    order as the general road adds them, the NULL group, the late key."""
    db = many_per_slot
    assert route_taken(db, sql) == "fast_numeric_group_by"
    got = assert_same_as_general(db, sql, "group")
    assert None in got["k"] and len(got["k"]) > 4_000
