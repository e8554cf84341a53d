"""SELECT answers that SQL fixes, through `execute` and through the Arrow
result road, compared with sqlite3 (or DuckDB where sqlite3's dialect differs):
ORDER BY positions, output columns that share a name, aliases of one table,
NULL bounds of BETWEEN, DISTINCT aggregates over expressions, errors of
operands SQL does not evaluate, SELECT without FROM, integer edge cases, the
remainder operator, GROUP BY an arithmetic expression and CAST to REAL."""

import math
import sqlite3
import struct

import pyarrow as pa
import pytest

from zarndb._core import ZarnStorage

ROWS = [  # k, x, y, s
    (1, 10, 0, "b"), (1, 20, 2, "a"), (2, 5, 0, None), (2, 7, -1, "c"),
    (3, None, 4, "a"), (3, 9, None, "b"), (None, 3, 3, "d"), (4, -6, 2, None),
]


def norm(v):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, float):
        return None if math.isnan(v) else round(v, 9)
    return v


@pytest.fixture(scope="module", params=["memory", "flushed"])
def dbs(tmp_path_factory, request):
    path = tmp_path_factory.mktemp("answers")
    if request.param == "memory":
        db = ZarnStorage(f"zarndb_memory:{path.name}/db", drop_if_exists=True)
    else:
        db = ZarnStorage(str(path / "db"))
    db.create_table("t", {"k": "int64", "x": "int64", "y": "int64", "s": "string"})
    for k, x, y, s in ROWS:
        db.store({"k": k, "x": x, "y": y, "s": s})
    if request.param == "flushed":
        db.flush()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (k INTEGER, x INTEGER, y INTEGER, s TEXT)")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", ROWS)
    yield db, lite
    db.close()


def execute_rows(db, sql):
    cols = db.execute(sql)["columns_dict"]
    names = list(cols)
    n = len(cols[names[0]]) if names else 0
    return [tuple(norm(cols[c][r]) for c in names) for r in range(n)]


def arrow_rows(db, sql):
    table = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()
    columns = [c.to_pylist() for c in table.columns]
    return [tuple(norm(c[r]) for c in columns) for r in range(table.num_rows)]


def lite_rows(lite, sql):
    return [tuple(norm(v) for v in row) for row in lite.execute(sql).fetchall()]


def both_roads(db, sql):
    """The rows of `execute` and of the Arrow road, which must agree."""
    got = execute_rows(db, sql)
    assert arrow_rows(db, sql) == got, sql
    return got


def check(dbs, sql, lite_sql=None, ordered=True):
    db, lite = dbs
    got = both_roads(db, sql)
    want = lite_rows(lite, lite_sql or sql)
    if ordered:
        assert got == want, sql
    else:
        assert sorted(got, key=repr) == sorted(want, key=repr), sql


