"""A correlated scalar aggregate linked by two integer keys over one stored
table, grouped by the outer row each inner row's keys lead to (the
"outerrows" family), the inner rows found through the outer keys' words,
their lists per first key, or a hash table of the pairs, as the keys' ranges
decide. Each answer must be the general road's (the family switched off)
bit for bit, and sqlite3's, with outer rows repeating a pair of keys, NULL
keys on either side, inner keys no outer row holds, keys of 32 and 64 bits,
float sums whose order shows, in memory, flushed, and with deletes, updates
and rows in the log pending."""

import random

import pytest

from sql_rows import (check_family_road, check_switch_turns_off, general_road, join_engines_fixture, route_taken,
                      zarn_rows)

PARTS, SUPPLIERS = 300, 12
DATES = ["1994-01-01", "1994-03-15", "1994-12-31", "1995-01-01", "1993-12-31", "1994-07-04"]


def keyed(rnd, pk, sk):
    """The row's keys under every layout: narrow (pk, sk), a wide second key
    (sk2: lists per first key), a wide first key (big: a hash table)."""
    return {"pk": pk, "sk": sk, "pk32": pk, "sk2": None if sk is None else sk * 100_000_007 - 7,
            "big": None if pk is None else pk * 1_000_003 + 5}


def supply_rows():
    rnd = random.Random(20)
    rows = {c: [] for c in ("pk", "sk", "pk32", "sk2", "big", "avail")}
    for pk in range(PARTS):
        for sk in rnd.sample(range(SUPPLIERS), 4):
            # Some pairs held twice, some keys NULL.
            for _ in range(2 if rnd.random() < 0.1 else 1):
                row = keyed(rnd, None if rnd.random() < 0.02 else pk, None if rnd.random() < 0.02 else sk)
                row["avail"] = rnd.randrange(0, 40)
                for c, v in row.items():
                    rows[c].append(v)
    return rows


def line_rows():
    rnd = random.Random(21)
    rows = {c: [] for c in ("pk", "sk", "pk32", "sk2", "big", "qty", "big_qty", "d", "cd", "rd")}
    for _ in range(6_000):
        # Parts and suppliers past the supply table's too: keys no outer row holds.
        pk = None if rnd.random() < 0.02 else rnd.randrange(-5, PARTS + 20)
        sk = None if rnd.random() < 0.02 else rnd.randrange(SUPPLIERS + 2)
        row = keyed(rnd, pk, sk)
        row["qty"] = None if rnd.random() < 0.03 else rnd.choice([0.1, 1.1, 0.2, 3.3, 7.0, 0.7])
        # Sums of these differ widely by the order they are added in.
        row["big_qty"] = None if rnd.random() < 0.03 else rnd.choice([0.5, 1e16, -1e16, 3.0])
        row["d"] = rnd.choice(DATES)
        row["cd"], row["rd"] = rnd.choice(DATES), rnd.choice(DATES)
        for c, v in row.items():
            rows[c].append(v)
    return rows


KEYS = {"pk": "int64", "sk": "int64", "pk32": "int32", "sk2": "int64", "big": "int64"}
TABLES = {
    "ps": ({**KEYS, "avail": "int64"}, supply_rows),
    "l": ({**KEYS, "qty": "float64", "big_qty": "float64", "d": "string", "cd": "string", "rd": "string"}, line_rows),
}

PENDING = ["DELETE FROM l WHERE qty = 3.3 AND pk < 100", "UPDATE l SET sk = 3 WHERE pk = 17",
           "UPDATE ps SET avail = 0 WHERE pk = 40", "DELETE FROM ps WHERE pk = 41"]


engines = join_engines_fixture("outerrows", TABLES, PENDING)


def in_memory(request):
    """Rows held in memory are not read by the scan of row groups."""
    return request.node.callspec.params["engines"] == "memory"


GROUPED = "grouped by outer row"


def linked(first, second, value="0.5 * SUM(l.qty)", where="l.d >= '1994-01-01' AND l.d < '1995-01-01'"):
    return (f"(SELECT {value} FROM l WHERE l.{first} = ps.{first} AND l.{second} = ps.{second}"
            + (f" AND {where}" if where else "") + ")")


