"""A chain of inner joins (a small dimension narrowed by its own condition,
a middle table of over 131,072 rows linked to it, a larger fact linked to
the middle): the middle table is read after the dimension with the
dimension's keys dropping its other rows in the scan (the "chainkeys"
family), before the fact is read with the middle's keys. Every answer must
be the one with the family switched off and sqlite3's: groupings, plain
rows, counts, a dimension condition that keeps no row or most rows, NULL
and duplicate keys on every side, over tables in memory, flushed, and
flushed with deletes, updates and rows in the log pending. A chain two links
deep (groups narrowing a middle table of accounts that has no condition of
its own, whose keys then narrow the middle table linked to it) answers the
same way. Once the fact is read, a narrowed middle table still holding
over twice the fact's rows loses those whose key no fact row kept (the
"backkeys" family), answering as with that family switched off."""

import random

import pytest

from sql_rows import assert_as_general_road_and_sqlite, join_engines_fixture, route_taken

DIMS = 3_000
MIDDLE = 140_000
FACTS = 280_000


def dim_rows():
    rnd = random.Random(81)
    keys = list(range(DIMS)) + [rnd.randrange(DIMS) for _ in range(100)] + [None] * 3  # duplicates, NULLs
    return {"ck": keys, "seg": [rnd.choice("ABCDE") for _ in keys],
            "name": [None if rnd.random() < 0.02 else f"c{rnd.randrange(500)}" for _ in keys]}


def middle_rows():
    rnd = random.Random(82)
    return {"ok": [None if i % 997 == 0 else i * 3 for i in range(MIDDLE)],
            "ck": [None if rnd.random() < 0.01 else rnd.randrange(-20, DIMS + 50) for _ in range(MIDDLE)],
            "d": [rnd.randrange(1000) for _ in range(MIDDLE)],
            "pri": [rnd.randrange(3) for _ in range(MIDDLE)]}


def fact_rows():
    rnd = random.Random(83)
    return {"ok": [None if rnd.random() < 0.01 else rnd.randrange(MIDDLE * 3 + 30) for _ in range(FACTS)],
            "s": [rnd.randrange(1000) for _ in range(FACTS)],
            "v": [rnd.randrange(-5, 100) for _ in range(FACTS)]}


GROUPS = 30
ACCOUNTS = 135_000


def group_rows():
    rnd = random.Random(84)
    keys = list(range(GROUPS)) + [3, None]
    return {"gk": keys, "gname": [rnd.choice(["north", "south", "east"]) for _ in keys]}


def account_rows():
    rnd = random.Random(85)
    # Most accounts unique, some repeated; the middle table's keys meet a few thousand of them.
    return {"ak": [None if i % 1009 == 0 else (i if i % 7 else rnd.randrange(DIMS + 50)) for i in range(ACCOUNTS)],
            "gk": [None if rnd.random() < 0.01 else rnd.randrange(-2, GROUPS + 2) for _ in range(ACCOUNTS)]}


TABLES = {
    "g": ({"gk": "int64", "gname": "string"}, group_rows),
    "a": ({"ak": "int64", "gk": "int64"}, account_rows),
    "c": ({"ck": "int64", "seg": "string", "name": "string"}, dim_rows),
    "o": ({"ok": "int64", "ck": "int64", "d": "int64", "pri": "int64"}, middle_rows),
    "l": ({"ok": "int64", "s": "int64", "v": "int64"}, fact_rows),
}

PENDING = ["DELETE FROM c WHERE seg = 'B' AND ck < 300", "UPDATE c SET seg = 'B' WHERE ck BETWEEN 2000 AND 2100",
           "DELETE FROM o WHERE pri = 2 AND d < 100", "UPDATE o SET ck = 7 WHERE d = 5",
           "DELETE FROM l WHERE v = 3", "DELETE FROM a WHERE gk = 4 AND ak < 2000",
           "UPDATE g SET gname = 'north' WHERE gk = 5"]


engines = join_engines_fixture("chainkeys", TABLES, PENDING)


