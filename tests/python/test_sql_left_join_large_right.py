"""A LEFT join whose right side is much larger than its left is answered by
probing with the right rows. The rows, and their order, must be those of the
road that probes with the left rows (the join fast paths off), and the
answers those of sqlite3: NULL keys on both sides, keys repeated on both
sides, left rows without partners, keys of two columns, empty sides."""

import random
import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows


def tables():
    rng = random.Random(21)
    a = [(i, None if i % 9 == 0 else rng.randrange(60), i % 3, f"a{i}") for i in range(100)] + [(100, 5, 1, "dup")]
    b = [(j, None if j % 31 == 0 else rng.randrange(80), rng.randrange(3), rng.randrange(1000)) for j in range(3000)]
    return {"a": ({"id": "int64", "k": "int64", "j": "int64", "name": "string"}, a),
            "b": ({"id": "int64", "k": "int64", "j": "int64", "v": "int64"}, b),
            "nob": ({"id": "int64", "k": "int64", "j": "int64", "v": "int64"}, [])}


@pytest.fixture(scope="module", params=["memory", "file"])
def engines(request, tmp_path_factory):
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("left_large_right"))
    lite = sqlite3.connect(":memory:")
    for name, (types, rows) in tables().items():
        cols = list(types)
        db.create_table(name, types)
        lite.execute(f"CREATE TABLE {name} ({', '.join(cols)})")
        lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(cols))})", rows)
        db.use_table(name)
        if rows:
            half = len(rows) // 2
            db.store_columnar({c: [r[k] for r in rows[:half]] for k, c in enumerate(cols)})
            if request.param == "file":
                db.flush()  # the other half stays pending
            db.store_columnar({c: [r[k] for r in rows[half:]] for k, c in enumerate(cols)})
    yield db, lite
    db.close()
    lite.close()


QUERIES = [
    "SELECT a.id, a.name, b.id, b.v FROM a LEFT JOIN b ON a.k = b.k",
    "SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.k AND a.j = b.j",
    "SELECT a.id, b.v FROM a LEFT JOIN b ON a.k = b.k AND b.v < 300",
    "SELECT a.id, COUNT(b.id) AS n, SUM(b.v) AS s FROM a LEFT JOIN b ON a.k = b.k GROUP BY a.id",
    "SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.k WHERE b.id IS NULL",
    "SELECT x.id, b.id FROM (SELECT * FROM a WHERE id > 1000) x LEFT JOIN b ON x.k = b.k",
    "SELECT a.id, nob.id FROM a LEFT JOIN nob ON a.k = nob.k",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_left_join_of_large_right_side(engines, sql):
    db, lite = engines
    got = zarn_rows(db, sql)
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(got, want, False), (sql, len(got), len(want))
    db.execute("SET VARIABLE zarn_join_fast_paths = 'off'")
    try:
        assert got == zarn_rows(db, sql), sql  # the same rows in the same order
    finally:
        db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")
