"""GROUP BY one column answered from group codes: a text key with aggregates
of other text columns (distinct counts, smallest and largest texts, counts
of rows holding one of a few texts), and a text or integer key with
averages of a column divided by a number.

Each statement must answer as the general road does (the "group" family
switched off) over every storage state and over tables with rows deleted
from the file; where every row lies in the file EXPLAIN ANALYZE shows the
route, and the shapes beside it decline. A few statements are checked
against DuckDB too.
"""
import duckdb
import pytest

from route_checks import STORAGE_STATES, assert_route_answers, assert_route_declines, assert_same_as_general, fill, open_db
from test_route_deleted_rows import FILE_STATES, route_taken, table_in_state

ROUTE = "fast_native_string_group_by"
RATIO_ROUTE = "fast_ratio_group_by"
SCHEMA = {"k": "string", "c": "string", "p": "string", "x": "int64", "f": "float64"}
ROWS = 600


def row(i):
    # k has a NULL group; c has NULLs and texts that sort differently from
    # their first appearance ('B' < 'a' in byte order); p a few plans.
    return {"k": None if i % 13 == 0 else f"k{i % 7}", "c": None if i % 5 == 0 else ["a", "B", "ab", "", "z"][i % 9 % 5],
            "p": ["free", "pro", "team", "pro'x"][i % 4], "x": None if i % 11 == 0 else (i * 7919) % 2001 - 1000,
            "f": None if i % 8 == 0 else ((i * 31) % 997) / 7 - 60}


@pytest.fixture(params=STORAGE_STATES + FILE_STATES)
def table(request, tmp_path):
    state = request.param
    rows = [row(i) for i in range(ROWS)]
    db = table_in_state(tmp_path, state, SCHEMA, rows, lambda n: row(ROWS + 3 * n), 150)
    yield db, state
    db.close()


ANSWERED = [
    "SELECT k, COUNT(DISTINCT c) FROM t GROUP BY k",
    "SELECT k, MIN(c), MAX(c), COUNT(c), COUNT(*) FROM t GROUP BY k",
    "SELECT k, SUM(CASE WHEN p IN ('pro', 'team') THEN 1 ELSE 0 END) AS paid FROM t GROUP BY k ORDER BY k",
    "SELECT k, SUM(CASE WHEN 'pro''x' = p THEN 1 ELSE 0 END) AS odd, MAX(p) AS last FROM t GROUP BY k",
    "SELECT k AS key, COUNT(*) AS n, COUNT(DISTINCT c) AS cs, MAX(c) AS m, "
    "SUM(CASE WHEN p IN ('pro', 'team') THEN 1 ELSE 0 END) AS paid "
    "FROM t GROUP BY k HAVING n > 10 ORDER BY paid DESC, key LIMIT 3 OFFSET 1",
    "SELECT k, COUNT(DISTINCT c) + 1 AS more FROM t GROUP BY k HAVING MAX(c) > 'a' ORDER BY more, k",
    "SELECT MAX(c), k FROM t GROUP BY k ORDER BY 2 DESC",
]

RATIOS = [
    "SELECT k, AVG(x / 3) FROM t GROUP BY k",
    "SELECT k, AVG(f / 3) AS a, COUNT(*) AS n FROM t GROUP BY k HAVING n > 5 ORDER BY a",
    "SELECT x, AVG(f / 0.1) FROM t GROUP BY x",
    "SELECT x AS key, AVG(x / 2.5), AVG(f / 7) FROM t GROUP BY x ORDER BY key LIMIT 7",
]

