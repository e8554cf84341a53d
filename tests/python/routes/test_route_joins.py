"""Join routes against the general road over every storage state: COUNT(*)
over a filtered CROSS join (each side's passing rows counted from the table
file while it holds every live row, else read; sqlite3 agrees too), the
dimension join folding the fact table per key, the counts per key of a LEFT
join grouped by its left key, and a FULL join under LIMIT
whose FROM rows are cut to LIMIT when only they are filtered."""

import sqlite3

import pytest

from route_checks import STORAGE_STATES, fill, normalise, open_db


def normalise_all(cols):
    # NaN equals NaN; a zero keeps its sign.
    return {k: [repr(v) for v in normalise(vs)] for k, vs in cols.items()}


CROSS_COUNTS = [
    "SELECT COUNT(*) FROM a CROSS JOIN b WHERE a.x > 3 AND b.y <= 5",
    "SELECT COUNT(*) AS n FROM a CROSS JOIN b WHERE a.x >= 2 AND a.x < 9 AND b.tag = 'p'",
    "SELECT COUNT(*) FROM a CROSS JOIN b WHERE b.y BETWEEN 2 AND 4",
    "SELECT COUNT(*) FROM a CROSS JOIN b WHERE a.x IS NULL",
    "SELECT COUNT(*) FROM a, b WHERE a.x > 100",
    "SELECT COUNT(1) FROM a CROSS JOIN b WHERE a.x + 1 > 3 AND b.y > 0",
]


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_cross_join_counts_match_the_general_road(tmp_path, state):
    db = open_db(tmp_path, state)
    a_rows = [{"x": None if i % 6 == 0 else i % 11, "s": str(i)} for i in range(40)]
    b_rows = [{"y": i % 7, "tag": "p" if i % 3 else "q"} for i in range(25)]
    a_ids = fill(db, "a", {"x": "int64", "s": "string"}, a_rows, state)
    b_ids = fill(db, "b", {"y": "int64", "tag": "string"}, b_rows, state)
    lite = sqlite_copy(db, {"a": "x INTEGER, s TEXT", "b": "y INTEGER, tag TEXT"})
    assert len(a_ids) == lite.execute("SELECT COUNT(*) FROM a").fetchone()[0]
    assert len(b_ids) == lite.execute("SELECT COUNT(*) FROM b").fetchone()[0]
    assert_counts_agree(db, lite, CROSS_COUNTS, state)
    db.close()


def sqlite_copy(db, tables):
    """sqlite3 holding the rows each table holds now (fill may delete or
    replace some); `tables` maps a name to its column definitions."""
    lite = sqlite3.connect(":memory:")
    for name, columns in tables.items():
        lite.execute(f"CREATE TABLE {name} ({columns})")
        names = ", ".join(c.split()[0] for c in columns.split(", "))
        rows = list(zip(*db.execute(f"SELECT {names} FROM {name}")["columns_dict"].values()))
        lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    return lite


def assert_counts_agree(db, lite, statements, state):
    # Each count as the route gives it, as the general road does and as
    # sqlite3 does.
    for sql in statements:
        fast = next(iter(db.execute(sql)["columns_dict"].values()))[0]
        slow = next(iter(general(db, sql).values()))[0]
        assert fast == slow == lite.execute(sql).fetchone()[0], (state, sql)


def general(db, sql):
    db.execute("SET VARIABLE zarn_join_fast_paths = 'off'")
    try:
        return db.execute(sql)["columns_dict"]
    finally:
        db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")


DIMENSION_QUERIES = [
    # Integer aggregates and counts: folded per key from the file when it
    # holds every row.
    "SELECT d.region, SUM(f.amount) AS s, COUNT(*) AS n, MIN(f.q) AS lo, MAX(f.q) AS hi, AVG(f.amount) AS a, "
    "COUNT(f.note) AS notes FROM f JOIN d ON f.store = d.id GROUP BY d.region ORDER BY d.region",
    "SELECT d.region AS r, COUNT(1) FROM f JOIN d ON f.store = d.id GROUP BY d.region ORDER BY r DESC LIMIT 2",
    # A float column: grouped by label as the row groups are folded, or read
    # row by row.
    "SELECT d.region, SUM(f.price) AS p, MAX(f.price) AS m FROM f JOIN d ON f.store = d.id GROUP BY d.region "
    "ORDER BY d.region",
    # Float sums whose value depends on the order rows are added in, NaN and
    # -0.0 among the extremes; groups in the order of their first fact row.
    "SELECT d.region, SUM(f.w) AS s, AVG(f.w) AS a, MIN(f.w) AS lo, MAX(f.w) AS hi, COUNT(f.w) AS n, COUNT(*) "
    "FROM f JOIN d ON f.store = d.id GROUP BY d.region",
    "SELECT d.region, MIN(f.w), SUM(f.amount), MAX(f.q) FROM f, d WHERE d.id = f.store GROUP BY d.region",
]

