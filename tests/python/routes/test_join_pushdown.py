"""Inner and comma joins read each table with the WHERE conjuncts that read
it alone pushed into the scan, and take the conjuncts every branch of an OR
holds out of it (so that they key the join or filter a table); answers are
the general road's (zarn_join_fast_paths off) and sqlite3's, in every
storage state."""

import sqlite3

import pytest

from route_checks import STORAGE_STATES, fill, open_db
from sql_rows import same_rows, zarn_rows

STATEMENTS = [
    # conjuncts of each table alone, unqualified where one table has the column
    "SELECT a.k, x, y FROM a, b WHERE a.k = b.k AND s IN ('p', 'q') AND y >= 2 ORDER BY a.k, x, y",
    "SELECT tag, COUNT(*), SUM(x), SUM(f * y) FROM a, b WHERE a.k = b.k AND x BETWEEN 2 AND 8 AND tag <> 'r' "
    "GROUP BY tag ORDER BY tag",
    "SELECT a.k, x, tag FROM a JOIN b ON a.k = b.k WHERE x IS NULL AND b.y < 5 ORDER BY a.k, tag",
    "SELECT a.k, x, y FROM a, b WHERE a.k = b.k AND a.f > 1.5 AND x + y > 6 ORDER BY a.k, x, y",
    # the common conjuncts of an OR's branches taken out of it
    "SELECT a.k, x, y FROM a, b WHERE (a.k = b.k AND s = 'p' AND y > 3) OR (a.k = b.k AND s = 'p' AND x < 4) "
    "OR (a.k = b.k AND s = 'p' AND tag IS NULL) ORDER BY a.k, x, y",
    "SELECT a.k, x, y FROM a, b WHERE (a.k = b.k AND s = 'p') OR (a.k = b.k AND s = 'p' AND y > 3) "
    "ORDER BY a.k, x, y",
    "SELECT SUM(f * (1 - y)) FROM a, b WHERE (a.k = b.k AND x >= 1 AND x <= 5 AND tag IN ('p', 'q')) "
    "OR (a.k = b.k AND x >= 4 AND x <= 9 AND tag IN ('p', 'q'))",
    # a table twice, by aliases; a column both tables have, qualified
    "SELECT a1.x AS x1, a2.x AS x2 FROM a a1, a a2 WHERE a1.k = a2.k AND a1.s = 'p' AND a2.x > 5 ORDER BY 1, 2",
    "SELECT a.k, b.k FROM a, b WHERE a.k = b.y AND b.k > 3 AND a.k < 6 ORDER BY 1, 2",
    # two columns of one table compared: the read applies it and hands on
    # the compared columns only where the statement reads them after
    "SELECT tag, COUNT(*), SUM(y) FROM a, b WHERE a.k = b.k AND x < a.k AND s <> 'q' GROUP BY tag ORDER BY tag",
    "SELECT a.k, x, y FROM a, b WHERE a.k = b.k AND a.k >= x AND y <= b.k ORDER BY a.k, x, y",
    # an outer join keeps its rows: nothing pushed into its padded side
    "SELECT a.k, y FROM a LEFT JOIN b ON a.k = b.k WHERE y IS NULL OR y > 5 ORDER BY a.k, y",
]


def general(db, sql):
    db.execute("SET VARIABLE zarn_join_fast_paths = 'off'")
    try:
        return db.execute(sql)["columns_dict"]
    finally:
        db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_pushed_conjuncts_answer_as_the_general_road(tmp_path, state):
    db = open_db(tmp_path, state)
    a_rows = [{"k": i % 9, "x": None if i % 7 == 0 else i % 11, "s": "pqr"[i % 3], "f": i / 4}
              for i in range(60)]
    b_rows = [{"k": i % 12, "y": i % 8, "tag": None if i % 10 == 0 else "pqr"[i % 3]} for i in range(30)]
    fill(db, "a", {"k": "int64", "x": "int64", "s": "string", "f": "float64"}, a_rows, state)
    fill(db, "b", {"k": "int64", "y": "int64", "tag": "string"}, b_rows, state)
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE a (k INTEGER, x INTEGER, s TEXT, f REAL)")
    lite.execute("CREATE TABLE b (k INTEGER, y INTEGER, tag TEXT)")
    for name, cols in (("a", "k, x, s, f"), ("b", "k, y, tag")):
        rows = list(zip(*db.execute(f"SELECT {cols} FROM {name}")["columns_dict"].values()))
        lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(cols.split(',')))})", rows)
    for sql in STATEMENTS:
        fast = db.execute(sql)["columns_dict"]
        assert repr(fast) == repr(general(db, sql)), (state, sql)
        # as multisets: sqlite3 orders NULLs first
        assert same_rows(zarn_rows(db, sql), lite.execute(sql).fetchall(), False), (state, sql)
    db.close()

