"""Set operations, DISTINCT and DISTINCT ON, window functions and WITH
[RECURSIVE] through `execute`, checked against sqlite3 on the same rows:
random tables (NULLs, duplicates, dates, timestamps, Int32 and UInt64 keys)
and random statements, plus the rules a differential run cannot show
(NaN order, the engine's own window meanings, errors)."""

import math
import random
import sqlite3
import threading

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows
from zarndb._core import ZarnStorage

try:
    import duckdb as _duckdb
except ImportError:  # DuckDB is optional: sqlite3 covers the rest
    _duckdb = None

SCHEMA = {"id": "int64", "g": "string", "k": "int32", "u": "uint64", "d": "date", "ts": "timestamp",
          "x": "float64", "v": "int64"}
COLUMNS = list(SCHEMA)
TEXTS = ["a", "ab", "a\x01b", "", "b", "B"]


def random_rows(n, seed, first_id):
    rnd = random.Random(seed)

    def maybe(value):
        return None if rnd.random() < 0.15 else value

    return [{
        "id": first_id + i,
        "g": maybe(rnd.choice(TEXTS)),
        "k": maybe(rnd.choice([0, 1, -1, 7, 2**31 - 1])),
        "u": maybe(rnd.choice([0, 3, 2**40, 2**62])),
        "d": maybe(rnd.choice([0, 19000, 19001, -5])),
        "ts": maybe(rnd.choice([0, 1_700_000_000_000_000, 1_700_000_000_000_001, -1])),
        "x": maybe(rnd.choice([0.0, -0.0, 1.5, -2.25, 1e10])),
        "v": maybe(rnd.randint(-50, 50)),
    } for i in range(n)]


def sqlite_table(lite, name, rows):
    lite.execute(f"CREATE TABLE {name} (id INTEGER, g TEXT, k INTEGER, u INTEGER, d INTEGER, ts INTEGER, x REAL, "
                 "v INTEGER)")
    lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     [tuple(r[c] for c in COLUMNS) for r in rows])


@pytest.fixture(scope="module", params=["memory", "flushed"])
def pair(request, tmp_path_factory):
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("relational"))
    lite = sqlite3.connect(":memory:")
    # s shares many rows with t, so that set operations find matches.
    t_rows = random_rows(120, 1, 0)
    s_rows = [dict(r, id=r["id"] + 1000) for r in t_rows[::3]] + random_rows(40, 2, 2000)
    edges = [{"src": a, "dst": b} for a, b in [(1, 2), (2, 3), (3, 1), (3, 4), (5, 6), (4, 4)]]
    lite.execute("CREATE TABLE e (src INTEGER, dst INTEGER)")
    lite.executemany("INSERT INTO e VALUES (:src, :dst)", edges)
    for name, schema, rows in (("t", SCHEMA, t_rows), ("s", SCHEMA, s_rows),
                               ("e", {"src": "int64", "dst": "int64"}, edges)):
        db.create_table(name, schema)
        db.use_table(name)
        for row in rows:
            db.store(row)
        if name != "e":
            sqlite_table(lite, name, rows)
        if request.param == "flushed":
            db.flush()
    yield db, lite
    db.close()


def assert_same(got, want, ordered, sql):
    assert same_rows(got, want, ordered), (sql, got, want)


# Column lists that have one type on both sides of a set operation.
SET_COLUMNS = ["g", "k", "u", "d", "ts", "x", "v", "g, k", "d, ts", "k, u, g", "g, x", "v * 2, g"]
WHERES = ["", " WHERE v > 0", " WHERE k IS NULL", " WHERE g >= 'a'", " WHERE x < 2"]


def test_random_set_operations_match_sqlite(pair):
    db, lite = pair
    rnd = random.Random(7)
    for _ in range(120):
        cols = rnd.choice(SET_COLUMNS)
        op = rnd.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
        left, right = rnd.sample(["t", "s"], 2)
        sql = f"SELECT {cols} FROM {left}{rnd.choice(WHERES)} {op} SELECT {cols} FROM {right}{rnd.choice(WHERES)}"
        n = len(cols.split(","))
        ordered = rnd.random() < 0.4
        lite_sql = sql
        if ordered:
            # Whole rows as keys: the order is total.
            order = ", ".join(f"{i + 1} {'DESC' if rnd.random() < 0.5 else 'ASC'}" for i in range(n))
            names = [c.strip() for c in cols.split(",")]
            if not any("*" in c for c in names):
                order_z = ", ".join(f"{c} {'DESC NULLS FIRST' if 'DESC' in o else 'ASC NULLS LAST'}"
                                    for c, o in zip(names, order.split(", ")))
                limit = f" LIMIT {rnd.randint(0, 8)}" if rnd.random() < 0.5 else ""
                sql += f" ORDER BY {order_z}{limit}"
                lite_sql += f" ORDER BY {order_z}{limit}"
            else:
                ordered = False
        want = [tuple(r) for r in lite.execute(lite_sql).fetchall()]
        assert_same(zarn_rows(db, sql), want, ordered, sql)


