"""A large table read after a smaller one that kept a small share of its
rows: the smaller one's keys (integers of a narrow range, tested on a
bitmap) drop the large table's rows in its scan before the large table's
own conditions are tested, which then read their columns only for the rows
the keys kept (the "keysfirst" family). Every answer must be the one with
the family switched off and sqlite3's: an OR whose branches share the join
equality and a condition of each table, plain rows, counts, a smaller side
that keeps most of its rows (its keys then go after the conditions) or
none, NULL and duplicate keys on both sides, keys outside the smaller
table's range, over tables in memory, flushed, and flushed with deletes
and updates pending."""

import random

import pytest

from sql_rows import assert_as_general_road_and_sqlite, join_engines_fixture

PARTS = 8_000
LINES = 200_000


def part_rows():
    rnd = random.Random(91)
    keys = list(range(PARTS)) + [rnd.randrange(PARTS) for _ in range(40)] + [None] * 3  # duplicates, NULLs
    return {"pk": keys, "brand": [rnd.choice(["B1", "B2", "B3", "B4", "B5", "B6", "B7", "B8"]) for _ in keys],
            "size": [None if rnd.random() < 0.01 else rnd.randrange(1, 51) for _ in keys]}


def line_rows():
    rnd = random.Random(92)
    return {"pk": [None if rnd.random() < 0.01 else rnd.randrange(-30, PARTS + 30) for _ in range(LINES)],
            "mode": [rnd.choice(["AIR", "RAIL", "SHIP", "TRUCK", "MAIL", None]) for _ in range(LINES)],
            "qty": [rnd.randrange(1, 51) for _ in range(LINES)],
            "price": [rnd.randrange(100, 10_000) for _ in range(LINES)]}


TABLES = {
    "p": ({"pk": "int64", "brand": "string", "size": "int64"}, part_rows),
    "l": ({"pk": "int64", "mode": "string", "qty": "int64", "price": "int64"}, line_rows),
}

PENDING = ["DELETE FROM p WHERE brand = 'B2' AND pk < 500", "UPDATE p SET brand = 'B1' WHERE pk BETWEEN 3000 AND 3050",
           "DELETE FROM l WHERE qty = 7 AND price < 3000", "UPDATE l SET mode = 'AIR' WHERE price = 555"]

stored = join_engines_fixture("keysfirst", TABLES, PENDING)


@pytest.fixture(scope="module")
def engines(stored):
    db, lite = stored
    # sqlite3 answers the joins under an OR by this index, not a loop over both tables.
    lite.execute("CREATE INDEX IF NOT EXISTS p_pk ON p (pk)")
    return db, lite

# The three branches share the join equality and the line's mode; each has
# its own part and quantity conditions.
OR_BRANCHES = ("(p.pk = l.pk AND p.brand = 'B1' AND p.size BETWEEN 1 AND 10 AND l.qty BETWEEN 1 AND 11 "
               "AND l.mode IN ('AIR', 'RAIL')) OR "
               "(p.pk = l.pk AND p.brand = 'B2' AND p.size BETWEEN 1 AND 20 AND l.qty BETWEEN 10 AND 20 "
               "AND l.mode IN ('AIR', 'RAIL')) OR "
               "(p.pk = l.pk AND p.brand = 'B3' AND p.size BETWEEN 1 AND 30 AND l.qty BETWEEN 20 AND 30 "
               "AND l.mode IN ('AIR', 'RAIL'))")

STATEMENTS = [
    (f"SELECT SUM(l.price * (100 - l.qty)) FROM l, p WHERE {OR_BRANCHES}", False),
    (f"SELECT l.pk, l.qty, l.price, p.brand FROM l, p WHERE {OR_BRANCHES}", False),
    ("SELECT p.brand, COUNT(*), SUM(l.price) FROM l JOIN p ON l.pk = p.pk "
     "WHERE p.brand = 'B4' AND p.size < 12 AND l.mode <> 'SHIP' AND l.qty > 5 GROUP BY p.brand", False),
    ("SELECT l.pk, l.mode, p.size FROM l, p WHERE l.pk = p.pk AND p.size = 3 AND l.mode IS NOT NULL "
     "AND l.qty BETWEEN 10 AND 40", False),
    # Most parts kept: their keys are tested after the line's conditions.
    ("SELECT COUNT(*), SUM(l.qty) FROM l, p WHERE l.pk = p.pk AND p.brand <> 'B8' AND l.mode = 'TRUCK'", False),
    # No part kept.
    ("SELECT COUNT(*) FROM l, p WHERE l.pk = p.pk AND p.brand = 'B9' AND l.qty < 30", False),
    ("SELECT l.mode, COUNT(*) FROM l, p WHERE l.pk = p.pk AND p.size > 45 AND l.price > 9000 "
     "AND l.mode IS NOT NULL GROUP BY l.mode ORDER BY l.mode", True),
]


@pytest.mark.parametrize("sql,ordered", STATEMENTS)
def test_selective_keys_answer_as_without_them_and_sqlite(engines, sql, ordered):
    assert_as_general_road_and_sqlite(*engines, sql, ordered, "zarn_keysfirst_routes")