# --- ORDER BY a position --------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT x, k FROM t ORDER BY 1 NULLS LAST",
    "SELECT k, x FROM t ORDER BY 2 DESC NULLS FIRST",
    "SELECT s, x FROM t WHERE x > 0 ORDER BY 1 NULLS FIRST, 2 DESC",
    "SELECT x * -1, k FROM t ORDER BY 1 NULLS LAST",
    "SELECT -x AS x, k FROM t ORDER BY 1 NULLS LAST",
    "SELECT y AS x, x AS y FROM t ORDER BY 1 NULLS LAST, 2 NULLS LAST",
    "SELECT k, x FROM t ORDER BY 1 NULLS LAST, 2 NULLS LAST LIMIT 3 OFFSET 2",
    "SELECT * FROM (SELECT k, x FROM t) q ORDER BY 2 NULLS LAST",
    # grouped, aggregated, DISTINCT
    "SELECT k, SUM(x) FROM t GROUP BY k ORDER BY 2 DESC NULLS LAST, 1",
    "SELECT k, COUNT(*) AS n FROM t GROUP BY k ORDER BY 2, 1 NULLS FIRST",
    "SELECT s, MAX(y) - MIN(y) FROM t GROUP BY s ORDER BY 2 NULLS FIRST, 1 NULLS FIRST",
    "SELECT DISTINCT s FROM t ORDER BY 1 DESC NULLS LAST",
    "SELECT DISTINCT k, s FROM t ORDER BY 2 NULLS FIRST, 1 NULLS FIRST",
    # set operations
    "SELECT k, x FROM t UNION SELECT y, k FROM t ORDER BY 2 NULLS FIRST, 1 NULLS FIRST",
    "SELECT x FROM t UNION ALL SELECT y FROM t ORDER BY 1 DESC NULLS LAST",
    "SELECT k FROM t EXCEPT SELECT y FROM t ORDER BY 1 NULLS FIRST",
    "SELECT k, k FROM t UNION SELECT x, y FROM t ORDER BY 2 NULLS FIRST, 1 NULLS FIRST",
    # a self-join
    "SELECT a.x, b.x FROM t a JOIN t b ON a.k = b.k ORDER BY 1 NULLS FIRST, 2 NULLS FIRST",
    # windows, over rows and over groups
    "SELECT k, x, ROW_NUMBER() OVER (ORDER BY x NULLS LAST) AS r FROM t ORDER BY 3 DESC",
    "SELECT k, SUM(x) OVER (PARTITION BY k) AS sx FROM t ORDER BY 2 NULLS FIRST, 1 NULLS FIRST",
    "SELECT k, COUNT(*), ROW_NUMBER() OVER (ORDER BY k NULLS LAST) FROM t GROUP BY k ORDER BY 3 DESC",
])
def test_order_by_position(dbs, sql):
    check(dbs, sql)


def test_distinct_on_orders_by_position_as_by_name(dbs):
    db, _ = dbs
    by_name = both_roads(db, "SELECT DISTINCT ON (k) k, x FROM t ORDER BY k NULLS LAST, x DESC")
    assert both_roads(db, "SELECT DISTINCT ON (k) k, x FROM t ORDER BY 1 NULLS LAST, 2 DESC") == by_name
    assert by_name == [(1, 20), (2, 7), (3, None), (4, -6), (None, 3)]


def test_order_by_star_position(dbs):
    db, lite = dbs
    got = both_roads(db, "SELECT * FROM t ORDER BY 3 NULLS LAST, 2 NULLS LAST, _id")
    # The star shows _id first: position 3 is x.
    want = lite_rows(lite, "SELECT rowid, * FROM t ORDER BY x NULLS LAST, k NULLS LAST, rowid")
    assert [r[1:] for r in got] == [r[1:] for r in want]


@pytest.mark.parametrize("sql,position", [
    ("SELECT k, x FROM t ORDER BY 3", "3"),
    ("SELECT k FROM t ORDER BY 0", "0"),
    ("SELECT k, COUNT(*) FROM t GROUP BY k ORDER BY 5", "5"),
    ("SELECT DISTINCT k FROM t ORDER BY 2", "2"),
    ("SELECT k FROM t UNION SELECT x FROM t ORDER BY 2", "2"),
])
def test_order_by_position_outside_the_list_is_an_error(dbs, sql, position):
    db, _ = dbs
    for run in (db.execute, db._execute_arrow_ipc):
        with pytest.raises(Exception, match=f"ORDER BY position {position}"):
            run(sql)


# --- output columns sharing a name ----------------------------------------------

@pytest.mark.parametrize("sql,names", [
    ("SELECT 1, 2", None),
    ("SELECT 1, 2, 3", None),
    ("SELECT x AS a, y AS a, k AS a FROM t", ["a", "a_1", "a_2"]),
    ("SELECT x AS a_1, y AS a, k AS a FROM t", ["a_1", "a", "a_2"]),
    ("SELECT y * 2 + 1, x / 2 FROM t WHERE k = 1", None),
    ("SELECT UPPER(s), LENGTH(s), SUBSTR(s, 1, 6) FROM t", None),
    ("SELECT k, COUNT(*), COUNT(*) FROM t GROUP BY k", None),
    ("SELECT a.x, b.x FROM t a JOIN t b ON a.k = b.k", None),
])
def test_every_output_column_is_kept(dbs, sql, names):
    db, lite = dbs
    width = len(lite.execute(sql).description)
    cols = db.execute(sql)["columns_dict"]
    assert len(cols) == width
    if names:
        assert list(cols) == names
    assert db._execute_pylist(sql) == cols
    table = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()
    assert table.num_columns == width
    assert [c.to_pylist() for c in table.columns] == list(cols.values())
    check(dbs, sql, ordered=False)


