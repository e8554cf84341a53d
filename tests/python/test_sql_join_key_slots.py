"""Join keys of integers spread thinly over their range (a filtered table's
serial key: about 20 values of the range per build row) held one slot per
value of the range (the "keyslots" family) instead of hashed. Every join
kind that builds such a table must answer as the hashed form does, rows in
the same order (the family switched off), and as sqlite3 does: INNER, LEFT
both ways round, RIGHT, FULL, keys of two columns, float probe keys, counts
and groupings folded into the probe, a side left empty; with NULL keys on
both sides, duplicate build keys, probe keys outside the build's range, over
tables in memory, flushed, and flushed with deletes, updates and rows in the
log pending."""

import random

import pytest

from sql_rows import general_road, join_engines_fixture, same_rows, zarn_rows

BUILD = 1_200  # keys spread over about 24,000 values: 20 per row
PROBE = 24_000


def build_rows():
    rnd = random.Random(71)
    keys = [20 * i + rnd.randrange(4) for i in range(BUILD)]
    keys += [rnd.choice(keys) for _ in range(150)] + [None] * 8  # duplicate keys, NULL keys
    rnd.shuffle(keys)
    return {"k": keys, "k2": [rnd.randrange(3) for _ in keys],
            "name": [None if rnd.random() < 0.03 else f"n{rnd.randrange(30)}" for _ in keys],
            "w": [rnd.random() for _ in keys]}


def probe_rows():
    rnd = random.Random(72)
    keys = [None if rnd.random() < 0.02 else rnd.randrange(-60, 24_100) for _ in range(PROBE)]
    return {"k": keys, "k2": [rnd.randrange(3) for _ in keys],
            # Whole floats meet integer keys; halves meet none.
            "f": [None if k is None else k + rnd.choice((0.0, 0.0, 0.5)) for k in keys],
            "v": [rnd.randrange(-5, 50) for _ in keys]}


TABLES = {
    "b": ({"k": "int64", "k2": "int64", "name": "string", "w": "float64"}, build_rows),
    "p": ({"k": "int64", "k2": "int64", "f": "float64", "v": "int64"}, probe_rows),
}

PENDING = ["DELETE FROM b WHERE k2 = 2 AND w < 0.3", "UPDATE b SET k = k + 1 WHERE w > 0.9",
           "DELETE FROM p WHERE v = 7", "UPDATE p SET k = 40 WHERE v = 3"]


engines = join_engines_fixture("keyslots", TABLES, PENDING)


STATEMENTS = [
    "SELECT p.v, p.k, b.name FROM p JOIN b ON p.k = b.k",
    "SELECT b.name, p.v FROM b JOIN p ON b.k = p.k WHERE p.v > 10",
    "SELECT p.v, b.name, b.k FROM p, b WHERE p.k = b.k AND b.w > 0.5",
    # LEFT with the build side on the left (a right side over twice the left) and on the right.
    "SELECT b.name, b.k, p.v FROM b LEFT JOIN p ON b.k = p.k",
    "SELECT p.k, p.v, b.name FROM p LEFT JOIN b ON p.k = b.k",
    "SELECT b.k, p.v FROM b RIGHT JOIN p ON b.k = p.k",
    "SELECT COUNT(*), COUNT(p.v), COUNT(b.name), SUM(b.k) FROM p FULL JOIN b ON p.k = b.k",
    "SELECT p.v, b.name FROM p JOIN b ON p.k = b.k AND p.k2 = b.k2",
    "SELECT p.v, b.name FROM p JOIN b ON p.k2 = b.k2 AND p.k = b.k WHERE b.w < 0.2",
    "SELECT p.f, b.name FROM p JOIN b ON p.f = b.k",
    "SELECT COUNT(*) FROM p JOIN b ON p.k = b.k",
    "SELECT COUNT(*) FROM b LEFT JOIN p ON b.k = p.k",
    "SELECT b.name, COUNT(*), SUM(p.v), MIN(p.k) FROM p JOIN b ON p.k = b.k GROUP BY b.name",
    "SELECT p.v, b.name FROM p JOIN b ON p.k = b.k WHERE b.k > 1000000",
]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_slots_answer_as_the_hashed_form_and_sqlite(engines, sql):
    db, lite = engines
    got = zarn_rows(db, sql)
    # The same rows in the same order as the hashed form.
    assert repr(got) == repr(general_road(db, sql, "zarn_keyslots_routes")), sql
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(got, want, False), sql
