"""LIKE, NOT LIKE and NOT counts and LIKE reads answered by the scans of the
mapped table file: every statement answers exactly as the general road (the
"scan" family switched off) over every place the table's rows can be in, the
routes answer where the file holds every row, and the shapes agree with
DuckDB over random patterns."""
import random

import pytest

from route_checks import STORAGE_STATES, answer, damaged_and_reopened, fill, open_db, routed_and_general

SCHEMA = {"k": "int64", "s": "string", "u": "string", "n": "int64", "f": "float64"}
ROWS = 3000
BIG = 2 ** 53


def row(i):
    # s: few distinct texts (a dictionary chunk); u: a different text almost
    # every row (plain chunk). NULLs, empty texts, two-byte characters,
    # wildcard characters stored as text; n: NULLs and integers past 2^53.
    s = None if i % 23 == 4 else ["v1", "v17", "v2", "", "é1", "v_1", "v%", "V1", "a\nv1"][i % 9]
    u = None if i % 31 == 7 else f"user-{i * 7919 % 10007}-{'é' * (i % 3)}"
    n = None if i % 13 == 2 else [3, 4, -7, BIG + 1, BIG + 2, -BIG - 3, 0][i % 7]
    return {"k": i, "s": s, "u": u, "n": n, "f": float(i % 5) - 0.5}


def replacement(m):
    return {"k": 10000 + m, "s": "v1x", "u": "user-77", "n": 100, "f": -0.0}


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")][0]


class Created:
    """The storage object over a table already created (with its compression)."""

    def __init__(self, db):
        self.db = db

    def __getattr__(self, name):
        return getattr(self.db, name)

    def create_table(self, *args):
        pass


# One table per storage state and compression, shared by the statements.
@pytest.fixture(scope="module", params=[(state, compression) for state in STORAGE_STATES
                                        for compression in ("none", "zstd")], ids=lambda p: f"{p[0]}-{p[1]}")
def table(request, tmp_path_factory):
    state, compression = request.param
    db = open_db(tmp_path_factory.mktemp(f"like_{state}_{compression}"), state)
    db.create_table("t", SCHEMA)
    db.use_table("t")
    assert db.set_compression(compression)
    fill(Created(db), "t", SCHEMA, [row(i) for i in range(ROWS)], state, replacement)
    yield db, state
    db.close()