@pytest.mark.parametrize("sql,columns", [
    # The left branch names the columns, the right one when the left has no rows.
    ("SELECT g AS a, v AS b FROM t WHERE id < 3 UNION SELECT g AS c, v AS d FROM s", ["a", "b"]),
    ("SELECT g AS a, v AS b FROM t WHERE id < 0 UNION SELECT g AS c, v AS d FROM s", ["c", "d"]),
    ("SELECT g AS a FROM t UNION ALL SELECT g FROM s ORDER BY a LIMIT 5 OFFSET 100000", ["a"]),
    ("SELECT g AS a FROM t WHERE id < 0 INTERSECT SELECT g FROM s", ["a"]),
])
def test_set_operation_result_names(pair, sql, columns):
    db, _ = pair
    assert list(db.execute(sql)["columns_dict"]) == columns


@pytest.mark.parametrize("op", ["INTERSECT ALL", "EXCEPT ALL"])
def test_all_forms_keep_every_left_row_by_its_match(pair, op):
    # INTERSECT ALL keeps every left row that has a match, EXCEPT ALL every
    # one that has none, whatever the right side's count.
    db, lite = pair
    for cols in ["g", "k, d", "ts, x", "u"]:
        sql = f"SELECT {cols} FROM t {op} SELECT {cols} FROM s"
        right = set(lite.execute(f"SELECT {cols} FROM s").fetchall())
        want = [r for r in lite.execute(f"SELECT {cols} FROM t").fetchall() if (r in right) == (op == "INTERSECT ALL")]
        assert_same(zarn_rows(db, sql), want, False, sql)


def test_random_distinct_matches_sqlite(pair):
    db, lite = pair
    rnd = random.Random(8)
    for _ in range(60):
        cols = ", ".join(rnd.sample(["g", "k", "u", "d", "ts", "x", "v * 2"], rnd.randint(1, 3)))
        sql = f"SELECT DISTINCT {cols} FROM {rnd.choice(['t', 's'])}{rnd.choice(WHERES)}"
        assert_same(zarn_rows(db, sql), [tuple(r) for r in lite.execute(sql).fetchall()], False, sql)


def test_random_distinct_on_keeps_first_row_in_order(pair):
    db, lite = pair
    rnd = random.Random(9)
    for _ in range(40):
        keys = rnd.sample(["g", "k", "d", "ts", "u"], rnd.randint(1, 2))
        order_col = rnd.choice(["v", "x", "ts"])
        desc = rnd.random() < 0.5
        direction = "DESC NULLS FIRST" if desc else "ASC NULLS LAST"
        where = rnd.choice(WHERES)
        order = ", ".join(f"{k} ASC NULLS LAST" for k in keys) + f", {order_col} {direction}, id"
        sql = f"SELECT DISTINCT ON ({', '.join(keys)}) id, {', '.join(keys)}, v FROM t{where} ORDER BY {order}"
        rows = lite.execute(f"SELECT id, {', '.join(keys)}, v FROM t{where} ORDER BY {order}").fetchall()
        seen, want = set(), []
        for r in rows:
            key = r[1:1 + len(keys)]
            if key not in seen:
                seen.add(key)
                want.append(r)
        assert_same(zarn_rows(db, sql), want, True, sql)