def test_repeated_names_in_the_other_dict_roads(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "x": "int64"})
    ids = [db.store({"k": k, "x": k * 10}) for k in range(3)]
    db.flush()
    assert db.execute("SELECT 1 AS a, 2 AS a")["columns_dict"] == {"a": [1], "a_1": [2]}
    # The id lookup road leaves a column named twice to the general road.
    assert db.execute_pk(f"SELECT x, x FROM t WHERE _id = {ids[1]}") is None
    assert db.execute(f"SELECT x, x FROM t WHERE _id = {ids[1]}")["columns_dict"] == {"x": [10], "x_1": [10]}
    got = db.execute(f"SELECT x, x, k FROM t WHERE _id IN ({ids[0]}, {ids[2]})")["columns_dict"]
    assert got == {"x": [0, 20], "x_1": [0, 20], "k": [0, 2]}
    assert db.query("k > 0") == [{"_id": ids[1], "k": 1, "x": 10}, {"_id": ids[2], "k": 2, "x": 20}]
    # Inside a transaction too.
    db.execute("BEGIN")
    assert db.execute("SELECT k AS a, x AS a FROM t WHERE k = 2")["columns_dict"] == {"a": [2], "a_1": [20]}
    db.execute("ROLLBACK")
    db.close()


# --- aliases of one table ---------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT k, x FROM t WHERE x > (SELECT AVG(x) FROM t t2 WHERE t2.k = t.k)",
    "SELECT k, x FROM t WHERE x >= (SELECT MAX(t2.x) FROM t t2 WHERE t2.k = t.k)",
    "SELECT k, x, (SELECT COUNT(*) FROM t t2 WHERE t2.x < t.x) FROM t",
    "SELECT k, x FROM t WHERE EXISTS (SELECT 1 FROM t t2 WHERE t2.k = t.k AND t2.x > t.x)",
    "SELECT o.k, o.x FROM t o WHERE o.x < (SELECT MAX(i.x) FROM t i WHERE i.k = o.k)",
    "SELECT a.k, a.x, b.x FROM t a JOIN t b ON a.k = b.k AND a.x < b.x",
    "SELECT a.x, b.y FROM t a LEFT JOIN t b ON a.x = b.y",
    "SELECT a.k, COUNT(*) FROM t a JOIN t b ON a.k = b.k GROUP BY a.k",
])
def test_each_alias_is_its_own_instance(dbs, sql):
    check(dbs, sql, ordered=False)


# --- a subquery that runs once, its one answer on every row -------------------------

@pytest.mark.parametrize("sql", [
    "SELECT k, (SELECT MAX(x) FROM t) FROM t",
    "SELECT k, (SELECT MIN(s) FROM t), (SELECT AVG(y) FROM t) FROM t",
    "SELECT k, (SELECT x FROM t WHERE x > 1000) FROM t",
    "SELECT k, (SELECT MAX(s) FROM t WHERE k > 100) FROM t",
    "SELECT k, x FROM t WHERE x > (SELECT AVG(x) FROM t)",
    "SELECT s FROM t WHERE s >= (SELECT MIN(s) FROM t WHERE k = 3)",
    "SELECT k, SUM(x) FROM t GROUP BY k HAVING SUM(x) > (SELECT SUM(x) * 0.25 FROM t)",
])
def test_a_subquery_run_once_answers_every_row(dbs, sql):
    check(dbs, sql, ordered=False)