TRICKY_FLOATS = [1e16, 0.1, -1e16, 3.3, float("nan"), -0.0, 0.0, None, 2.5e-7, -7.75]


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_dimension_groups_match_the_general_road(tmp_path, state):
    db = open_db(tmp_path, state)
    fact = [{"store": None if i % 13 == 0 else i % 9, "amount": (i * 37) % 101 - 20,
             "q": None if i % 5 == 0 else i % 17, "price": i * 0.25, "note": None if i % 3 else "n",
             "w": TRICKY_FLOATS[(i * 7) % len(TRICKY_FLOATS)] if i % 29 else float("nan")}
            for i in range(120)]
    fill(db, "f", {"store": "int64", "amount": "int64", "q": "int32", "price": "float64", "note": "string",
                   "w": "float64"}, fact, state)
    # Stores 0..7 (8 has no dimension row), one NULL label.
    dims = [{"id": i, "region": None if i == 6 else "r" + str(i % 3)} for i in range(8)]
    fill(db, "d", {"id": "int64", "region": "string"}, dims, state if state == "memory_db" else "file")
    for sql in DIMENSION_QUERIES:
        assert normalise_all(db.execute(sql)["columns_dict"]) == normalise_all(general(db, sql)), (state, sql)
    db.close()


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_full_join_limit_never_falls_short(tmp_path, state):
    db = open_db(tmp_path, state)
    fill(db, "a", {"id": "int64", "x": "int64"}, [{"id": i, "x": i % 10} for i in range(60)], state)
    # Partners for every third a row; y = 1 for few of them.
    fill(db, "b", {"k": "int64", "y": "int64"}, [{"k": i * 3, "y": 1 if i % 7 == 0 else 0} for i in range(30)],
         state)
    cases = [
        ("SELECT a.id, b.y FROM a FULL JOIN b ON a.id = b.k WHERE a.x > 3", 7),
        ("SELECT a.id, b.k FROM a FULL JOIN b ON a.id = b.k WHERE a.x > 3 AND a.id < 50", 4),
        # A conjunct on the joined side: rows whose partner fails it are gone.
        ("SELECT a.id, b.y FROM a FULL JOIN b ON a.id = b.k WHERE a.x > 3 AND b.y = 1", 3),
        ("SELECT a.id, b.y FROM a FULL JOIN b ON a.id = b.k WHERE a.x > 3 AND b.y = 1", 50),
    ]
    for sql, limit in cases:
        everything = general(db, sql)
        whole = sorted(zip(*everything.values()), key=repr)
        got = db.execute(f"{sql} LIMIT {limit}")["columns_dict"]
        rows = list(zip(*got.values()))
        assert list(got) == list(everything), sql
        assert len(rows) == min(limit, len(whole)), (state, sql, limit)
        assert all(r in whole for r in rows), (state, sql)
    db.close()