# (engine text, sqlite text); {p} partition, {o} ordering in each dialect.
WINDOW_FUNCTIONS = [
    ("ROW_NUMBER() OVER ({p} ORDER BY {o}, id)", "ROW_NUMBER() OVER ({p} ORDER BY {o}, id)"),
    ("RANK() OVER ({p} ORDER BY {o})", "RANK() OVER ({p} ORDER BY {o})"),
    ("DENSE_RANK() OVER ({p} ORDER BY {o})", "DENSE_RANK() OVER ({p} ORDER BY {o})"),
    ("PERCENT_RANK() OVER ({p} ORDER BY {o})", "PERCENT_RANK() OVER ({p} ORDER BY {o})"),
    ("CUME_DIST() OVER ({p} ORDER BY {o})", "CUME_DIST() OVER ({p} ORDER BY {o})"),
    ("LAG(v) OVER ({p} ORDER BY {o}, id)", "LAG(v) OVER ({p} ORDER BY {o}, id)"),
    ("LAG(k, 2) OVER ({p} ORDER BY {o}, id)", "LAG(k, 2) OVER ({p} ORDER BY {o}, id)"),
    ("LEAD(x, 3) OVER ({p} ORDER BY {o}, id)", "LEAD(x, 3) OVER ({p} ORDER BY {o}, id)"),
    ("FIRST_VALUE(v) OVER ({p} ORDER BY {o}, id)", "FIRST_VALUE(v) OVER ({p} ORDER BY {o}, id)"),
    ("LAST_VALUE(x) OVER ({p} ORDER BY {o}, id)", "LAST_VALUE(x) OVER ({p} ORDER BY {o}, id)"),
    ("NTH_VALUE(v, 2) OVER ({p} ORDER BY {o}, id)", "NTH_VALUE(v, 2) OVER ({p} ORDER BY {o}, id)"),
    ("LAST_VALUE(x) OVER ({p} ORDER BY {o}, id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)",
     "LAST_VALUE(x) OVER ({p} ORDER BY {o}, id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)"),
    ("SUM(v) OVER ({p} ORDER BY {o}, id)", "SUM(v) OVER ({p} ORDER BY {o}, id)"),
    ("SUM(x) OVER ({p} ORDER BY {o}, id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
     "SUM(x) OVER ({p} ORDER BY {o}, id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"),
    ("SUM(v) OVER ({p} ORDER BY {o}, id RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
     "SUM(v) OVER ({p} ORDER BY {o}, id RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"),
    ("SUM(k) OVER ({p} ORDER BY {o}, id ROWS UNBOUNDED PRECEDING)",
     "SUM(k) OVER ({p} ORDER BY {o}, id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"),
    ("RUNNING_SUM(k) OVER ({p} ORDER BY {o}, id)",
     "COALESCE(SUM(k) OVER ({p} ORDER BY {o}, id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), 0)"),
    ("SUM(k) OVER ({p})", "SUM(k) OVER ({p})"),
    ("AVG(v) OVER ({p})", "AVG(v) OVER ({p})"),
    ("COUNT(v) OVER ({p})", "COUNT(v) OVER ({p})"),
    ("MIN(x) OVER ({p})", "MIN(x) OVER ({p})"),
    # The default frame with ORDER BY ends at the current row's last peer.
    ("MAX(k) OVER ({p} ORDER BY {o})", "MAX(k) OVER ({p} ORDER BY {o})"),
    ("COUNT(*) OVER ({p} ORDER BY {o})", "COUNT(*) OVER ({p} ORDER BY {o})"),
    ("AVG(x) OVER ({p} ORDER BY {o}, id ROWS BETWEEN 2 PRECEDING AND 1 FOLLOWING)",
     "AVG(x) OVER ({p} ORDER BY {o}, id ROWS BETWEEN 2 PRECEDING AND 1 FOLLOWING)"),
]
PARTITIONS = ["", "PARTITION BY g", "PARTITION BY ts", "PARTITION BY d, k", "PARTITION BY u", "PARTITION BY nope"]
ORDERS = ["d", "ts DESC", "x", "g DESC", "k", "u"]


def lite_order(o):
    # The engine puts NULLs last ascending and first descending.
    return o + (" NULLS FIRST" if o.endswith("DESC") else " NULLS LAST")


def test_random_window_functions_match_sqlite(pair):
    db, lite = pair
    rnd = random.Random(10)
    for _ in range(150):
        chosen = rnd.sample(WINDOW_FUNCTIONS, rnd.randint(1, 3))
        part = rnd.choice(PARTITIONS)
        lite_part = "" if "nope" in part else part
        order = rnd.choice(ORDERS)
        where = rnd.choice(WHERES)
        items = [z.format(p=part, o=order) + f" AS w{i}" for i, (z, _) in enumerate(chosen)]
        lite_items = [s.format(p=lite_part, o=lite_order(order)) + f" AS w{i}" for i, (_, s) in enumerate(chosen)]
        sql = f"SELECT id, {', '.join(items)} FROM t{where} ORDER BY id"
        want = [tuple(r) for r in lite.execute(f"SELECT id, {', '.join(lite_items)} FROM t{where} ORDER BY id")]
        assert_same(zarn_rows(db, sql), want, True, sql)