# --- BETWEEN with NULL bounds -----------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT 5 BETWEEN NULL AND 3, 5 NOT BETWEEN NULL AND 3, 2 BETWEEN NULL AND 3, 2 NOT BETWEEN NULL AND 3",
    "SELECT 5 BETWEEN 7 AND NULL, 5 NOT BETWEEN 7 AND NULL, 9 BETWEEN 7 AND NULL, NULL BETWEEN 1 AND 2",
    "SELECT x, (x BETWEEN y AND 8), (x NOT BETWEEN y AND 8), (x BETWEEN NULL AND y) FROM t",
    "SELECT x FROM t WHERE x NOT BETWEEN NULL AND 6",
    "SELECT x FROM t WHERE x NOT BETWEEN 6 AND NULL",
    "SELECT x FROM t WHERE NOT (x BETWEEN y AND NULL)",
])
def test_between_with_null_bounds(dbs, sql):
    check(dbs, sql, ordered=False)


# --- DISTINCT aggregates ----------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT COUNT(DISTINCT 7) FROM t",
    "SELECT COUNT(DISTINCT 7) FROM t WHERE x > 1000",
    "SELECT COUNT(DISTINCT NULL) FROM t",
    "SELECT COUNT(DISTINCT 'a'), COUNT(7), COUNT(DISTINCT k) FROM t",
    "SELECT COUNT(DISTINCT x / 3) FROM t",
    "SELECT SUM(DISTINCT -k), AVG(DISTINCT k + 1), MIN(DISTINCT x * 2), MAX(DISTINCT y - x) FROM t",
    "SELECT SUM(DISTINCT k) * 2, COUNT(DISTINCT y) + 1 FROM t",
    "SELECT k, SUM(DISTINCT y * y), COUNT(DISTINCT 1) FROM t GROUP BY k",
    "SELECT s, AVG(DISTINCT x / 2) FROM t GROUP BY s HAVING SUM(DISTINCT x) > 5",
    "SELECT a.k, SUM(DISTINCT b.y + 1) FROM t a JOIN t b ON a.k = b.k GROUP BY a.k",
    "SELECT COUNT(DISTINCT 1 + 1)",
    "SELECT SUM(DISTINCT 2), COUNT(DISTINCT 7)",
])
def test_distinct_aggregates_over_expressions(dbs, sql):
    check(dbs, sql, ordered=False)


@pytest.mark.parametrize("sql", [
    "SELECT SUM(DISTINCT x) OVER () FROM t",
    "SELECT COUNT(DISTINCT x) OVER (PARTITION BY k) FROM t",
    "SELECT k, AVG(DISTINCT x + 1) OVER (ORDER BY k) FROM t",
])
def test_distinct_window_aggregates_are_refused(dbs, sql):
    # As in sqlite3: never computed as the plain aggregate.
    db, _ = dbs
    for run in (db.execute, db._execute_arrow_ipc):
        with pytest.raises(Exception, match="DISTINCT is not supported in window functions"):
            run(sql)


# --- operands SQL does not evaluate -----------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT x, CASE WHEN y = 0 THEN NULL ELSE x / y END FROM t",
    "SELECT x, CASE WHEN y <> 0 THEN x / y ELSE -1 END FROM t",
    "SELECT x, CASE WHEN y IS NULL THEN 0 WHEN y = 0 THEN 1 ELSE x * 10 / y END FROM t",
    "SELECT x, CASE y WHEN 0 THEN 0 ELSE 100 / y END FROM t",
    "SELECT x, COALESCE(CASE WHEN y = 0 THEN x END, x / y) FROM t",
    "SELECT x FROM t WHERE y <> 0 AND x / y > 1",
    "SELECT x FROM t WHERE y = 0 OR x / y > 1",
    "SELECT x, (y = 0 OR x / y > 1), (y <> 0 AND x / y < 3) FROM t",
    "SELECT COALESCE(1, 1 / 0), CASE WHEN 1 = 1 THEN 2 ELSE 1 / 0 END",
    "SELECT k, SUM(CASE WHEN y = 0 THEN 0 ELSE x / y END) FROM t GROUP BY k",
])
def test_operands_not_evaluated_raise_nothing(dbs, sql):
    check(dbs, sql, ordered=False)


