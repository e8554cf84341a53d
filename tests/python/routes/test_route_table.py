"""The route table of a SELECT over one table: every route answers exactly as
the general road (its family switched off), over every place the table's rows
can be in; one-row answers still take OFFSET and LIMIT; and the check of the
WHERE's literals fails a statement alike whatever rows the table holds."""
import sqlite3

import pytest

from route_checks import answer, assert_same_as_general, fill, open_db, routed_and_general

SCHEMA = {"i": "int64", "f": "float64", "s": "string", "b": "bool"}


def row(k):
    # NULLs in every column now and then; a few texts repeat.
    return {
        "i": None if k % 11 == 5 else k * 3 - 40,
        "f": None if k % 13 == 4 else k / 4,
        "s": None if k % 17 == 3 else f"s{k % 9}",
        "b": None if k % 19 == 2 else k % 2 == 0,
    }


def replacement(n):
    return {"i": 1000 + n, "f": -1.5 * n, "s": "new", "b": True}


@pytest.fixture
def table(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    ids = fill(db, "t", SCHEMA, [row(k) for k in range(120)], storage_state, replacement)
    yield db, ids
    db.close()


# (family, statement): each family's routes and the shapes around them.
CASES = [
    ("metadata", "SELECT COUNT(*) FROM t"),
    ("metadata", "SELECT COUNT(1) AS n FROM t"),
    ("metadata", "SELECT COUNT(*) FROM t LIMIT 0"),
    ("metadata", "SELECT COUNT(*) FROM t LIMIT 1 OFFSET 1"),
    ("point", "SELECT * FROM t WHERE _id = 8"),
    ("point", "SELECT s, i * 2 AS d FROM t WHERE 8 = _id AND i > 0"),
    ("point", "SELECT * FROM t WHERE _id = 8 AND i < 0"),
    # Row 1 is deleted, row 6 replaced, row 115 held in memory in the states that do so.
    ("point", "SELECT * FROM t WHERE _id = 1"),
    ("point", "SELECT * FROM t WHERE _id = 6"),
    ("point", "SELECT _id, i, s FROM t WHERE _id = 115"),
    ("point", "SELECT * FROM t WHERE _id = 100000"),
    ("point", "SELECT * FROM t WHERE _id = 8 LIMIT 0"),
    ("point", "SELECT * FROM t WHERE _id = 8 OFFSET 1"),
    ("point", "SELECT COUNT(*), SUM(i) FROM t WHERE (_id = 9)"),
    ("point", "SELECT * FROM t WHERE _id = 8 OR _id = 9"),
    ("aggregate", "SELECT SUM(i), MIN(f), MAX(s), COUNT(b) FROM t"),
    ("aggregate", "SELECT b, COUNT(*), SUM(i) FROM t WHERE i > 10 GROUP BY b ORDER BY b"),
    ("aggregate", "SELECT SUM(i) FROM t LIMIT 0"),
    ("aggregate", "SELECT MAX(i) FROM t WHERE s = 's2' OFFSET 1"),
    ("aggregate", "SELECT s, AVG(f) FROM t GROUP BY s HAVING COUNT(*) > 3 ORDER BY s LIMIT 3 OFFSET 1"),
    ("scan", "SELECT * FROM t WHERE i > 50 LIMIT 5 OFFSET 3"),
    ("scan", "SELECT _id, s FROM t WHERE s = 's3' AND f >= 10"),
    ("scan", "SELECT i FROM t WHERE i BETWEEN 10 AND 80 AND s <> 's4' ORDER BY i DESC LIMIT 4"),
    ("scan", "SELECT * FROM t WHERE b = true AND i IN (2, 8, 71, 5)"),
    ("scan", "SELECT i, s FROM t WHERE s IS NULL OR i = 50"),
    ("scan", "SELECT i FROM t WHERE i > 300 LIMIT 10 OFFSET 100"),
    # Select items holding subqueries over the same table.
    ("point", "SELECT i, (SELECT MAX(i) FROM t) AS m FROM t WHERE _id = 8"),
    ("aggregate", "SELECT SUM(i) + (SELECT COUNT(*) FROM t WHERE b = true) AS n FROM t"),
    ("scan", "SELECT s, (SELECT MIN(f) FROM t WHERE s = 's1') AS m FROM t WHERE i < 0 ORDER BY s, i"),
    ("metadata", "SELECT * FROM t WHERE i = (SELECT COUNT(*) FROM t) - 70"),
]


@pytest.mark.parametrize("family,sql", CASES)
def test_every_route_answers_as_the_general_road(table, family, sql):
    db, _ = table
    routed = assert_same_as_general(db, sql, family)
    assert routed == routed_and_general(db, sql, "all")[1], sql
    assert not (isinstance(routed, tuple) and routed[0] == "error"), routed


@pytest.mark.parametrize(
    "sql,rows",
    [
        ("SELECT COUNT(*) FROM t LIMIT 0", 0),
        ("SELECT COUNT(*) FROM t OFFSET 1", 0),
        ("SELECT COUNT(*) FROM t LIMIT 5 OFFSET 0", 1),
        ("SELECT * FROM t WHERE _id = {id} LIMIT 0", 0),
        ("SELECT * FROM t WHERE _id = {id} OFFSET 1", 0),
        ("SELECT * FROM t WHERE _id = {id} ORDER BY i LIMIT 1", 1),
        ("SELECT SUM(i) FROM t LIMIT 0", 0),
        ("SELECT SUM(i) FROM t WHERE i > 0 OFFSET 1", 0),
        ("SELECT COUNT(*) FROM t WHERE _id = {id} OFFSET 1", 0),
    ],
)
def test_one_row_answers_take_offset_and_limit(table, sql, rows):
    db, ids = table
    sql = sql.format(id=ids[3])
    for cols in routed_and_general(db, sql):
        assert isinstance(cols, dict), cols
        assert {len(v) for v in cols.values()} == {rows}, (sql, cols)


def test_a_scan_that_cannot_serve_one_or_leaf_keeps_that_leafs_rows(tmp_path, storage_state):
    # "s IS NULL" has no scan of the table file: the OR as a whole must not
    # be answered by the other leaf's scan alone.
    db = open_db(tmp_path, storage_state)
    fill(db, "t", SCHEMA, [row(k) for k in range(60)], storage_state, replacement)
    sql = "SELECT _id, s, i FROM t WHERE i = 50 OR s IS NULL OR i IN (11, 14)"
    routed = assert_same_as_general(db, sql, "scan")
    general = with_routes_off(db, lambda: answer(db, "SELECT _id, s, i FROM t"))
    expected = [
        (k, s, i)
        for k, s, i in zip(general["_id"], general["s"], general["i"])
        if s is None or i in (50, 11, 14)
    ]
    assert list(zip(routed["_id"], routed["s"], routed["i"])) == expected
    assert any(s is None for _, s, _ in expected)
    db.close()


def with_routes_off(db, fn):
    db.execute("SET VARIABLE zarn_all_routes = 'off'")
    try:
        return fn()
    finally:
        db.execute("SET VARIABLE zarn_all_routes = 'on'")


# WHERE leaves the evaluator always refuses over rows of the column's kind,
# and the same leaf inside an expression the check does not look into (so
# the evaluator meets it over the rows and gives its own error).
REFUSED = [
    ("s = 3", "COALESCE(s = 3, false)"),
    ("3 < s", "COALESCE(3 < s, false)"),
    ("i > 'abc'", "COALESCE(i > 'abc', false)"),
    ("b = 1", "COALESCE(b = 1, false)"),
    ("i IN ('3', 4)", "COALESCE(i IN ('3', 4), false)"),
    ("t.s > 3 AND i > 0", "COALESCE(s > 3, false) AND i > 0"),
    ("NOT (_id = 'x')", "COALESCE(_id = 'x', false)"),
]

# Literals the general road accepts: the check never refuses them.
ACCEPTED = ["i = '3'", "i = 3.0", "f = 3", "i BETWEEN 1.5 AND 30", "i BETWEEN '1' AND 30", "_id = '3'",
            "i = NULL", "s IN ('s1', 's2')", "f > -2", "x.i = 3", "s = 's1' OR b = true", "f IN (1, 3)",
            "i = 1.5", "i IN (2.5, 5)"]


@pytest.mark.parametrize("where,evaluated", REFUSED)
def test_a_refused_literal_fails_alike_on_any_table(tmp_path, where, evaluated):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(k) for k in range(20)], "file")
    db.create_table("e", SCHEMA)
    expected = answer(db, f"SELECT * FROM t WHERE {evaluated}")
    assert expected[0] == "error", expected
    for table in ("t", "e"):
        routed, general = routed_and_general(db, f"SELECT * FROM {table} t WHERE {where}")
        assert routed == general == expected, (table, where)
    db.close()