def test_ntile_and_wrapped_windows(pair):
    db, lite = pair
    # NTILE as SQL has it: the first (rows % 4) buckets hold one row more.
    want = [tuple(r) for r in lite.execute(
        "SELECT id, NTILE(4) OVER (PARTITION BY g ORDER BY v NULLS LAST, id), "
        "ROW_NUMBER() OVER (PARTITION BY g ORDER BY v NULLS LAST, id) * 10 + 1 FROM t ORDER BY id")]
    sql = ("SELECT id, NTILE(4) OVER (PARTITION BY g ORDER BY v, id) AS b, "
           "ROW_NUMBER() OVER (PARTITION BY g ORDER BY v, id) * 10 + 1 AS w FROM t ORDER BY id")
    assert zarn_rows(db, sql) == want
    got = db.execute("SELECT *, ROW_NUMBER() OVER (ORDER BY id DESC) FROM t ORDER BY row_number LIMIT 2")
    assert list(got["columns_dict"]) == list(db.execute("SELECT * FROM t LIMIT 1")["columns_dict"]) + ["row_number"]
    assert got["columns_dict"]["id"] == [119, 118]


def test_ntile_needs_a_positive_count(pair):
    db, _ = pair
    with pytest.raises(Exception, match="argument of NTILE must be greater than zero"):
        db.execute("SELECT NTILE(0) OVER (ORDER BY id) FROM t")


# (engine text, sqlite text, ordered): windows over one row per group.
GROUPED_WINDOWS = [
    ("SELECT g, SUM(v) AS s, RANK() OVER (ORDER BY SUM(v) DESC) AS r FROM t GROUP BY g",
     "SELECT g, SUM(v) AS s, RANK() OVER (ORDER BY SUM(v) DESC NULLS FIRST) AS r FROM t GROUP BY g", False),
    ("SELECT g, COUNT(*) AS c, ROW_NUMBER() OVER (ORDER BY g) AS rn FROM t GROUP BY g ORDER BY rn",
     "SELECT g, COUNT(*) AS c, ROW_NUMBER() OVER (ORDER BY g NULLS LAST) AS rn FROM t GROUP BY g ORDER BY rn", True),
    ("SELECT k, d, MAX(v) AS m, DENSE_RANK() OVER (PARTITION BY k ORDER BY m) AS r FROM t WHERE v > -20 "
     "GROUP BY k, d",
     "SELECT k, d, MAX(v) AS m, DENSE_RANK() OVER (PARTITION BY k ORDER BY MAX(v) NULLS LAST) AS r FROM t "
     "WHERE v > -20 GROUP BY k, d", False),
    ("SELECT g, SUM(v) AS s, SUM(s) OVER (ORDER BY g) AS run FROM t GROUP BY g HAVING COUNT(*) > 5",
     "SELECT g, SUM(v) AS s, COALESCE(SUM(SUM(v)) OVER (ORDER BY g NULLS LAST ROWS BETWEEN UNBOUNDED PRECEDING "
     "AND CURRENT ROW), 0) AS run FROM t GROUP BY g HAVING COUNT(*) > 5", False),
    ("SELECT d, COUNT(*) AS c, LAG(c) OVER (ORDER BY d) AS prev FROM t GROUP BY d ORDER BY d DESC LIMIT 3",
     "SELECT d, COUNT(*) AS c, LAG(COUNT(*)) OVER (ORDER BY d NULLS LAST) AS prev FROM t GROUP BY d "
     "ORDER BY d DESC NULLS FIRST LIMIT 3", True),
    ("SELECT COUNT(*) AS c, ROW_NUMBER() OVER () AS rn FROM t", "SELECT COUNT(*) AS c, ROW_NUMBER() OVER () AS rn FROM t",
     True),
]


@pytest.mark.parametrize("sql,lite_sql,ordered", GROUPED_WINDOWS)
def test_windows_over_grouped_rows_match_sqlite(pair, sql, lite_sql, ordered):
    db, lite = pair
    assert_same(zarn_rows(db, sql), [tuple(r) for r in lite.execute(lite_sql)], ordered, sql)