@pytest.mark.parametrize("sql", [
    "SELECT x / y FROM t",
    "SELECT CASE WHEN y = 0 THEN x / y ELSE 0 END FROM t",
    "SELECT COALESCE(NULL, 1 / 0)",
    "SELECT x FROM t WHERE y = 0 AND x / y > 1",
])
def test_operands_that_are_evaluated_still_raise(dbs, sql):
    db, _ = dbs
    for run in (db.execute, db._execute_arrow_ipc):
        with pytest.raises(Exception, match="divide by zero"):
            run(sql)


@pytest.mark.parametrize("sql", [
    "SELECT CASE WHEN 1 = 0 THEN nosuch ELSE 1 END FROM t",
    "SELECT COALESCE(x, nosuch) FROM t",
    "SELECT x FROM t WHERE y = 0 AND nosuch > 1",
])
def test_an_unknown_column_in_an_untaken_operand_is_still_an_error(dbs, sql):
    db, _ = dbs
    with pytest.raises(Exception, match="nosuch"):
        db.execute(sql)


# --- SELECT without FROM ----------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT COUNT(*)", "SELECT 1 + 1", "SELECT COUNT(*), SUM(3)", "SELECT MAX(2), MIN('a')",
    "SELECT 'a' AS s, 2.5 AS f", "SELECT COUNT(*) WHERE 1 = 0", "SELECT 1 WHERE 1 = 0",
])
def test_select_without_from_answers_one_row(dbs, sql):
    check(dbs, sql)


def test_select_without_from_on_every_road(tmp_path):
    lite = sqlite3.connect(":memory:")
    db = ZarnStorage(str(tmp_path / "db"))
    # With no table selected, and with one selected that has rows.
    for step in range(2):
        if step:
            db.create_table("t", {"x": "int64"})
            for x in range(5):
                db.store({"x": x})
        for sql in ["SELECT COUNT(*)", "SELECT 1 + 1", "SELECT COUNT(*) + 1 AS n"]:
            want = lite_rows(lite, sql)
            assert both_roads(db, sql) == want
            cols = db._execute_pylist(sql)
            assert [tuple(norm(v[0]) for v in cols.values())] == want
            assert db.execute_pk(sql) is None
    db.close()


# --- integer edge cases -----------------------------------------------------------

@pytest.mark.parametrize("sql,message", [
    ("SELECT ABS(-9223372036854775808)", "overflow"),
    ("SELECT -(-9223372036854775808)", "overflow"),
    ("SELECT -x FROM (SELECT -9223372036854775808 AS x) q", "overflow"),
    ("SELECT CAST(1e300 AS BIGINT)", "Invalid cast"),
    ("SELECT CAST(-1e19 AS BIGINT)", "Invalid cast"),
    ("SELECT CAST(CAST('nan' AS DOUBLE) AS BIGINT)", "Invalid cast"),
    ("SELECT CAST(2147483648 AS INT)", "Invalid cast"),
    ("SELECT CAST(-2147483649 AS INTEGER)", "Invalid cast"),
    ("SELECT CAST('2147483648' AS INT)", "Invalid cast"),
    ("SELECT CAST(3e9 AS INT)", "Invalid cast"),
    ("SELECT CAST('abc' AS BOOLEAN)", "Invalid cast"),
    ("SELECT CAST('1' AS NOSUCHTYPE)", "Unknown type name 'NOSUCHTYPE'"),
    ("SELECT 9223372036854775807 + 1", "overflow"),
])
def test_integer_edge_cases_are_errors(dbs, sql, message):
    db, _ = dbs
    for run in (db.execute, db._execute_arrow_ipc):
        with pytest.raises(Exception, match=message):
            run(sql)