# (route that answers over a file holding every row, statement).
CASES = [
    ("like_count", "SELECT COUNT(*) FROM t WHERE s LIKE 'v1%'"),
    ("like_count", "SELECT COUNT(*) AS c FROM t WHERE u LIKE '%77%'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE s NOT LIKE 'v1%'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE NOT (u LIKE 'user-1%')"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE s LIKE '_1'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE s LIKE 'v\\_%'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE s LIKE '%'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE s NOT LIKE '%'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE s LIKE ''"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE u LIKE '%é'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE s LIKE 'a%1'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE t.s LIKE 'V%'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE u LIKE '%1%2%3%'"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE s LIKE 'v1%' LIMIT 0"),
    ("like_count", "SELECT COUNT(*) FROM t WHERE s LIKE 'v1%' OFFSET 1"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (n > 3)"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (n <= -7)"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (n = 4)"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (k < 100)"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE n NOT BETWEEN 0 AND 3"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (k BETWEEN 10 AND 2000)"),
    # Both scans' rows: NULLs on either side never counted, the two operands
    # in either order.
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE n NOT BETWEEN 0 AND 3 AND s NOT LIKE 'v1%'"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE (u NOT LIKE '%7%') AND (k NOT BETWEEN 100 AND 2000)"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (n > 3) AND NOT (s LIKE 'v\\_%')"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE n NOT BETWEEN -9007199254740993 AND 3 AND s NOT LIKE '%'"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE f NOT BETWEEN 0 AND 1 AND s NOT LIKE 'v1%'"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (f BETWEEN -0.5 AND 0.75) AND u NOT LIKE 'user-2%'"),
    # The same rows written as NOT over an OR.
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (n BETWEEN 0 AND 3 OR s LIKE 'v1%')"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (u LIKE 'user-1%' OR k BETWEEN 100 AND 2000)"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT ((f BETWEEN 0 AND 1.5) OR (s LIKE '%1'))"),
    ("not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (n <= 3 OR u LIKE 'user-%-é')"),
    ("like_read", "SELECT * FROM t WHERE u LIKE 'user-123%' LIMIT 100"),
    ("like_read", "SELECT k, s FROM t WHERE s LIKE '%1' ORDER BY k DESC LIMIT 7 OFFSET 3"),
    ("like_read", "SELECT * FROM t WHERE s NOT LIKE 'v%' LIMIT 20 OFFSET 5"),
    ("like_read", "SELECT k FROM t WHERE u LIKE '%99%'"),
    ("like_read", "SELECT * FROM t WHERE s LIKE 'nothing%'"),
    ("like_read", "SELECT * FROM t WHERE u LIKE 'user-5%' LIMIT 1000000000000"),
    # OR chains of simple conditions: one pass over the file names the rows
    # (under a row budget), or the row groups' parallel scan tests them.
    ("scan_filter_projection", "SELECT * FROM t WHERE s = 'v1' OR n IN (3, 0) OR k BETWEEN 5 AND 9"),
    ("scan_filter_read", "SELECT k FROM t WHERE u = 'user-77-' OR s IN ('v%', 'é1') OR n > 9007199254740992 LIMIT 9"),
    ("scan_filter_projection", "SELECT k FROM t WHERE k < 3 OR k >= 2990 OR s = 'absent'"),
    # Beyond the routes: the general road answers.
    (None, "SELECT COUNT(*) FROM t WHERE NOT (n > 9007199254740993)"),
    (None, "SELECT COUNT(*) FROM t WHERE NOT (f > 0)"),
    (None, "SELECT COUNT(*) FROM t WHERE NOT (n > 1.5)"),
    (None, "SELECT COUNT(*) FROM t WHERE k LIKE '1%'"),
    (None, "SELECT COUNT(*) FROM t WHERE S LIKE 'v%'"),
    (None, "SELECT COUNT(*) FROM t WHERE s LIKE 'v%' AND k > 3"),
    (None, "SELECT COUNT(*) FROM t WHERE n NOT BETWEEN 0 AND 3 AND s LIKE 'v1%'"),
    (None, "SELECT COUNT(*) FROM t WHERE NOT (n BETWEEN 0 AND 3 OR s NOT LIKE 'v1%')"),
    (None, "SELECT COUNT(*) FROM t WHERE NOT (f >= 1 OR s LIKE 'v%')"),
    (None, "SELECT COUNT(*) FROM t WHERE NOT (n BETWEEN 0 AND 3 AND s LIKE 'v1%')"),
    (None, "SELECT COUNT(*) FROM t WHERE n NOT BETWEEN 0 AND 3 OR s NOT LIKE 'v1%'"),
]


@pytest.mark.parametrize("route, sql", CASES)
def test_filter_scans_answer_as_the_general_road(table, route, sql):
    table, storage_state = table
    routed, general = routed_and_general(table, sql, "scan")
    assert routed == general, sql
    if route is not None:
        assert isinstance(routed, dict), routed
    # Over a file that holds every row, the route answers.
    if storage_state == "file" and route is not None:
        assert route_taken(table, sql) == route, sql


def test_counts_decline_while_rows_are_pending(table):
    # Replaced rows are written into the file (the "updates" state; and
    # changed cells at a flush, "updates_flushed"), and so are deletes where
    # the groups are uncompressed (the "deletes" state; see
    # test_route_deleted_rows.py); rows in memory or in the row log leave the
    # count to the general road.
    table, storage_state = table
    for sql in ["SELECT COUNT(*) FROM t WHERE s LIKE 'v1%'", "SELECT COUNT(*) FROM t WHERE NOT (n > 3)",
                "SELECT * FROM t WHERE s LIKE 'v1%' LIMIT 3"]:
        if storage_state not in ("file", "updates", "updates_flushed", "deletes"):
            assert route_taken(table, sql) not in ("like_count", "not_filter_count", "like_read"), sql