def test_window_order_puts_nan_after_numbers_and_null_last(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("n", {"x": "float64", "ts": "timestamp"})
    db.use_table("n")
    for x, ts in [(float("nan"), 3), (None, 1), (float("inf"), 2), (-1.0, 3), (-0.0, None), (0.0, 1)]:
        db.store({"x": x, "ts": ts})
    got = db.execute("SELECT x, RANK() OVER (ORDER BY x) AS r, "
                     "DENSE_RANK() OVER (PARTITION BY ts ORDER BY x DESC) AS dr FROM n ORDER BY r")["columns_dict"]
    assert got["x"][:4] == [-1.0, 0.0, 0.0, math.inf] and math.isnan(got["x"][4]) and got["x"][5] is None
    assert got["r"] == [1, 2, 2, 4, 5, 6]
    # Descending within ts: NaN before -1.0 (ts 3), NULL before 0.0 (ts 1).
    assert got["dr"] == [2, 1, 2, 1, 1, 1]
    db.close()


CTES = [
    "WITH c AS (SELECT g, v FROM t WHERE v > 0) SELECT g, v FROM c WHERE g IS NOT NULL",
    "WITH c AS (SELECT g, v FROM t WHERE v > 0) SELECT g FROM c UNION ALL SELECT g FROM c",
    "WITH c(a, b) AS (SELECT k, d FROM t) SELECT a, b FROM c WHERE a > 0",
    "WITH c AS (SELECT k FROM t), e2 AS (SELECT k FROM c WHERE k > 0) SELECT k, COUNT(*) FROM e2 GROUP BY k",
    "WITH c AS (SELECT g FROM t INTERSECT SELECT g FROM s) SELECT * FROM c",
    "WITH c AS (SELECT v FROM t) SELECT v FROM s WHERE v IN (SELECT v FROM c)",
    "WITH unused AS (SELECT nope FROM nowhere) SELECT COUNT(*) FROM t",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 50) SELECT n FROM r",
    "WITH RECURSIVE r(n, total) AS (SELECT 1, 1 UNION ALL SELECT n + 1, total + n + 1 FROM r WHERE n < 20) "
    "SELECT n, total FROM r WHERE n > 10",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) "
    "SELECT a.n FROM r a WHERE a.n IN (SELECT n FROM r WHERE n > 2)",
    "WITH RECURSIVE r AS (SELECT id FROM t WHERE id < 3) SELECT id FROM r",
    "WITH RECURSIVE r(n, m) AS (SELECT 1, NULL UNION ALL SELECT n + 1, 'x' FROM r WHERE n < 3) SELECT n, m FROM r",
    "SELECT NULL AS a UNION SELECT g FROM t",
    "WITH RECURSIVE r(n) AS (SELECT id FROM t WHERE id < 0 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r",
    "WITH c AS (SELECT g, v, k FROM t) SELECT c.g, c.v FROM c WHERE c.v > 0",
    "WITH c AS (SELECT g, v, k, v * 2 AS w FROM t) SELECT c.g, c.k FROM c "
    "WHERE c.k IN (SELECT c.k FROM c WHERE c.w > 10)",
    # A derived table with its own WITH, also joined.
    "SELECT * FROM (WITH x AS (SELECT 1 AS a) SELECT a FROM x) q",
    "SELECT q.g, q.n, s.v FROM (WITH c AS (SELECT g, COUNT(*) AS n FROM t GROUP BY g) SELECT g, n FROM c) q "
    "JOIN s ON s.g = q.g",
    "SELECT s.g, q.n FROM s JOIN (WITH c AS (SELECT g, COUNT(*) AS n FROM t GROUP BY g) SELECT g, n FROM c) q "
    "ON q.g = s.g",
]


@pytest.mark.parametrize("sql", CTES)
def test_with_matches_sqlite(pair, sql):
    db, lite = pair
    assert_same(zarn_rows(db, sql), [tuple(r) for r in lite.execute(sql)], False, sql)


@pytest.mark.parametrize("start,reached", [(1, [1, 2, 3, 4]), (5, [5, 6]), (4, [4]), (9, [9])])
def test_recursive_union_walks_a_cycle_once_and_leaves_nothing_behind(pair, start, reached):
    # sqlite3 refuses the self reference inside IN (...): the walk is checked
    # against the graph itself.
    db, _ = pair
    sql = (f"WITH RECURSIVE r(n) AS (SELECT {start} UNION SELECT dst FROM e WHERE src IN (SELECT n FROM r)) "
           "SELECT n FROM r")
    assert sorted(zarn_rows(db, sql)) == [(n,) for n in reached]
    # The private tables are gone: the names resolve to nothing afterwards.
    with pytest.raises(Exception, match="does not exist"):
        db.execute("SELECT * FROM r")


@pytest.mark.parametrize("sql", [
    # Thousands of rows kept, NULL beside text, integral floats beside
    # integers: each row is new exactly when sqlite3 calls it new.
    "WITH RECURSIVE r(n, s, f) AS (SELECT 0, 'a', 0.0 UNION SELECT (n * 7 + 3) % 5000, "
    "CASE WHEN n % 3 = 0 THEN NULL ELSE s END, (n % 40) / 2.0 FROM r) SELECT n, s, f FROM r",
    "WITH RECURSIVE r(n, m) AS (SELECT 1, 1.0 UNION SELECT (n * 3) % 1000 + (n % 7), n % 2 * 1.0 FROM r) "
    "SELECT n, m FROM r",
])
def test_recursive_union_keeps_each_new_row_once(pair, sql):
    db, lite = pair
    assert_same(zarn_rows(db, sql), [tuple(r) for r in lite.execute(sql)], False, sql)