CHAIN = "FROM c, o, l WHERE c.ck = o.ck AND l.ok = o.ok AND o.d < 600 AND l.s > 300"
STATEMENTS = [
    (f"SELECT l.ok, SUM(l.v) AS t, o.d, o.pri {CHAIN} AND c.seg = 'B' GROUP BY l.ok, o.d, o.pri "
     "ORDER BY t DESC, o.d, l.ok LIMIT 20", True),
    (f"SELECT c.name, o.ok, l.v {CHAIN} AND c.seg = 'C'", False),
    (f"SELECT COUNT(*), SUM(l.v), MIN(o.ck) {CHAIN} AND c.seg IN ('A', 'E')", False),
    (f"SELECT c.seg, COUNT(*) {CHAIN} AND c.seg <> 'A' GROUP BY c.seg ORDER BY c.seg", True),  # most rows kept
    (f"SELECT COUNT(*) {CHAIN} AND c.seg = 'Z'", False),  # no dimension row
    ("SELECT c.name, SUM(l.v) FROM c JOIN o ON c.ck = o.ck JOIN l ON l.ok = o.ok "
     "WHERE c.seg = 'D' AND o.pri = 1 GROUP BY c.name", False),
    # Two links deep: the groups' keys narrow the accounts, whose keys narrow the middle table.
    ("SELECT g.gname, o.pri, COUNT(*), SUM(l.v) FROM g, a, o, l WHERE g.gk = a.gk AND a.ak = o.ck "
     "AND l.ok = o.ok AND g.gname = 'north' AND o.d < 800 AND l.s > 200 GROUP BY g.gname, o.pri ORDER BY o.pri", True),
    ("SELECT a.ak, o.d, l.v FROM g JOIN a ON g.gk = a.gk JOIN o ON o.ck = a.ak JOIN l ON l.ok = o.ok "
     "WHERE g.gk IN (1, 5, 9) AND o.pri <> 1 AND l.v < 10", False),
    ("SELECT COUNT(*) FROM g, a, o, l WHERE g.gk = a.gk AND a.ak = o.ck AND l.ok = o.ok AND g.gname = 'west' "
     "AND o.d > 10", False),
]


@pytest.mark.parametrize("sql,ordered", STATEMENTS)
def test_chained_keys_answer_as_without_them_and_sqlite(engines, sql, ordered):
    assert_as_general_road_and_sqlite(*engines, sql, ordered, "zarn_chainkeys_routes")


NARROWED_BACK = "(a source narrowed by the keys read after it)"
# (statement, ordered, whether the middle table is narrowed by the fact's keys)
BACK_STATEMENTS = [
    (f"SELECT c.name, o.pri, SUM(l.v) AS t {CHAIN} AND c.seg = 'B' AND l.s > 950 GROUP BY c.name, o.pri "
     "ORDER BY t DESC, c.name, o.pri LIMIT 25", True, True),
    (f"SELECT o.ok, o.ck, l.v {CHAIN} AND c.seg IN ('A', 'C') AND l.v < 2", False, True),
    (f"SELECT COUNT(*), SUM(o.d), MAX(c.name) {CHAIN} AND c.seg = 'E' AND l.s > 998", False, True),
    (f"SELECT COUNT(*) {CHAIN} AND c.seg = 'D' AND l.s > 2000", False, True),  # no fact row kept
    # The fact kept more than half the middle's rows: nothing to narrow.
    ("SELECT COUNT(*), SUM(l.v) FROM c, o, l WHERE c.ck = o.ck AND l.ok = o.ok AND c.seg = 'B'", False, False),
]


@pytest.mark.parametrize("sql,ordered,narrowed", BACK_STATEMENTS)
def test_middle_narrowed_by_the_fact_keys_answers_as_without(request, engines, sql, ordered, narrowed):
    db, lite = engines
    assert_as_general_road_and_sqlite(db, lite, sql, ordered, "zarn_backkeys_routes")
    # Tables in memory are not read by keys at all.
    stored = request.node.callspec.params["engines"] != "memory"
    assert (NARROWED_BACK in route_taken(db, sql)) == (narrowed and stored), sql
