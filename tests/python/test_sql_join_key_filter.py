"""A streamed first join whose left side only tests the right rows' keys
(the "keyfilter" family): the left keys are distinct 64-bit integers, none of
the left columns is read after the join, and the right side is over twice
the left, so the right rows holding a left key go on through the later
joins as the join's pieces would, without a probe. Each answer must be the
general road's bit for bit (the family switched off: same groups, same
order, float sums whose values change under any other order of addition)
and sqlite3's, over tables in memory, flushed, and flushed with changes
pending; with NULL keys on both sides, right keys no left row holds, left
keys that repeat and left columns read later (both joined as before)."""

import random

import pytest

from sql_rows import check_family_road, check_switch_turns_off, join_engines_fixture

FACTS = 400_000  # several waves of pieces, even after the parts narrow them to a quarter
KEYS = 5_000
SUPPLIERS = 400

DETAIL = "first join a test of its left keys"
SWITCH = "zarn_keyfilter_routes"


def fact_rows():
    rnd = random.Random(91)
    rows = {"pk": [], "sk": [], "q": [], "x": []}
    for _ in range(FACTS):
        # Keys past the parts' range and NULL keys meet no part.
        rows["pk"].append(None if rnd.random() < 0.02 else rnd.randrange(KEYS + 600))
        rows["sk"].append(rnd.randrange(SUPPLIERS))
        rows["q"].append(rnd.randrange(1, 50))
        rows["x"].append(rnd.choice((1e15, -1e15, 3.0, 0.1, 7e-3)) * rnd.random())
    return rows


def part_rows():
    rnd = random.Random(92)
    keys = [k for k in range(KEYS) if k % 11 != 4] + [None]  # gaps, a NULL key
    return {"pk": keys, "name": [f"p{rnd.randrange(60)}" for _ in keys], "w": [rnd.randrange(9) for _ in keys]}


def twice_rows():
    # The same keys, a few of them twice.
    keys = list(range(0, KEYS, 2)) + [6, 8, 10]
    return {"pk": keys, "tag": [k % 5 for k in keys]}


def supplier_rows():
    return {"sk": list(range(SUPPLIERS)), "g": [s % 7 for s in range(SUPPLIERS)]}


def region_rows():
    return {"g": list(range(7)), "region": ["north", "south", "east", "west", "north", "east", "centre"]}


TABLES = {
    "f": ({"pk": "int64", "sk": "int64", "q": "int64", "x": "float64"}, fact_rows),
    "p": ({"pk": "int64", "name": "string", "w": "int64"}, part_rows),
    "t": ({"pk": "int64", "tag": "int64"}, twice_rows),
    "s": ({"sk": "int64", "g": "int64"}, supplier_rows),
    "e": ({"g": "int64", "region": "string"}, region_rows),
}

PENDING = ["DELETE FROM f WHERE q = 7 AND sk < 100", "UPDATE f SET pk = 3 WHERE q = 11",
           "UPDATE f SET x = x * 3 WHERE q = 13", "DELETE FROM p WHERE pk % 13 = 5",
           "UPDATE s SET g = 2 WHERE sk % 10 = 1"]

engines = join_engines_fixture("keyfilter", TABLES, PENDING)

PROFIT = ("SELECT nation, bucket, SUM(amount) AS profit FROM (SELECT e.region AS nation, f.q % 4 AS bucket, "
          "f.x * (1 - f.q) - s.g * f.q AS amount FROM p, f, s, e WHERE p.pk = f.pk AND s.sk = f.sk AND s.g = e.g"
          "{}) AS t GROUP BY nation, bucket ORDER BY nation, bucket DESC")

# (statement, whether the first join is a test of its left keys)
STATEMENTS = [
    # Every part: right rows without a part (NULL keys, keys past the range) dropped.
    (PROFIT.format(""), True),
    # The parts narrowed by their own condition, the facts read by their keys.
    (PROFIT.format(" AND p.name LIKE '%3%'"), True),
    ("SELECT e.region, COUNT(*), SUM(f.x), MIN(f.q) FROM p JOIN f ON f.pk = p.pk JOIN s ON s.sk = f.sk "
     "JOIN e ON e.g = s.g GROUP BY e.region", True),
    # The facts on the left, the parts built as the right side.
    ("SELECT e.region, COUNT(*), SUM(f.x), MIN(f.q) FROM f JOIN p ON f.pk = p.pk JOIN s ON s.sk = f.sk "
     "JOIN e ON e.g = s.g GROUP BY e.region", False),
    # Left keys that repeat: each right row meets its partners one by one.
    ("SELECT e.region, COUNT(*), SUM(f.x) FROM t, f, s, e WHERE t.pk = f.pk AND s.sk = f.sk AND s.g = e.g "
     "GROUP BY e.region", False),
    # A left column read after the join.
    ("SELECT e.region, SUM(f.x * p.w) FROM p, f, s, e WHERE p.pk = f.pk AND s.sk = f.sk AND s.g = e.g "
     "GROUP BY e.region", False),
    # A condition beside the key.
    ("SELECT e.region, SUM(f.x) FROM p, f, s, e WHERE p.pk = f.pk AND p.w < f.q AND s.sk = f.sk AND s.g = e.g "
     "GROUP BY e.region", False),
]


@pytest.mark.parametrize("sql,taken", STATEMENTS)
def test_key_filter_answers_as_the_general_road_and_sqlite(engines, sql, taken):
    db, lite = engines
    check_family_road(db, lite, sql, SWITCH, DETAIL, taken)


def test_switch_off_probes_the_left_keys(engines):
    db, _ = engines
    check_switch_turns_off(db, STATEMENTS[0][0], SWITCH, DETAIL)