DECLINED = [
    "SELECT k, COUNT(*) FROM t GROUP BY k",  # counts alone: another route's
    "SELECT k, MAX(c) FROM t WHERE x > 10 GROUP BY k",
    "SELECT k, MAX(x) FROM t GROUP BY k",
    "SELECT k, SUM(CASE WHEN p IN ('pro') THEN 2 ELSE 0 END) FROM t GROUP BY k",
    "SELECT k, SUM(CASE WHEN p NOT IN ('pro') THEN 1 ELSE 0 END) FROM t GROUP BY k",
    "SELECT k, MAX(c), MIN(x) FROM t GROUP BY k",
    "SELECT k, MAX(c), x FROM t GROUP BY k, x",
    "SELECT UPPER(k), MAX(c) FROM t GROUP BY UPPER(k)",
    "SELECT k, AVG(x / 0) FROM t GROUP BY k",
    "SELECT k, AVG(x / x) FROM t GROUP BY k",
    "SELECT x % 4, AVG(f / 0.1) FROM t GROUP BY x % 4",
]


def test_the_route_answers_as_the_general_road(table):
    db, state = table
    assert_route_answers(db, state, ANSWERED, "group", ROUTE, route_taken)
    assert_route_answers(db, state, RATIOS, "group", RATIO_ROUTE, route_taken)
    # Rows deleted in the file are passed over by their deletion vectors.
    if state in FILE_STATES:
        for statements, route in ((ANSWERED, ROUTE), (RATIOS, RATIO_ROUTE)):
            for sql in statements:
                assert route_taken(db, sql) == [route], (state, sql)


def test_shapes_beside_the_route_decline(table):
    db, state = table
    assert_route_declines(db, state, DECLINED, "group", ROUTE, route_taken)
    assert_route_declines(db, state, DECLINED, "group", RATIO_ROUTE, route_taken)


def test_the_answers_agree_with_duckdb(tmp_path):
    db = open_db(tmp_path, "file")
    rows = [row(i) for i in range(ROWS)]
    fill(db, "t", SCHEMA, rows, "file")
    duck = duckdb.connect()
    duck.execute("CREATE TABLE t (k VARCHAR, c VARCHAR, p VARCHAR, x BIGINT)")
    duck.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", [(r["k"], r["c"], r["p"], r["x"]) for r in rows])
    for sql in ANSWERED[:4]:
        ordered = sql if "ORDER BY" in sql else sql + " ORDER BY k NULLS LAST"
        cols = db.execute(ordered)["columns_dict"]
        ours = list(zip(*cols.values()))
        theirs = [tuple(r) for r in duck.execute(ordered).fetchall()]
        assert ours == theirs, sql
        assert route_taken(db, ordered) == [ROUTE], ordered
    db.close()