LEFT_COUNT_QUERIES = [
    # Counts of a nullable and a NULL-free right column, and of rows (one
    # for a left row without partners); left keys repeated, NULL and absent.
    "SELECT c.k, COUNT(o.v) AS n, COUNT(*) AS r, COUNT(o.k) FROM c LEFT JOIN o ON c.k = o.k GROUP BY c.k",
    # The rest of the ON picks the matching right rows: a LIKE, a NOT LIKE
    # (NULL text matches neither), comparisons.
    "SELECT c.k, COUNT(o.v) AS n FROM c LEFT OUTER JOIN o ON c.k = o.k AND o.note NOT LIKE '%x%y%' GROUP BY c.k",
    "SELECT k, COUNT(v) FROM c LEFT JOIN o ON c.k = o.k AND o.note LIKE 'a%' AND o.v > 2 GROUP BY c.k "
    "ORDER BY COUNT(v) DESC, k",
    "SELECT c.k AS key, COUNT(1) FROM c LEFT JOIN o ON o.k = c.k AND o.v BETWEEN 1 AND 3 GROUP BY c.k ORDER BY key",
    # Keys of two widths meet by value; the count feeds an outer grouping.
    "SELECT n, COUNT(*) FROM (SELECT c.k, COUNT(o.v) AS n FROM c LEFT JOIN o ON c.k = o.w GROUP BY c.k) x "
    "GROUP BY n ORDER BY n",
]


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_left_join_key_counts_match_the_general_road(tmp_path, state):
    db = open_db(tmp_path, state)
    left = [{"k": None if i % 11 == 0 else i % 17, "name": f"c{i}"} for i in range(90)]
    right = [{"k": None if i % 13 == 0 else (i * 7) % 23, "w": (i * 5) % 19, "v": None if i % 4 == 0 else i % 6,
              "note": None if i % 9 == 0 else ["ax", "axby", "b", "xay", "aby"][i % 5]} for i in range(200)]
    fill(db, "c", {"k": "int64", "name": "string"}, left, state)
    fill(db, "o", {"k": "int64", "w": "int32", "v": "int64", "note": "string"}, right,
         state if state == "memory_db" else "file")
    db.use_table("o")
    for sql in LEFT_COUNT_QUERIES:
        assert db.execute(sql)["columns_dict"] == general(db, sql), (state, sql)
    if state == "file":
        plan = db.execute("EXPLAIN ANALYZE " + LEFT_COUNT_QUERIES[1])["columns_dict"]["plan"][0]
        assert "Actual Path: join_left_key_counts" in plan, plan
    db.close()


EQUI_COUNTS = [
    # Integer, float and text keys; NULL keys never match.
    "SELECT COUNT(*) FROM p a JOIN p b ON a.g = b.g",
    "SELECT COUNT(*) FROM p a JOIN q b ON a.g = b.f",
    "SELECT COUNT(*) FROM p a JOIN q b ON a.t = b.t",
    "SELECT COUNT(1) FROM p a LEFT JOIN q b ON a.g = b.f",
    "SELECT COUNT(*) FROM p a RIGHT JOIN q b ON a.g = b.f WHERE b.f > 1",
    "SELECT COUNT(*) FROM p a JOIN q b ON a.t = b.t WHERE a.g < 4 AND b.f <> 2.5",
]


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_equality_join_counts_match_the_general_road(tmp_path, state):
    db = open_db(tmp_path, state)
    # 1 and 1.0 are one key across an integer and a float column; 2.5 meets
    # no integer; texts of one length and prefix are still different keys.
    p_rows = [{"g": None if i % 10 == 0 else i % 7, "t": None if i % 9 == 0 else f"k{i % 5}"} for i in range(80)]
    q_rows = [{"f": [1.0, 2.5, 3.0, None, -0.0, 6.0][i % 6], "t": ["k1", "k2", "k10", None][i % 4]}
              for i in range(50)]
    fill(db, "p", {"g": "int64", "t": "string"}, p_rows, state)
    fill(db, "q", {"f": "float64", "t": "string"}, q_rows, state)
    lite = sqlite_copy(db, {"p": "g INTEGER, t TEXT", "q": "f REAL, t TEXT"})
    assert_counts_agree(db, lite, EQUI_COUNTS, state)
    db.close()


def test_count_of_billions_of_pairs_is_computed_per_key(tmp_path):
    # 200,000 rows in 10 keys meet in 4 * 10^9 pairs: counted from the
    # keys' row counts, never pair by pair (which would take minutes).
    db = open_db(tmp_path, "file")
    n = 200_000
    db.create_table("t", {"g": "int64"})
    db.use_table("t")
    db.store_columnar({"g": [None if i % 1000 == 0 else i % 10 for i in range(n)]})
    db.flush()
    per_key = {}
    for i in range(n):
        if i % 1000:
            per_key[i % 10] = per_key.get(i % 10, 0) + 1
    got = db.execute("SELECT COUNT(*) AS n FROM t a JOIN t b ON a.g = b.g")["columns_dict"]["n"]
    assert got == [sum(c * c for c in per_key.values())]
    db.close()