def test_recursion_may_use_every_iteration_up_to_the_cap(pair):
    db, _ = pair
    sql = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < {}) SELECT COUNT(*) AS c FROM r"
    assert db.execute(sql.format(1001))["columns_dict"]["c"] == [1001]  # the anchor and 1000 iterations
    with pytest.raises(Exception, match="Recursive CTE 'r' did not finish within 1000 iterations"):
        db.execute(sql.format(1002))


ERRORS = [
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT COUNT(*) FROM r", "1000 iterations"),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT 1) SELECT n FROM r", None),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT nope + 1 FROM r WHERE n < 3) SELECT n FROM r", "nope"),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1, 2 FROM r WHERE n < 3) SELECT n FROM r",
     "the step returns 2 columns, the anchor 1"),
    ("SELECT MEDIAN(v) OVER (PARTITION BY g) FROM t", "Unsupported window function: MEDIAN"),
    ("SELECT RUNNING_SUM(v) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
     "Unsupported window frame for RUNNING_SUM"),
    ("SELECT *, RANK() OVER (ORDER BY g) FROM t GROUP BY g", "A star beside window functions over grouped rows"),
    ("SELECT nope, ROW_NUMBER() OVER (ORDER BY id) FROM t", "Projected column 'nope' does not exist"),
    ("SELECT g FROM t UNION SELECT g, k FROM t", "Set operation requires same number of columns"),
    ("SELECT v FROM t UNION SELECT x FROM t", "int64 and double"),
]


@pytest.mark.parametrize("sql,message", ERRORS)
def test_errors_are_clear(pair, sql, message):
    db, _ = pair
    if message is None:
        # Not an error: a union without a self reference is an ordinary one.
        assert sorted(zarn_rows(db, sql)) == [(1,)]
        return
    with pytest.raises(Exception, match=message):
        db.execute(sql)


def test_window_items_are_produced_never_dropped(pair):
    db, _ = pair
    got = db.execute("SELECT * EXCLUDE (g, ts), COLUMNS('^[gk]$'), v + 1, ROW_NUMBER() OVER (ORDER BY id) AS rn "
                     "FROM t WHERE id < 3 ORDER BY rn")["columns_dict"]
    assert "g" in got and "k" in got and "d" in got and "expression" in got and got["rn"] == [1, 2, 3]


@pytest.fixture(scope="module")
def lateral_db(tmp_path_factory):
    db = ZarnStorage(str(tmp_path_factory.mktemp("lateral") / "db"))
    db.create_table("l", {"id": "int64", "s": "string", "n": "int64"})
    db.use_table("l")
    for row in [{"id": 1, "s": "a,b", "n": 5}, {"id": 2, "s": "", "n": 6}, {"id": 3, "s": None, "n": 7},
                {"id": 4, "s": "x,,y,", "n": None}]:
        db.store(row)
    yield db
    db.close()


LATERAL = [
    ("SELECT id, p FROM l LATERAL VIEW EXPLODE(SPLIT(s, ',')) v AS p",
     [(1, "a"), (1, "b"), (2, ""), (4, "x"), (4, ""), (4, "y"), (4, "")]),
    ("SELECT id, p FROM l LATERAL VIEW OUTER EXPLODE(SPLIT(s, ',')) v AS p WHERE id < 4",
     [(1, "a"), (1, "b"), (2, ""), (3, None)]),
    ("SELECT id, i, p FROM l LATERAL VIEW POSEXPLODE(SPLIT(s, ',')) v AS i, p WHERE id = 4",
     [(4, 0, "x"), (4, 1, ""), (4, 2, "y"), (4, 3, "")]),
    ("SELECT id, k, v FROM l LATERAL VIEW STACK(2, 'a', 1, 'b', 2) st AS k, v WHERE id < 3",
     [(1, "a", 1), (2, "a", 1), (1, "b", 2), (2, "b", 2)]),
    ("SELECT id, v FROM l LATERAL VIEW STACK(2, n, 2.5) st AS v WHERE id > 2",
     [(3, 7.0), (4, None), (3, 2.5), (4, 2.5)]),
    ("SELECT id, v FROM l LATERAL VIEW STACK(2, 'x', n) st AS v WHERE id = 1", [(1, "x"), (1, None)]),
    ("SELECT p, COUNT(*) AS c FROM l LATERAL VIEW EXPLODE(SPLIT(s, ',')) v AS p GROUP BY p ORDER BY p",
     [("", 3), ("a", 1), ("b", 1), ("x", 1), ("y", 1)]),
    ("SELECT id, p, ROW_NUMBER() OVER (PARTITION BY id ORDER BY p DESC) AS rn "
     "FROM l LATERAL VIEW EXPLODE(SPLIT(s, ',')) v AS p WHERE id = 1", [(1, "a", 2), (1, "b", 1)]),
    ("SELECT id, p, q FROM l LATERAL VIEW EXPLODE(SPLIT(s, ',')) v AS p "
     "LATERAL VIEW EXPLODE(SPLIT(p, 'b')) w AS q WHERE id = 1", [(1, "a", "a"), (1, "b", ""), (1, "b", "")]),
    ("SELECT id, p FROM l LATERAL VIEW EXPLODE(SPLIT(s, ',')) v AS p WHERE id > 10", []),
]