@pytest.mark.parametrize("where", ACCEPTED)
def test_accepted_literals_are_never_refused(tmp_path, where):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(k) for k in range(20)], "file")
    routed, general = routed_and_general(db, f"SELECT * FROM t x WHERE {where}")
    assert routed == general
    assert isinstance(routed, dict), routed
    db.close()


FRACTION_WHERES = ["i > 1.5", "i <= -0.5", "i = 2.5", "i <> 2.5", "i BETWEEN 1.5 AND 20.5", "i IN (2.5, 5, 8)",
                   "i < 1e300", "-4.5 >= i AND f > 0.5"]
FRACTION_SHAPES = ["SELECT COUNT(*) FROM t WHERE {}", "SELECT SUM(i), MIN(f) FROM t WHERE {}",
                   "SELECT s, COUNT(*), SUM(i) FROM t WHERE {} GROUP BY s",
                   "SELECT i FROM t WHERE {} ORDER BY i DESC LIMIT 3", "SELECT _id, i FROM t WHERE {} ORDER BY _id"]


@pytest.mark.parametrize("where", FRACTION_WHERES)
def test_integers_against_fractions_answer_as_numbers_on_every_route(table, where):
    # An integer column compared with a number no integer equals: the rows
    # sqlite3 keeps, on every route (such literals were once refused).
    db, _ = table
    rows = answer(db, "SELECT _id, i, f, s FROM t")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (_id INTEGER, i INTEGER, f REAL, s TEXT)")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", zip(*rows.values()))
    for shape in FRACTION_SHAPES:
        sql = shape.format(where)
        routed = assert_same_as_general(db, sql)
        got = sorted(zip(*routed.values()), key=repr)
        assert got == sorted(lite.execute(sql).fetchall(), key=repr), sql


