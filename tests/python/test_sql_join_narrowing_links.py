"""Inner joins over six tables linked in a chain and a loop (a region, its
nations, suppliers and customers of a nation, orders of customers, lines of
orders and suppliers, customers and suppliers of one nation): the smaller
tables narrow one another along their links until none loses rows, three
links away from the one condition, before the lines are read with the
orders' and suppliers' keys. The conditions the reads applied are not
tested again. Every answer must be the general road's (join fast paths off)
and sqlite3's: groupings, plain rows, counts, a condition that keeps no row
and one that keeps most, NULL and duplicate keys on every side, over
tables in memory, flushed, and flushed with rows deleted, updated and
pending in the log."""

import random

import pytest

from sql_rows import assert_as_general_road_and_sqlite, join_engines_fixture

LINES = 140_000


def region_rows():
    return {"rk": [0, 1, 2, 3, 4, None], "rname": ["AFRICA", "AMERICA", "ASIA", "EUROPE", "ASIA", "ASIA"]}


def nation_rows():
    keys = list(range(25)) + [7, None]  # a duplicate key and a NULL
    return {"nk": keys, "rk": [None if k is None else k % 5 for k in keys], "nname": [f"N{k}" for k in keys]}


def supplier_rows():
    rnd = random.Random(91)
    keys = list(range(400)) + [17, None]
    return {"sk": keys, "nk": [None if rnd.random() < 0.02 else rnd.randrange(-2, 27) for _ in keys]}


def customer_rows():
    rnd = random.Random(92)
    keys = list(range(6_000)) + [5, None]
    return {"ck": keys, "nk": [None if rnd.random() < 0.02 else rnd.randrange(-2, 27) for _ in keys]}


def order_rows():
    rnd = random.Random(93)
    n = 40_000
    return {"ok": [None if i % 991 == 0 else i * 4 for i in range(n)],
            "ck": [None if rnd.random() < 0.01 else rnd.randrange(-10, 6_010) for _ in range(n)],
            "d": [f"199{rnd.randrange(3, 9)}-{rnd.randrange(1, 13):02d}-01" for _ in range(n)]}


def line_rows():
    rnd = random.Random(94)
    return {"ok": [None if rnd.random() < 0.01 else rnd.randrange(160_010) for _ in range(LINES)],
            "sk": [None if rnd.random() < 0.01 else rnd.randrange(-3, 405) for _ in range(LINES)],
            "v": [rnd.randrange(-5, 100) for _ in range(LINES)]}


TABLES = {
    "r": ({"rk": "int64", "rname": "string"}, region_rows),
    "n": ({"nk": "int64", "rk": "int64", "nname": "string"}, nation_rows),
    "s": ({"sk": "int64", "nk": "int64"}, supplier_rows),
    "c": ({"ck": "int64", "nk": "int64"}, customer_rows),
    "o": ({"ok": "int64", "ck": "int64", "d": "string"}, order_rows),
    "l": ({"ok": "int64", "sk": "int64", "v": "int64"}, line_rows),
}

PENDING = ["DELETE FROM c WHERE ck < 300", "UPDATE s SET nk = 9 WHERE sk BETWEEN 100 AND 140",
           "DELETE FROM o WHERE d < '1994-03-01' AND ck < 2000", "UPDATE n SET rk = 2 WHERE nk = 11",
           "DELETE FROM l WHERE v = 3"]


engines = join_engines_fixture("narrowing", TABLES, PENDING)


# Written as JOINs (the general road joins them in this order), the loop's
# last link in the suppliers' ON.
LOOP = ("FROM c JOIN o ON c.ck = o.ck JOIN l ON l.ok = o.ok JOIN s ON l.sk = s.sk AND c.nk = s.nk "
        "JOIN n ON s.nk = n.nk JOIN r ON n.rk = r.rk WHERE")
STATEMENTS = [
    (f"SELECT nname, SUM(l.v) AS t, COUNT(*) {LOOP} rname = 'ASIA' AND o.d >= '1994-01-01' "
     "AND o.d < '1995-01-01' GROUP BY nname ORDER BY t DESC, nname", True),
    (f"SELECT o.ok, c.ck, s.sk, l.v, nname {LOOP} rname = 'EUROPE' AND o.d < '1994-06-01'", False),
    (f"SELECT COUNT(*), SUM(l.v), MIN(c.ck), MAX(s.sk) {LOOP} rname IN ('AFRICA', 'ASIA')", False),
    (f"SELECT nname, COUNT(*) {LOOP} rname <> 'AMERICA' GROUP BY nname ORDER BY nname", True),  # most kept
    (f"SELECT COUNT(*) {LOOP} rname = 'NOWHERE'", False),  # no region row
    # the region's condition three links from the customers, the lines first
    ("SELECT nname, SUM(l.v) FROM l JOIN o ON l.ok = o.ok JOIN c ON c.ck = o.ck JOIN n ON c.nk = n.nk "
     "JOIN r ON n.rk = r.rk WHERE r.rname = 'ASIA' AND o.d >= '1996-01-01' GROUP BY nname", False),
    # the chain without the loop: lines narrowed by the suppliers of a region
    ("SELECT s.nk, SUM(l.v) FROM r JOIN n ON n.rk = r.rk JOIN s ON s.nk = n.nk JOIN l ON l.sk = s.sk "
     "WHERE rname = 'AMERICA' GROUP BY s.nk ORDER BY s.nk", True),
    # links implied through a column two conditions share: the narrowed
    # suppliers (orders) narrow their second copy through the lines' key
    ("SELECT s2.sk, COUNT(*), SUM(l.v) FROM l JOIN s ON l.sk = s.sk JOIN s s2 ON s2.sk = l.sk "
     "WHERE s.nk = 3 GROUP BY s2.sk ORDER BY s2.sk", True),
    ("SELECT COUNT(*), SUM(l.v), MIN(o2.ck) FROM l JOIN o ON l.ok = o.ok JOIN o o2 ON o2.ok = l.ok "
     "WHERE o.d < '1994-01-01'", False),
    # ... and through a nation's key: customers narrowed by the suppliers' nations
    ("SELECT c.nk, COUNT(*) FROM n JOIN s ON s.nk = n.nk JOIN c ON c.nk = n.nk JOIN l ON l.sk = s.sk "
     "WHERE n.rk = 2 AND l.v < 4 GROUP BY c.nk ORDER BY c.nk", True),
]


@pytest.mark.parametrize("sql,ordered", STATEMENTS)
def test_narrowed_links_answer_as_the_general_road_and_sqlite(engines, sql, ordered):
    assert_as_general_road_and_sqlite(*engines, sql, ordered, "zarn_join_fast_paths")
