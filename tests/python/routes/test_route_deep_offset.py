"""ORDER BY a, b LIMIT n OFFSET m answered from the counts of the first key
must give exactly the rows of the full sort, in every storage state."""
import pytest

from route_checks import assert_same_as_general, fill, open_db

SCHEMA = {"a": "int64", "b": "int64", "c": "string", "f": "float64", "n": "int64", "w": "int64", "u": "int64"}


def rows(count=320):
    out = []
    for i in range(count):
        out.append({
            "a": (i * 7) % 9 - 3,                          # 9 values, negatives included
            "b": None if i % 11 == 0 else (i * 13) % 5,    # ties on (a, b), NULLs in b
            "c": f"r{i:04d}",                              # tells tied rows apart
            "f": float(i % 6),
            "n": None if i == 17 else i % 4,
            "w": ((i % 5) - 2) * 4_000_000_000_000,        # wide span, few values
            "u": i,                                         # every value distinct
        })
    return out


def replacement(n):
    return {"a": 5 - n % 3, "b": n % 2, "c": f"x{n}", "f": 1.0, "n": 1, "w": 0, "u": 10_000 + n}


QUERIES = [
    "SELECT a, b FROM t ORDER BY a, b LIMIT 10 OFFSET 200",
    "SELECT a, b, c FROM t ORDER BY a, b LIMIT 7 OFFSET 133",
    "SELECT * FROM t ORDER BY a, b LIMIT 5",
    "SELECT c, a FROM t ORDER BY a, b LIMIT 25 OFFSET 30",
    "SELECT a, b, c FROM t ORDER BY a, b LIMIT 40 OFFSET 270",
    "SELECT a, c FROM t ORDER BY a, c LIMIT 4 OFFSET 100",
    "SELECT b AS a, c FROM t ORDER BY a, b LIMIT 3 OFFSET 50",
    "SELECT t.a, t.c FROM t ORDER BY t.a, t.b LIMIT 6 OFFSET 61",
    "SELECT w, c FROM t ORDER BY w, b LIMIT 9 OFFSET 150",
    # No ORDER BY: the window in table order, read from where it starts.
    "SELECT * FROM t LIMIT 10 OFFSET 200",
    "SELECT a, c FROM t OFFSET 310",
    "SELECT c FROM t LIMIT 0 OFFSET 3",
    "SELECT a + 1 AS x, upper(c) FROM t LIMIT 5 OFFSET 100",
    "SELECT * FROM t LIMIT 5 OFFSET 1000",
    "SELECT COUNT(*) FROM t LIMIT 1 OFFSET 1",
    "SELECT DISTINCT a FROM t LIMIT 2 OFFSET 3",
    # Shapes the route leaves to the general road.
    "SELECT u, c FROM t ORDER BY u, b LIMIT 5 OFFSET 100",
    "SELECT n, c FROM t ORDER BY n, b LIMIT 5 OFFSET 10",
    "SELECT f, c FROM t ORDER BY f, b LIMIT 5 OFFSET 10",
    "SELECT a, c FROM t ORDER BY a DESC, b LIMIT 5 OFFSET 10",
    "SELECT a, b FROM t ORDER BY a, b LIMIT 0",
    "SELECT a, b FROM t ORDER BY a, b LIMIT 0 OFFSET 5",
    "SELECT a, b FROM t ORDER BY a, b LIMIT 10 OFFSET 1000",
    "SELECT a, b FROM t ORDER BY a, b LIMIT 10 OFFSET 315",
    "SELECT a, b + 1 AS bb FROM t ORDER BY a, b LIMIT 5 OFFSET 10",
    "SELECT a, missing FROM t ORDER BY a, b LIMIT 5 OFFSET 10",
    "SELECT a, c FROM t ORDER BY a, missing LIMIT 5 OFFSET 10",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_deep_offset_equals_full_sort(tmp_path, storage_state, sql):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", SCHEMA, rows(), storage_state, replacement)
    assert_same_as_general(db, sql, "offset")


def test_window_inside_one_key_block_and_across_blocks(tmp_path):
    # Three keys of 100 rows each: windows inside one block, across two and
    # reaching the last row, checked against the sort sqlite3 defines.
    import sqlite3
    db = open_db(tmp_path, "file")
    data = [{"a": i % 3, "b": (i * 37) % 101, "c": f"r{i}", "f": 0.0, "n": 0, "w": 0, "u": i} for i in range(300)]
    fill(db, "t", SCHEMA, data, "file")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (seq INTEGER, a INTEGER, b INTEGER, c TEXT)")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", [(i, r["a"], r["b"], r["c"]) for i, r in enumerate(data)])
    for limit, offset in [(10, 120), (30, 190), (5, 295), (100, 0), (1, 299)]:
        sql = f"SELECT a, b, c FROM t ORDER BY a, b LIMIT {limit} OFFSET {offset}"
        got = assert_same_as_general(db, sql, "offset")
        want = lite.execute(f"SELECT a, b, c FROM t ORDER BY a, b, seq LIMIT {limit} OFFSET {offset}").fetchall()
        assert list(zip(got["a"], got["b"], got["c"])) == want, sql