@pytest.mark.parametrize("sql,want", LATERAL)
def test_lateral_views_expand_rows(lateral_db, sql, want):
    assert_same(zarn_rows(lateral_db, sql), want, False, sql)


@pytest.mark.parametrize("sql,message", [
    ("SELECT id FROM l LATERAL VIEW EXPLODE(n) v AS p", "EXPLODE currently requires a string or SPLIT result"),
    ("SELECT id FROM l LATERAL VIEW POSEXPLODE(n) v AS i, p", "POSEXPLODE currently requires a string or SPLIT result"),
])
def test_lateral_view_errors(lateral_db, sql, message):
    with pytest.raises(Exception, match=message):
        lateral_db.execute(sql)


def test_same_named_recursions_on_several_threads_keep_apart(pair):
    # Each execution works under its own private names.
    db, _ = pair
    errors, results = [], {}

    def run(limit):
        try:
            sql = f"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < {limit}) SELECT n FROM r"
            for _ in range(5):
                results.setdefault(limit, set()).add(tuple(v for (v,) in zarn_rows(db, sql)))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(limit,)) for limit in (20, 35, 50, 65)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == {limit: {tuple(range(1, limit + 1))} for limit in (20, 35, 50, 65)}


@pytest.mark.skipif(_duckdb is None, reason="DuckDB not installed")
def test_nan_floats_match_duckdb(tmp_path):
    # sqlite3 has no NaN: DuckDB orders it after every number and treats all
    # NaNs as one value, as the engine does.
    rnd = random.Random(12)
    values = [rnd.choice([float("nan"), None, 1.5, -2.0, float("inf"), 0.5]) for _ in range(60)]
    groups = [rnd.choice(["a", "b", None]) for _ in values]
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("f", {"id": "int64", "x": "float64", "g": "string"})
    db.use_table("f")
    for i, (x, g) in enumerate(zip(values, groups)):
        db.store({"id": i, "x": x, "g": g})
    duck = _duckdb.connect()
    duck.execute("CREATE TABLE f (id BIGINT, x DOUBLE, g VARCHAR)")
    duck.executemany("INSERT INTO f VALUES (?, ?, ?)", list(zip(range(len(values)), values, groups)))
    queries = [
        ("SELECT DISTINCT x FROM f", "SELECT DISTINCT x FROM f", False),
        ("SELECT x FROM f WHERE id < 30 INTERSECT SELECT x FROM f WHERE id >= 30",
         "SELECT x FROM f WHERE id < 30 INTERSECT SELECT x FROM f WHERE id >= 30", False),
        ("SELECT x, g FROM f WHERE id < 40 EXCEPT SELECT x, g FROM f WHERE id >= 40",
         "SELECT x, g FROM f WHERE id < 40 EXCEPT SELECT x, g FROM f WHERE id >= 40", False),
        ("SELECT DISTINCT ON (x) x, id FROM f ORDER BY x, id", "SELECT DISTINCT ON (x) x, id FROM f ORDER BY x, id",
         True),
        ("SELECT DISTINCT ON (g, x) g, x, id FROM f ORDER BY g NULLS LAST, x DESC NULLS FIRST, id",
         "SELECT DISTINCT ON (g, x) g, x, id FROM f ORDER BY g NULLS LAST, x DESC NULLS FIRST, id", True),
        ("SELECT id, RANK() OVER (PARTITION BY g ORDER BY x) AS r, "
         "ROW_NUMBER() OVER (ORDER BY x DESC, id) AS rn FROM f ORDER BY id",
         "SELECT id, RANK() OVER (PARTITION BY g ORDER BY x NULLS LAST) AS r, "
         "ROW_NUMBER() OVER (ORDER BY x DESC NULLS FIRST, id) AS rn FROM f ORDER BY id", True),
        ("SELECT id, LAG(x) OVER (ORDER BY x, id) AS l FROM f ORDER BY id",
         "SELECT id, LAG(x) OVER (ORDER BY x NULLS LAST, id) AS l FROM f ORDER BY id", True),
    ]

    def same(a, b):
        return (a is None and b is None) or (isinstance(a, float) and isinstance(b, float) and (
            (math.isnan(a) and math.isnan(b)) or a == b)) or a == b

    def key(r):
        return tuple((x is None, isinstance(x, float) and math.isnan(x), x if x is not None and x == x else 0)
                     for x in r)

    for zsql, dsql, ordered in queries:
        got, want = zarn_rows(db, zsql), [tuple(r) for r in duck.execute(dsql).fetchall()]
        if not ordered:
            got, want = sorted(got, key=key), sorted(want, key=key)
        assert len(got) == len(want) and all(
            all(same(a, b) for a, b in zip(g, w)) for g, w in zip(got, want)), (zsql, got, want)
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT a FROM big UNION SELECT a FROM big",
    "SELECT a FROM big INTERSECT SELECT a FROM big",
    "SELECT DISTINCT ON (a) a FROM big",
    "SELECT ROW_NUMBER() OVER (PARTITION BY a) AS r FROM big",
    "WITH RECURSIVE r(n) AS (SELECT a FROM big UNION SELECT n FROM r WHERE n < 0) SELECT COUNT(*) FROM r",
])
def test_grouping_rows_charges_the_statement_memory_budget(tmp_path, monkeypatch, sql):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("big", {"a": "int64"})
    db.use_table("big")
    db.store_columnar({"a": list(range(20_000))})
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "1")
    with pytest.raises(Exception, match="query memory budget exceeded"):
        db.execute(sql)
    monkeypatch.delenv("DODI_RIREV_IVADOD_OR")
    assert db.execute(sql)["columns_dict"]
    db.close()