# (statement, whether the scalar subquery is grouped by outer row). Rows
# come in the table's order (NULL keys sort apart in sqlite3).
STATEMENTS = [
    # No plain conjunct: the outer rows come from the general road, whose
    # route the note joins.
    (f"SELECT ps.pk, ps.sk, ps.avail FROM ps WHERE ps.avail + 0.01 > {linked('pk', 'sk')}", True),
    # The keys' layouts: narrow words, lists per first key, a hash table of
    # words (a wide first key; long lists per first key), 32-bit keys.
    *[(f"SELECT ps.pk, ps.sk, ps.avail FROM ps WHERE ps.avail >= 0 AND ps.avail + 0.01 > {linked(a, b)}", True)
      for a, b in (("pk", "sk"), ("pk", "sk2"), ("big", "sk2"), ("sk", "big"), ("pk32", "sk"))],
    # Sums whose order shows, counts of no rows, averages, extremes of
    # text, and the answer over no rows (NULL or 0) tested too.
    *[(f"SELECT ps.pk, ps.sk, ps.avail FROM ps WHERE ps.avail >= 0 AND {linked('pk', 'sk2', value, where)} {test}", True)
      for value, where, test in (("SUM(l.qty)", None, "< ps.avail + 0.01"), ("SUM(l.qty)", "l.qty < 1", "IS NULL"),
                                 ("COUNT(*)", "l.qty > 1", "= 0"), ("COUNT(*)", None, "* 2 > ps.avail"),
                                 ("AVG(l.qty)", "l.d <> '1994-07-04'", "< 2.001"), ("MAX(l.d)", "l.qty < 5", "> '1994-06-01'"),
                                 ("MIN(l.qty) + COUNT(l.qty)", None, "> ps.avail + 0.01"))],
    # Bare names, and two of the table's columns compared (applied by the read).
    ("SELECT pk, sk FROM ps WHERE avail >= 0 AND avail + 0.01 > (SELECT SUM(qty) FROM l WHERE l.pk = ps.pk "
     "AND l.sk2 = ps.sk2 AND d > '1994-01-01')", True),
    (f"SELECT ps.pk, ps.sk FROM ps WHERE ps.avail >= 0 AND {linked('pk', 'sk', 'SUM(l.qty)', 'l.cd < l.rd')} > 1.01", True),
    # The outer rows narrowed first by another subquery, as in a supplier's
    # parts: only those asked.
    ("SELECT ps.sk, COUNT(*) FROM ps WHERE ps.pk IN (SELECT pk FROM l WHERE qty = 7.0) AND ps.avail + 0.01 > "
     f"{linked('pk', 'sk')} GROUP BY ps.sk ORDER BY 1", True),
    # HAVING: groups no outer row asks for would no longer meet it.
    ("SELECT ps.pk, ps.sk FROM ps WHERE ps.avail >= 0 AND (SELECT SUM(l.qty) FROM l WHERE l.pk = ps.pk "
     "AND l.sk = ps.sk HAVING COUNT(*) > 2) > 1.01", False),
    # One key: grouped by it as before.
    ("SELECT ps.pk, ps.sk FROM ps WHERE ps.avail >= 0 AND (SELECT SUM(l.qty) FROM l WHERE l.pk = ps.pk) > "
     "ps.avail + 0.01", False),
]


@pytest.mark.parametrize("sql,grouped", STATEMENTS)
def test_answers_as_the_general_road_and_sqlite(engines, request, sql, grouped):
    db, lite = engines
    check_family_road(db, lite, sql, "zarn_outerrows_routes", GROUPED, grouped and not in_memory(request))


@pytest.mark.parametrize("keys", [("pk", "sk"), ("pk", "sk2"), ("big", "sk2")])
def test_sums_keep_the_order_of_the_rows(engines, request, keys):
    """Sums of 1e16, -1e16 and small values land far apart by the order they
    are added in: each outer row's must be the general road's; the switch
    turns the route off."""
    db, _ = engines
    first, second = keys
    rows = []
    for test in ("> 0.75", "< -0.25", "= 0", "IS NULL"):
        sql = f"SELECT ps.pk, ps.sk FROM ps WHERE ps.avail >= 0 AND {linked(first, second, 'SUM(l.big_qty)', None)} {test}"
        assert repr(zarn_rows(db, sql)) == repr(general_road(db, sql, "zarn_outerrows_routes")), sql
        assert (GROUPED in route_taken(db, sql)) == (not in_memory(request))
        rows.append(len(zarn_rows(db, sql)))
    # The tests tell the outer rows apart (the fixture shows the order).
    assert min(rows) > 0
    if not in_memory(request):
        check_switch_turns_off(db, sql, "zarn_outerrows_routes", GROUPED)