def test_window_sum_past_64_bits_is_an_error(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"big": "int64"})
    for v in (2**62, 2**62, 2**62):
        db.store({"big": v})
    with pytest.raises(Exception, match="integer overflow"):
        db.execute("SELECT SUM(big) FROM t")
    for sql in ["SELECT SUM(big) OVER (ORDER BY big) FROM t", "SELECT SUM(big) OVER () FROM t"]:
        for run in (db.execute, db._execute_arrow_ipc):
            with pytest.raises(Exception, match="integer overflow"):
                run(sql)
    db.close()


@pytest.mark.parametrize("sql,want", [
    ("SELECT ABS(-9223372036854775807), ABS(-5), -(-9223372036854775807)",
     [(9223372036854775807, 5, 9223372036854775807)]),
    ("SELECT -9223372036854775808", [(-9223372036854775808,)]),
    ("SELECT CAST(2147483647 AS INT), CAST(-2147483648 AS INT), CAST(-3.9 AS INT), CAST(2.5e9 AS BIGINT)",
     [(2147483647, -2147483648, -3, 2500000000)]),
    ("SELECT CAST(9.2e18 AS BIGINT), CAST(-9223372036854775808.0 AS BIGINT)",
     [(9200000000000000000, -9223372036854775808)]),
    ("SELECT CAST('true' AS BOOLEAN), CAST('F' AS BOOLEAN), CAST('1' AS BOOLEAN), CAST('no' AS BOOLEAN)",
     [(1, 0, 1, 0)]),
    # Out of its domain a square root is NULL for an integer, NaN for a double.
    ("SELECT SQRT(-1), SQRT(16), SQRT(17)", [(None, 4, 4)]),
    ("SELECT SQRT(-1.0)", [(None,)]),
])
def test_integer_edge_cases_in_range(dbs, sql, want):
    db, _ = dbs
    assert both_roads(db, sql) == want


# --- the remainder operator -------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT 7 % 3, -7 % 3, 7 % -3, -7 % -3, 0 % 5, 10 - 7 % 4 * 3, (10 - 7) % 4",
    "SELECT NULL % 2, 5 % NULL, -9223372036854775808 % -1, 9223372036854775807 % -1",
    "SELECT -9223372036854775808 % 10, 9223372036854775807 % -10",
    "SELECT k % 2, x % 3, -x % 4, x % -4, x % (k + 1) FROM t",
    "SELECT x FROM t WHERE x % 2 = 1",
    "SELECT x FROM t WHERE y <> 0 AND x % y = 0",
    "SELECT x, CASE WHEN y = 0 THEN NULL ELSE x % y END FROM t",
    "SELECT k, SUM(x % 3), MAX(-x % 4), COUNT(DISTINCT x % 2) FROM t GROUP BY k",
    "SELECT SUM(x % 4) % 3, MIN(x) % 2 FROM t",
    "SELECT x, k FROM t ORDER BY (x % 5) NULLS FIRST, x",
    "SELECT x % 5 AS m, k FROM t ORDER BY m DESC NULLS LAST, k",
    "SELECT k % 3 FROM t UNION SELECT y % 2 FROM t ORDER BY 1 NULLS FIRST",
])
def test_remainder_agrees_with_sqlite(dbs, sql):
    check(dbs, sql, ordered="ORDER BY" in sql)


@pytest.mark.parametrize("sql,want", [
    # A float operand takes the remainder of the exact values, with the
    # dividend's sign (sqlite3 would truncate both to integers first).
    ("SELECT 5.5 % 2, -5.5 % 2, 7 % 2.5, 7.5 % -2, 1e300 % 7.0", [5.5 % 2, -1.5, 2.0, 1.5, math.fmod(1e300, 7.0)]),
    ("SELECT CAST(x AS DOUBLE) % 4 FROM t WHERE x = -6", [-2.0]),
])
def test_remainder_of_floats_is_fmod(dbs, sql, want):
    db, _ = dbs
    assert both_roads(db, sql) == [tuple(want)]


@pytest.mark.parametrize("sql", ["SELECT x % y FROM t", "SELECT 5 % 0", "SELECT x FROM t WHERE x % 0 = 1",
                                 "SELECT k, SUM(x % y) FROM t GROUP BY k"])