def test_nearest_vectors_under_order_by_answer_as_the_general_road(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    rows = [{"n": k, "v": [float((k * 7) % 11), float((k * 5) % 13), float(k % 3)]} for k in range(80)]
    fill(db, "t", {"n": "int64", "v": "float32_vector"}, rows, storage_state,
         lambda n: {"n": 500 + n, "v": [0.5 * n, 1.0, 2.0]})
    for sql in [
        "SELECT n FROM t ORDER BY l2_distance(v, '[3.0, 4.0, 1.0]') LIMIT 5",
        "SELECT _id, n FROM t ORDER BY l2_distance(v, '[0.0, 0.0, 0.0]') LIMIT 3 OFFSET 4",
        "SELECT n FROM t ORDER BY l2_distance(v, [3.0, 4.0, 1.0]) LIMIT 5",
        "SELECT n FROM t ORDER BY l1_distance(v, ' [1, 2 ,3] ') LIMIT 5",
    ]:
        routed = assert_same_as_general(db, sql, "vector")
        assert len(routed["n"]) in (3, 5), routed
    # Query texts the function refuses or cannot rank by fail or answer alike.
    for query in ["[1.0, x, 2.0]", "1.0, 2.0, 3.0", "[inf, 1.0, 2.0]", "[]", "[1e39, 0, 0]"]:
        assert_same_as_general(db, f"SELECT n FROM t ORDER BY l2_distance(v, '{query}') LIMIT 5", "vector")
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT COUNT(*) AS n FROM t WHERE i IN (SELECT i FROM u WHERE u.s = t.s)",
    "SELECT COUNT(*) AS n FROM t WHERE i IN (SELECT u.i FROM u WHERE u.s = t.s AND u.i > 1)",
    "SELECT COUNT(*) AS n FROM t WHERE i NOT IN (SELECT i FROM u WHERE u.s = t.s)",
])
def test_a_count_over_an_in_subquery_with_outer_references_counts_each_rows_own_set(tmp_path, storage_state, sql):
    db = open_db(tmp_path, storage_state)
    outer = [{"i": k % 5, "s": f"s{k % 3}"} for k in range(40)]
    inner = [(k % 4, f"s{k % 2}") for k in range(6)]
    fill(db, "u", {"i": "int64", "s": "string"}, [{"i": i, "s": s} for i, s in inner], "file")
    fill(db, "t", {"i": "int64", "s": "string"}, outer, storage_state, lambda n: {"i": n % 4, "s": "s1"})
    routed = assert_same_as_general(db, sql)
    rows = with_routes_off(db, lambda: answer(db, "SELECT i, s FROM t"))
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (i INTEGER, s TEXT)")
    lite.execute("CREATE TABLE u (i INTEGER, s TEXT)")
    lite.executemany("INSERT INTO t VALUES (?, ?)", list(zip(rows["i"], rows["s"])))
    lite.executemany("INSERT INTO u VALUES (?, ?)", inner)
    assert routed == {"n": [lite.execute(sql).fetchone()[0]]}
    db.close()