def test_a_where_every_row_meets_is_dropped(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    # Written in one batch, the one-text column is stored as a dictionary,
    # which shows that every row holds it.
    db.store_batch([dict(row(i), p="pro") for i in range(1200)])
    db.flush()
    meets = "SELECT k, COUNT(DISTINCT c), MAX(c) FROM t WHERE p = 'pro' GROUP BY k"
    misses = "SELECT k, COUNT(DISTINCT c), MAX(c) FROM t WHERE 'team' = p GROUP BY k"
    assert assert_same_as_general(db, meets, "group")["k"]
    assert route_taken(db, meets) == [ROUTE]
    assert assert_same_as_general(db, misses, "group")["k"] == []
    assert ROUTE not in route_taken(db, misses)
    # One row of another plan: the WHERE no longer holds for every row.
    db.store(dict(row(1), p="team"))
    db.flush()
    assert assert_same_as_general(db, meets, "group")["k"]
    assert ROUTE not in route_taken(db, meets)
    db.close()


@pytest.mark.parametrize("compression", ["none", "zstd"])
def test_ratio_row_groups_of_every_form(tmp_path, compression):
    """Row groups of a bit-packed integer column with and without NULLs, one
    written before the column existed, rows deleted in the file, plain or
    compressed (the packed values then decoded and listed): the groups'
    rows, first rows and quotient sums are the general road's, bit for bit,
    with one or two columns walked at once (the route shown over a plain
    file; a compressed one it may leave to the batched fold)."""
    db = open_db(tmp_path, "file")
    db.create_table("t", {"k": "string", "f": "float64"})
    db.use_table("t")
    if compression != "none":
        db.set_compression(compression)
    keys = lambda start, n: [None if i % 29 == 0 else f"k{(i * 7) % 11}" for i in range(start, start + n)]
    floats = lambda start, n: [((i * 7919) % 100003) / 7.0 + 1e15 * (i % 5 == 0) for i in range(start, start + n)]
    db.store_columnar({"k": keys(0, 70_000), "f": floats(0, 70_000)})
    db.flush()
    db.execute("ALTER TABLE t ADD COLUMN x INT64")
    ids = []
    for start, nulls in ((70_000, False), (140_000, True), (210_000, False)):
        ids += db.store_columnar({"k": keys(start, 70_000), "f": floats(start, 70_000),
                                  "x": [None if nulls and i % 3 == 0 else (i * 104729) % 1_000_003 - 500_000
                                        for i in range(start, start + 70_000)]})
        db.flush()
    statements = ["SELECT k, AVG(x / 7.0), COUNT(*) FROM t GROUP BY k",
                  "SELECT k, AVG(x / 3.0), AVG(f / 3) FROM t GROUP BY k",
                  "SELECT k, AVG(f / 0.1), AVG(x / 1.5), AVG(x / 7), COUNT(*) AS n FROM t GROUP BY k ORDER BY n, k"]
    for sql in statements:
        assert_same_as_general(db, sql, "group")
        if compression == "none":
            assert route_taken(db, sql) == [RATIO_ROUTE], sql
    # A key's first rows deleted: its place among the groups moves.
    db.delete_batch(ids[:5] + ids[70_001::97])
    db.execute("DELETE FROM t WHERE k = 'k0' AND f < 5000")
    db.flush()
    for sql in statements:
        assert_same_as_general(db, sql, "group")
        if compression == "none":
            assert route_taken(db, sql) == [RATIO_ROUTE], sql
    db.close()


@pytest.mark.parametrize("deleted", ["one", "scattered"])
def test_deleted_rows_holding_a_groups_extremes_are_passed_over(tmp_path, deleted):
    """The rows holding each group's smallest and largest text, and the only
    row of a text in its group, deleted from the file (one of them, or those
    among every seventh row): MIN/MAX, COUNT(DISTINCT) and set counts of the
    live rows, as the general road gives them."""
    db = open_db(tmp_path, "file")
    db.create_table("t", {"k": "string", "c": "string"})
    db.use_table("t")
    n = 4000
    rows = [{"k": f"k{i % 3}", "c": f"m{i % 50:02d}"} for i in range(n)]
    # Extremes that only a few rows hold: "a..." below and "zz" above every
    # other text, in each group.
    for i in (10, 11, 12, 1500, 1501, 1502, 3000, 3001, 3002):
        rows[i]["c"] = "a-low" if i < 1000 else "zz-high" if i < 2000 else "only-" + str(i)
    for start in range(0, n, 1000):
        db.store_batch(rows[start:start + 1000])
        db.flush()
    gone = [10, 1501, 3002] if deleted == "one" else [i for i in range(n) if i % 7 == 3 or i in (10, 11, 12, 1500, 1501, 1502)]
    db.execute(f"DELETE FROM t WHERE _id IN ({', '.join(str(i + 1) for i in gone)})")
    statements = ["SELECT k, MIN(c), MAX(c) FROM t GROUP BY k",
                  "SELECT k, COUNT(DISTINCT c) FROM t GROUP BY k",
                  "SELECT k, SUM(CASE WHEN c IN ('a-low', 'zz-high', 'only-3002') THEN 1 ELSE 0 END) FROM t GROUP BY k"]
    for sql in statements:
        assert_same_as_general(db, sql, "group")
        assert route_taken(db, sql) == [ROUTE], sql
    db.close()