# Set operations of two range filters over one text column, answered from
# one read of the table when the fast paths are on: both roads against
# sqlite3, with rows pending beside stored ones.
RANGE_SET_OPERATIONS = [
    "SELECT g FROM r WHERE v BETWEEN 1 AND 20 INTERSECT SELECT g FROM r WHERE v BETWEEN 10 AND 40",
    "SELECT g FROM r WHERE v BETWEEN -10 AND 10 EXCEPT SELECT g FROM r WHERE v BETWEEN 40 AND 44",
    "SELECT g FROM r WHERE x BETWEEN 0.5 AND 2.5 INTERSECT SELECT g FROM r WHERE x BETWEEN 2 AND 9 ORDER BY g",
    "SELECT g FROM r WHERE v = 3 UNION SELECT g FROM r WHERE v BETWEEN 7 AND 9 ORDER BY g DESC",
    "SELECT g FROM r WHERE v = 3 UNION ALL SELECT g FROM r WHERE v = 4 ORDER BY g DESC LIMIT 3",
    "SELECT g FROM r WHERE v BETWEEN 0 AND 30 UNION ALL SELECT g FROM r WHERE 31 = v ORDER BY g LIMIT 5 OFFSET 2",
    "SELECT g FROM r WHERE v BETWEEN 100 AND 200 INTERSECT SELECT g FROM r WHERE v BETWEEN 0 AND 300",
    # A NULL among the texts keeps the general road.
    "SELECT h FROM r WHERE v BETWEEN 1 AND 20 INTERSECT SELECT h FROM r WHERE v BETWEEN 10 AND 40",
]


@pytest.fixture(scope="module")
def ranges(tmp_path_factory):
    rnd = random.Random(3)
    rows = [{"g": rnd.choice(TEXTS), "h": rnd.choice(TEXTS + [None]), "v": rnd.choice([None] + list(range(-10, 45))),
             "x": rnd.choice([None, 0.5, 1.0, 2.0, 2.5, 9.0, 10.0])} for _ in range(90)]
    db = storage_of_kind("file", tmp_path_factory.mktemp("ranges"))
    db.create_table("r", {"g": "string", "h": "string", "v": "int64", "x": "float64"})
    db.use_table("r")
    for i, row in enumerate(rows):
        db.store(row)
        if i == 45:
            db.flush()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE r (g TEXT, h TEXT, v INTEGER, x REAL)")
    lite.executemany("INSERT INTO r VALUES (:g, :h, :v, :x)", rows)
    yield db, lite
    db.close()


@pytest.mark.parametrize("sql", RANGE_SET_OPERATIONS)
def test_range_set_operations_agree_on_both_roads(ranges, sql):
    db, lite = ranges
    want = [tuple(r) for r in lite.execute(sql)]
    assert want or "100 AND 200" in sql
    for switch in ("on", "off"):
        db.execute(f"SET VARIABLE zarn_set_operation_fast_paths = '{switch}'")
        try:
            assert_same(zarn_rows(db, sql), want, "ORDER BY" in sql, f"{sql} ({switch})")
        finally:
            db.execute("SET VARIABLE zarn_set_operation_fast_paths = 'on'")