def test_empty_and_all_null_tables(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    for sql in ["SELECT COUNT(*) FROM t WHERE s LIKE 'v%'", "SELECT * FROM t WHERE s NOT LIKE 'v%' LIMIT 3",
                "SELECT COUNT(*) FROM t WHERE NOT (n > 3)"]:
        routed, general = routed_and_general(db, sql, "scan")
        assert routed == general, sql
    for i in range(50):
        db.store({"k": i, "s": None, "u": None, "n": None, "f": None})
    db.flush()
    for sql, want in [("SELECT COUNT(*) FROM t WHERE s LIKE '%'", 0), ("SELECT COUNT(*) FROM t WHERE s NOT LIKE 'v%'", 0),
                      ("SELECT COUNT(*) FROM t WHERE NOT (n > 3)", 0)]:
        routed, general = routed_and_general(db, sql, "scan")
        assert routed == general == {"COUNT(*)": [want]}, sql
    db.close()


def test_a_damaged_block_fails_the_count(tmp_path):
    # A compressed block garbled in its middle: the scan reports the damage
    # as the general read does, never a count of the rows it could read.
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    db.set_compression("zstd")
    db.store_columnar({c: [row(i)[c] for i in range(ROWS)] for c in SCHEMA})
    db.flush()
    db = damaged_and_reopened(db, tmp_path, "t", range(256 + 32 + 40, 256 + 32 + 200))
    for sql in ["SELECT COUNT(*) FROM t WHERE u LIKE '%77%'", "SELECT COUNT(*) FROM t WHERE NOT (n > 3)",
                "SELECT * FROM t WHERE u LIKE 'user-1%' LIMIT 5",
                "SELECT COUNT(*) FROM t WHERE k NOT BETWEEN 5 AND 9 AND u NOT LIKE '%77%'"]:
        routed, general = routed_and_general(db, sql, "scan")
        assert isinstance(routed, tuple) and routed[0] == "error", (sql, routed)
        assert isinstance(general, tuple) and general[0] == "error", (sql, general)
    db.close()


# A backtracking matcher would take seconds per row over this text.
def test_many_runs_over_a_long_text_finish(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", {"k": "int64", "s": "string"})
    db.use_table("t")
    for i in range(4):
        db.store({"k": i, "s": "a" * (1 << 20) + ("b" if i % 2 else "")})
    db.flush()
    sql = "SELECT COUNT(*) FROM t WHERE s LIKE '%a%a%a%a%a%a%a%a%b'"
    assert answer(db, sql) == {"COUNT(*)": [2]}
    assert route_taken(db, sql) == "like_count"
    db.close()


def random_pattern(rng):
    bits = ["v", "1", "7", "2", "%", "%", "_", "é", "user-", "-", "9", "V", "\\_", "\\%"]
    return "".join(rng.choice(bits) for _ in range(rng.randrange(0, 5)))


def test_like_shapes_agree_with_duckdb():
    duckdb = pytest.importorskip("duckdb")
    import tempfile
    rng = random.Random(35)
    rows = [row(i) for i in range(600)]
    with tempfile.TemporaryDirectory() as tmp:
        from zarndb._core import ZarnStorage
        db = ZarnStorage(tmp + "/db")
        db.create_table("t", SCHEMA)
        db.use_table("t")
        db.store_columnar({c: [r[c] for r in rows] for c in SCHEMA})
        db.flush()
        con = duckdb.connect()
        con.execute("CREATE TABLE t (k BIGINT, s VARCHAR, u VARCHAR, n BIGINT, f DOUBLE)")
        con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", [[r[c] for c in SCHEMA] for r in rows])
        taken = set()
        for _ in range(300):
            column = rng.choice(["s", "u"])
            pattern = random_pattern(rng)
            op = rng.choice(["LIKE", "NOT LIKE"])
            where = f"{column} {op} '{pattern}'"
            shape = rng.randrange(3)
            if shape == 0:
                ours, theirs = f"SELECT COUNT(*) FROM t WHERE {where}", None
            elif shape == 1:
                limit = rng.choice([1, 5, 50])
                ours = f"SELECT k FROM t WHERE {where} ORDER BY k LIMIT {limit} OFFSET {rng.randrange(3)}"
            else:
                ours = f"SELECT k, {column} FROM t WHERE {where} LIMIT {rng.choice([3, 40])}"
            theirs = ours.replace(f"'{pattern}'", f"'{pattern}' ESCAPE '\\'")
            got = answer(db, ours)
            assert isinstance(got, dict), (ours, got)
            got_rows = list(zip(*got.values()))
            want_rows = [tuple(r) for r in con.execute(theirs).fetchall()]
            if shape == 2:
                # Any rows under LIMIT without ORDER BY: ours are the first in table order.
                want_rows = [tuple(r) for r in con.execute(
                    theirs.replace(" LIMIT", " ORDER BY k LIMIT")).fetchall()]
            assert got_rows == want_rows, ours
            taken.add(route_taken(db, ours))
        assert {"like_count", "like_read"} <= taken, taken
        db.close()


def sorted_rows(n, start=0):
    # w ascending through the table; x never NULL; y NaN now and then.
    return [{"k": i, "w": f"p{i // 150:02d}-{i:05d}" + ("é" if i % 3 == 0 else ""), "x": i * 37 % 101 - 50,
             "y": float("nan") if i % 29 == 0 else (i % 40) / 8.0} for i in range(start, start + n)]


SORTED_SCHEMA = {"k": "int64", "w": "string", "x": "int64", "y": "float64"}


@pytest.mark.parametrize("layout", ["sorted", "groups_out_of_order", "deleted_row", "deleted_in_prefix",
                                    "null_number"])
def test_not_counts_over_sorted_texts(tmp_path, layout):
    # Several row groups, the texts ascending through them all, in each only,
    # or with a deleted row or a NULL number (the count then reads the texts).
    db = open_db(tmp_path, "file")
    db.create_table("t", SORTED_SCHEMA)
    db.use_table("t")
    parts = [sorted_rows(400, 0), sorted_rows(400, 400), sorted_rows(400, 800)]
    if layout == "groups_out_of_order":
        parts = [parts[1], parts[0], parts[2]]
    if layout == "null_number":
        parts[1][7]["x"] = None
    for part in parts:
        db.store_columnar({c: [r[c] for r in part] for c in SORTED_SCHEMA})
        db.flush()
    gone = {"deleted_row": range(401, 402), "deleted_in_prefix": range(455, 471)}.get(layout, range(0))
    if gone:
        db.execute(f"DELETE FROM t WHERE k BETWEEN {gone.start} AND {gone.stop - 1}")
        db.flush()
    statements = [f"SELECT COUNT(*) FROM t WHERE NOT ({number} OR w LIKE '{prefix}%')"
                  for number in ["x BETWEEN -10 AND 20", "y BETWEEN 0.5 AND 3", "x <= 0"]
                  for prefix in ["p03", "p03-0046", "p00", "p07", "a", "q", "p03-00456é", "p0"]]
    statements += ["SELECT COUNT(*) FROM t WHERE x NOT BETWEEN -10 AND 20 AND w NOT LIKE 'p05%'",
                   "SELECT COUNT(*) FROM t WHERE w NOT LIKE 'p05-%' AND NOT (y BETWEEN 1 AND 2)"]
    rows = [r for part in parts for r in part if r["k"] not in gone]
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute("CREATE TABLE t (k BIGINT, w VARCHAR, x BIGINT, y DOUBLE)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", [[r[c] for c in SORTED_SCHEMA] for r in rows])
    for sql in statements:
        routed, general = routed_and_general(db, sql, "scan")
        assert routed == general, sql
        assert route_taken(db, sql) == "not_filter_count", sql
        # DuckDB orders NaN above every number: NaN BETWEEN a AND b is false
        # there as here.
        assert routed["COUNT(*)"] == [con.execute(sql).fetchone()[0]], sql
    db.close()
