"""A LEFT join grouped by its left integer key with counts, whose left keys
span a range not much wider than their rows: the right rows counted per key
value in parts side by side, each part into counts of its own, then added up
(the "leftcountrange" family). Over enough right rows for several parts,
right keys outside the left range, NULL keys on both sides, repeated left
keys and counted columns with and without NULLs (one without is not read),
each answer must be the general road's (the family switched off) and
sqlite3's; a left key far out of the others'
range leaves the keys numbered as before, with the same answers."""

import random

import pytest

from sql_rows import check_family_road, join_engines_fixture

RIGHT_ROWS = 140_000  # over two parts of 65,536 rows


def customer_rows():
    rnd = random.Random(51)
    keys = [k for k in range(-50, 2_000) if rnd.random() < 0.9]
    keys += [None, None] + rnd.sample(keys, 40)  # NULL and repeated keys
    return {"ck": keys, "far": [k if k != keys[7] else 1 << 40 for k in keys]}


def order_rows():
    rnd = random.Random(52)
    rows = {"ok": [], "ck": [], "ck32": [], "v": [], "note": []}
    for i in range(RIGHT_ROWS):
        ck = None if rnd.random() < 0.01 else rnd.randrange(-80, 2_100)  # some beyond the left keys
        rows["ok"].append(i)
        rows["ck"].append(ck)
        rows["ck32"].append(ck)
        rows["v"].append(None if rnd.random() < 0.2 else rnd.randrange(5))
        rows["note"].append(rnd.choice(["plain", "special requests", "special deals", "requests special", None]))
    return rows


TABLES = {
    "c": ({"ck": "int64", "far": "int64"}, customer_rows),
    "o": ({"ok": "int64", "ck": "int64", "ck32": "int32", "v": "int64", "note": "string"}, order_rows),
}
# Pending, a NULL comes into the column counted elsewhere as never NULL.
PENDING = ["DELETE FROM o WHERE ok % 97 = 3", "UPDATE o SET ck = 5 WHERE ok % 89 = 1",
           "UPDATE o SET ok = NULL WHERE ck = 7"]

engines = join_engines_fixture("leftcountrange", TABLES, PENDING)

STATEMENTS = [
    "SELECT n, COUNT(*) AS customers FROM (SELECT c.ck, COUNT(o.ok) AS n FROM c LEFT OUTER JOIN o "
    "ON c.ck = o.ck AND o.note NOT LIKE '%special%requests%' GROUP BY c.ck) x GROUP BY n ORDER BY customers DESC, n DESC",
    "SELECT c.ck, COUNT(o.v) AS n, COUNT(*) AS r FROM c LEFT JOIN o ON c.ck = o.ck GROUP BY c.ck",
    "SELECT c.ck, COUNT(o.v) FROM c LEFT JOIN o ON c.ck = o.ck32 AND o.v > 1 GROUP BY c.ck",
    # A key far out of the others' range: numbered instead.
    "SELECT c.far, COUNT(o.v), COUNT(*) FROM c LEFT JOIN o ON c.far = o.ck GROUP BY c.far",
]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_counts_over_the_key_range_answer_as_the_general_road_and_sqlite(engines, sql):
    db, lite = engines
    check_family_road(db, lite, sql, "zarn_leftcountrange_routes", None, None)
