"""EXISTS and NOT EXISTS linked by one integer key and comparing one integer
column with an outer one (l2.sk <> l1.sk), answered from the least and
greatest value per outer key folded on the pool's workers (the "keyextremes"
family), alone or read together with others. Each answer must be the general
road's (the family switched off) and sqlite3's, over tables in memory,
flushed, and with rows pending; keys spread too widely for their slots, or
several keys, take the numbered keys instead."""

import random

import pytest

from sql_rows import check_family_road, check_switch_turns_off, join_engines_fixture

ORDERS = 3_000


def line_rows():
    rnd = random.Random(41)
    rows = {"ok": [], "wide": [], "sk": [], "sk32": [], "rd": [], "cd": [], "qty": []}
    for ok in range(-ORDERS // 2, ORDERS // 2):
        for _ in range(rnd.randrange(0, 6)):
            rows["ok"].append(None if rnd.random() < 0.01 else ok * 7)
            # One key far out: the slots over the range would outgrow it.
            rows["wide"].append(ok if rnd.random() < 0.999 else 1 << 50)
            sk = None if rnd.random() < 0.03 else rnd.randrange(-3, 6)
            rows["sk"].append(sk)
            rows["sk32"].append(sk)
            rows["cd"].append(rnd.randrange(100))
            rows["rd"].append(None if rnd.random() < 0.02 else rows["cd"][-1] + rnd.randrange(-5, 5))
            rows["qty"].append(rnd.randrange(1, 50))
    return rows


def ascending_rows():
    """Keys ascending in runs of 1 to 9 rows and no NULL anywhere: the fold
    that moves its tasks' bounds to where a key changes (tasks of 32,768
    rows, so runs straddle several bounds)."""
    rnd = random.Random(43)
    rows = {"ok": [], "sk": [], "rd": [], "cd": [], "qty": []}
    key = 0
    while len(rows["ok"]) < 100_000:
        key += rnd.randrange(1, 4)
        for _ in range(rnd.randrange(1, 10)):
            rows["ok"].append(key)
            rows["sk"].append(rnd.randrange(-2, 4))
            rows["cd"].append(rnd.randrange(100))
            rows["rd"].append(rows["cd"][-1] + rnd.randrange(-5, 5))
            rows["qty"].append(rnd.randrange(1, 50))
    return rows


TABLES = {"l": ({"ok": "int64", "wide": "int64", "sk": "int64", "sk32": "int32", "rd": "int64", "cd": "int64",
                 "qty": "int64"}, line_rows),
          "m": ({"ok": "int64", "sk": "int64", "rd": "int64", "cd": "int64", "qty": "int64"}, ascending_rows)}
PENDING = ["DELETE FROM l WHERE qty = 7", "UPDATE l SET sk = 5 WHERE qty = 9", "UPDATE l SET ok = NULL WHERE qty = 11"]

engines = join_engines_fixture("keyextremes", TABLES, PENDING)

EXTREMES = "EXISTS extremes folded per outer key"
OTHER = "EXISTS (SELECT * FROM l l2 WHERE l2.ok = l1.ok AND l2.sk <> l1.sk)"
NONE_LATE = "NOT EXISTS (SELECT * FROM l l3 WHERE l3.ok = l1.ok AND l3.sk <> l1.sk AND l3.rd > l3.cd)"
# (statement, whether the extremes per outer key answer); a plain conjunct
# in each, so that the route shows over flushed tables too
STATEMENTS = [
    (f"SELECT l1.ok, l1.sk FROM l l1 WHERE l1.qty > 1 AND {OTHER} AND {NONE_LATE}", True),
    # Alone, each comparison, one written outer first, a narrower column.
    (f"SELECT COUNT(*), SUM(l1.qty) FROM l l1 WHERE l1.qty > 1 AND {OTHER}", True),
    ("SELECT l1.ok, l1.sk FROM l l1 WHERE l1.qty > 40 AND NOT EXISTS (SELECT 1 FROM l x WHERE x.ok = l1.ok "
     "AND l1.sk > x.sk)", True),
    ("SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND EXISTS (SELECT * FROM l x WHERE x.ok = l1.ok AND x.sk32 >= l1.sk "
     "AND x.qty > 25) AND EXISTS (SELECT * FROM l y WHERE y.ok = l1.ok AND y.sk32 <= l1.sk32)", True),
    ("SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND EXISTS (SELECT * FROM l x WHERE x.ok = l1.ok "
     "AND x.sk < l1.sk32)", True),
    # Ascending keys without NULLs, over three times a fold task's rows:
    # together, alone, and an outer side of one row a key.
    (f"SELECT COUNT(*), SUM(l1.qty) FROM m l1 WHERE l1.qty > 1 AND {OTHER.replace('FROM l ', 'FROM m ')} "
     f"AND {NONE_LATE.replace('FROM l ', 'FROM m ')}", True),
    ("SELECT l1.ok, l1.sk FROM m l1 WHERE l1.qty > 45 AND NOT EXISTS (SELECT 1 FROM m x WHERE x.ok = l1.ok "
     "AND x.sk < l1.sk AND x.rd > x.cd)", True),
    ("SELECT COUNT(*) FROM m l1 WHERE l1.qty > 1 AND l1.sk = 0 AND EXISTS (SELECT * FROM m x WHERE x.ok = l1.ok "
     "AND x.sk >= l1.sk)", True),
    # Keys too wide for slots, or two keys: numbered as before.
    ("SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND EXISTS (SELECT * FROM l x WHERE x.wide = l1.wide "
     "AND x.sk <> l1.sk)", False),
    ("SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND EXISTS (SELECT * FROM l x WHERE x.wide = l1.wide "
     "AND x.sk <> l1.sk) AND NOT EXISTS (SELECT * FROM l y WHERE y.wide = l1.wide AND y.sk <> l1.sk AND y.rd > y.cd)", False),
    ("SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND EXISTS (SELECT * FROM l x WHERE x.ok = l1.ok AND x.qty = l1.qty "
     "AND x.sk <> l1.sk)", False),
]


@pytest.mark.parametrize("sql,taken", STATEMENTS)
def test_extremes_per_outer_key_answer_as_the_general_road_and_sqlite(engines, sql, taken):
    db, lite = engines
    # sqlite3 tries each of m's 100,000 rows against every other without one.
    lite.execute("CREATE INDEX IF NOT EXISTS m_ok ON m(ok)")
    check_family_road(db, lite, sql, "zarn_keyextremes_routes", EXTREMES, taken)


def test_switch_off_numbers_the_keys(engines):
    db, _ = engines
    check_switch_turns_off(db, STATEMENTS[0][0], "zarn_keyextremes_routes", EXTREMES)