@pytest.mark.parametrize("state", ["file", "log_rows", "pending_rows", "deletes", "updates"])
def test_an_and_of_two_scanned_ranges_reads_the_rows_both_scans_name(tmp_path, state):
    # Enough rows that each side's scan names more than a read takes alone.
    db = open_db(tmp_path, state)
    db.create_table("t", {"a": "int64", "b": "int64", "f": "float64"})
    db.use_table("t")
    n = 40_000
    db.store_columnar({"a": [(k * 7919) % 1000 for k in range(n)], "b": [(k * 104729) % 997 for k in range(n)],
                       "f": [k / 8 for k in range(n)]})
    if state != "log_rows":
        db.flush()
    if state == "pending_rows":
        db.store_batch([{"a": 5, "b": 5, "f": -1.0}, {"a": 900, "b": 2, "f": -2.0}])
    elif state == "deletes":
        db.execute("DELETE FROM t WHERE f < 2000 AND a < 300")
    elif state == "updates":
        db.execute("UPDATE t SET b = 3 WHERE f > 4000 AND f < 4100")
    for sql in [
        "SELECT _id, a, b FROM t WHERE a < 400 AND b < 300",
        "SELECT COUNT(*) AS n FROM (SELECT * FROM t WHERE b < 500 AND a >= 100 AND f > 50) s",
        "SELECT a, b FROM t WHERE (a BETWEEN 10 AND 600) AND b <= 5 ORDER BY b, a",
        # Most rows pass: read whole rather than by position.
        "SELECT SUM(a) AS s, COUNT(*) AS n FROM (SELECT a FROM t WHERE a >= 50 AND b >= 20) x",
        "SELECT MAX(f) AS m FROM (SELECT f FROM t WHERE f >= 100) x",
    ]:
        routed = assert_same_as_general(db, sql, "scan")
        assert len(next(iter(routed.values()))) > 0, sql
    db.close()


WIDE = {"n": "int32", "u": "uint64", "g": "float32", "d": "date", "y": "binary", "s": "string", "i": "int64"}


def wide_row(k):
    return {"n": None if k % 9 == 4 else k - 20, "u": 2**63 + k if k % 4 else k, "g": k / 8,
            "d": None if k % 7 == 1 else 19000 + k, "y": bytes([k % 5, 7]), "s": f"w{k % 6}", "i": k * 10}


def test_routes_shape_rows_of_every_plain_kind_as_the_general_road(tmp_path, storage_state):
    # Reads by id and by scan hand back narrower integers, unsigned and float32
    # cells, dates and bytes as the merged read does.
    db = open_db(tmp_path, storage_state)
    ids = fill(db, "t", WIDE, [wide_row(k) for k in range(50)], storage_state,
               lambda n: {"n": 99, "u": 5, "g": 0.5, "d": 18000, "y": b"z", "s": "w9", "i": -n})
    for sql in [f"SELECT * FROM t WHERE _id = {ids[len(ids) // 2]}",
                f"SELECT d, u, y FROM t WHERE _id = {ids[-1]} AND i >= 0",
                "SELECT * FROM t WHERE s = 'w2' AND i > 100",
                "SELECT * FROM t WHERE i BETWEEN 50 AND 300 LIMIT 7 OFFSET 2"]:
        for family in ("point", "scan"):
            routed = assert_same_as_general(db, sql, family)
            assert isinstance(routed, dict) and len(routed["s" if "*" in sql else "d"]) > 0, (sql, routed)
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT i FROM t ORDER BY nosuch",
    "SELECT i FROM t ORDER BY nosuch LIMIT 3",
    "SELECT i FROM t ORDER BY i, nosuch DESC LIMIT 3",
    "SELECT * FROM t WHERE i > 10 ORDER BY nosuch LIMIT 2",
    "SELECT * FROM t WHERE i > 100000 ORDER BY nosuch",
    "SELECT s, COUNT(*) FROM t GROUP BY s ORDER BY nosuch",
    "SELECT DISTINCT s FROM t ORDER BY nosuch LIMIT 4",
    "SELECT DISTINCT ON (s) s, i FROM t ORDER BY s, nosuch",
    # Names are matched as written: a capital letter is another name.
    "SELECT i FROM t ORDER BY I DESC LIMIT 3",
    "SELECT i AS k FROM t ORDER BY \"K\"",
])
def test_an_order_by_naming_no_column_or_alias_is_refused_on_every_road(table, sql):
    db, _ = table
    routed, general = routed_and_general(db, sql)
    assert routed == general
    assert routed[0] == "error" and "not found" in routed[1], routed