def test_integer_remainder_by_zero_is_an_error_as_division_is(dbs, sql):
    db, _ = dbs
    for run in (db.execute, db._execute_arrow_ipc):
        with pytest.raises(Exception, match="divide by zero"):
            run(sql)


def test_float_remainder_by_zero_is_nan_as_ieee_fixes(dbs):
    db, _ = dbs
    cols = db.execute("SELECT 5.0 % 0, 5 % 0.0, 5.0 / 0")["columns_dict"]
    a, b, c = (v[0] for v in cols.values())
    assert math.isnan(a) and math.isnan(b) and c == math.inf


# --- GROUP BY an arithmetic expression --------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT k + 1, COUNT(*) FROM t GROUP BY k + 1",
    "SELECT k + 1 AS n, SUM(x) FROM t GROUP BY k + 1 ORDER BY 1 NULLS FIRST",
    "SELECT x % 4, COUNT(*) FROM t GROUP BY x % 4 ORDER BY 1 NULLS FIRST",
    "SELECT COUNT(*), k * 2 - 1 FROM t GROUP BY k * 2 - 1",
    "SELECT k / 2, s, MAX(x) FROM t GROUP BY k / 2, s",
    "SELECT s, y - 1, COUNT(*) FROM t GROUP BY s, y - 1",
    "SELECT k + 1, COUNT(*) FROM t WHERE x > 0 GROUP BY k + 1 HAVING COUNT(*) > 1",
    "SELECT k + y, MIN(s) FROM t GROUP BY k + y",
    "SELECT k+1, COUNT(*) FROM t GROUP BY k  +  1",
    "SELECT COUNT(*) FROM t GROUP BY k % 2",
    "SELECT t.k * 10, COUNT(*) FROM t GROUP BY t.k * 10",
    "SELECT a.k + 1, COUNT(*) FROM t a JOIN t b ON a.k = b.k GROUP BY a.k + 1",
])
def test_group_by_arithmetic_agrees_with_sqlite(dbs, sql):
    check(dbs, sql, ordered="ORDER BY" in sql)


# --- CAST to a 32-bit float -------------------------------------------------------

def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


@pytest.mark.parametrize("sql,want", [
    ("SELECT CAST(1.5 AS REAL), CAST(0.1 AS FLOAT), CAST(16777217 AS FLOAT4), CAST(NULL AS REAL)",
     [(1.5, f32(0.1), 16777216.0, None)]),
    ("SELECT CAST('2.1' AS REAL), CAST('-1e-50' AS REAL), CAST(-3.4028235e38 AS REAL), CAST('inf' AS REAL)",
     [(f32(2.1), -0.0, -3.4028234663852886e38, math.inf)]),
    ("SELECT x, CAST(x / 3.0 AS REAL) * 3 FROM t WHERE x > 8 ORDER BY x",
     [(9, f32(9 / 3.0) * 3), (10, f32(10 / 3.0) * 3), (20, f32(20 / 3.0) * 3)]),
    ("SELECT k FROM t WHERE CAST(x / 10.0 AS REAL) = CAST(0.5 AS REAL) + 0.0", [(2,)]),
])
def test_cast_to_real_gives_the_nearest_32_bit_float(dbs, sql, want):
    db, _ = dbs
    cols = db.execute(sql)["columns_dict"]
    got = [tuple(v[r] for v in cols.values()) for r in range(len(next(iter(cols.values()))))]
    assert got == want
    table = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()
    assert [tuple(c[r].as_py() for c in table.columns) for r in range(table.num_rows)] == want


@pytest.mark.parametrize("sql", ["SELECT CAST(1e300 AS REAL)", "SELECT CAST('-1e39' AS REAL)",
                                 "SELECT CAST('abc' AS FLOAT)", "SELECT CAST(s AS REAL) FROM t"])
def test_cast_to_real_of_a_value_no_float_holds_is_an_error(dbs, sql):
    db, _ = dbs
    for run in (db.execute, db._execute_arrow_ipc):
        with pytest.raises(Exception, match="Invalid cast to FLOAT32"):
            run(sql)
