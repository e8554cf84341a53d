"""A table whose cells were updated beyond what its stored form takes in place
keeps its routes once flushed: each statement takes the road it takes on a
copy of the same rows loaded once, and answers as the general road does, before
the flush, after it and after a reopen."""

import time

import pytest

from route_checks import assert_same_as_general, open_db, routes_taken

SCHEMA = {"k": "int64", "g": "int64", "x": "int64", "f": "float64", "s": "string"}
N = 3000

STATEMENTS = [
    "SELECT COUNT(*) FROM {t} WHERE x > 990",
    "SELECT k, COUNT(*), SUM(x) FROM {t} GROUP BY k ORDER BY k",
    "SELECT g, AVG(f) FROM {t} WHERE x < 500 GROUP BY g ORDER BY g",
    "SELECT COUNT(DISTINCT k) FROM {t}",
    "SELECT MIN(x), MAX(f) FROM {t}",
    "SELECT k, g, COUNT(*) FROM {t} GROUP BY k, g ORDER BY k, g",
    "SELECT * FROM (SELECT k, x, ROW_NUMBER() OVER (PARTITION BY k ORDER BY x DESC) AS rn FROM {t}) q "
    "WHERE rn = 1 ORDER BY k",
    "SELECT _id, f FROM {t} ORDER BY f DESC LIMIT 10",
]

# Updates no stored cell takes in place: wider integers, a NULL, a longer
# text, a float of another magnitude, several rows at once.
UPDATES = [
    "UPDATE {t} SET x = 5000000 WHERE _id = 9",
    "UPDATE {t} SET x = NULL, s = 'a much longer text than before' WHERE _id IN (1, 2, 2999)",
    "UPDATE {t} SET f = 1e300, x = -7000000 WHERE k = 3",
    "UPDATE {t} SET k = 1000000, g = -1 WHERE _id % 500 = 0",
]


def rows():
    return [{"k": i % 40, "g": i % 7, "x": (i * 37) % 1000, "f": ((i * 7919) % 10007) / 10.0, "s": f"s{i % 13}"}
            for i in range(N)]


@pytest.fixture
def updated_table(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("b", SCHEMA)
    db.use_table("b")
    db.store_columnar({c: [r[c] for r in rows()] for c in SCHEMA})
    db.flush()
    yield db
    db.close()


def fresh_copy(db):
    """Table "a": the rows "b" now holds, loaded once."""
    db.use_table("b")
    now = db.execute(f"SELECT {', '.join(SCHEMA)} FROM b ORDER BY _id")["columns_dict"]
    db.create_table("a", SCHEMA)
    db.use_table("a")
    db.store_columnar({c: now[c] for c in SCHEMA})
    db.flush()


def check(db, when):
    if when != "pending":
        # A fold records a column's statistics only for a file written at
        # least 50 ms before it began (a file's time ticks coarsely): both
        # copies are let settle, so that whether the next statement reuses
        # them never depends on how fast the runs before it went.
        time.sleep(0.1)
    for sql in STATEMENTS:
        tables = ("b",) if when == "pending" else ("a", "b")
        for t in tables:
            db.use_table(t)
            assert_same_as_general(db, sql.format(t=t))
        if when != "pending":
            # The road once warm: earlier runs may leave what the next
            # reuses (the statistics of whole columns), and the two copies
            # have run the statement a different number of times by now.
            taken = {}
            for t in tables:
                db.use_table(t)
                for _ in range(3):
                    routes_taken(db, sql.format(t=t))
                taken[t] = routes_taken(db, sql.format(t=t))
            assert taken["a"] and taken["b"] == taken["a"], (when, sql)


@pytest.mark.parametrize("update", UPDATES)
def test_updated_then_flushed_table_keeps_its_routes(tmp_path, updated_table, update):
    db = updated_table
    db.execute(update.format(t="b"))
    check(db, "pending")
    before = {sql: db.execute(sql.format(t="b"))["columns_dict"] for sql in STATEMENTS}
    fresh_copy(db)
    db.use_table("b")
    db.flush()
    check(db, "flushed")
    db.close()
    db = open_db(tmp_path, "file")
    check(db, "reopened")
    db.use_table("b")
    assert {sql: db.execute(sql.format(t="b"))["columns_dict"] for sql in STATEMENTS} == before
    db.close()
