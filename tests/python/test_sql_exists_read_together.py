"""Conjuncts EXISTS and NOT EXISTS over one table, linked to the outer row by
the same integer keys and each comparing one integer column with an outer
one (l2.sk <> l1.sk), answered from one read of the table (the "sharedexists"
family): each subquery's own conjuncts decide which rows count for it. Each
answer must be the general road's (the family switched off) and sqlite3's,
over tables in memory, flushed, and with deletes, updates and rows in the log
pending; conjuncts that differ in table, links or shape run one by one."""

import random

import pytest

from sql_rows import check_family_road, check_switch_turns_off, join_engines

ORDERS = 1_500


def line_rows():
    rnd = random.Random(31)
    rows = {"ok": [], "sk": [], "rd": [], "cd": [], "qty": [], "price": []}
    for ok in range(ORDERS):
        for _ in range(rnd.randrange(0, 6)):
            rows["ok"].append(None if rnd.random() < 0.01 else ok)
            # Few suppliers an order: one supplier alone, or all late, is common.
            rows["sk"].append(None if rnd.random() < 0.03 else rnd.randrange(8))
            rows["cd"].append(rnd.randrange(100))
            rows["rd"].append(None if rnd.random() < 0.02 else rows["cd"][-1] + rnd.randrange(-5, 5))
            rows["qty"].append(rnd.randrange(1, 50))
            rows["price"].append(float(rnd.randrange(1, 30)))
    return rows


def order_rows():
    rnd = random.Random(32)
    return {"ok": list(range(ORDERS)), "status": [rnd.choice("FOP") for _ in range(ORDERS)]}


def supplier_rows():
    return {"sk": list(range(8)), "name": [f"S{i}" for i in range(8)]}


TABLES = {
    "l": ({"ok": "int64", "sk": "int64", "rd": "int64", "cd": "int64", "qty": "int64", "price": "float64"},
          line_rows),
    "o": ({"ok": "int64", "status": "string"}, order_rows),
    "s": ({"sk": "int64", "name": "string"}, supplier_rows),
}

PENDING = ["DELETE FROM l WHERE qty = 7", "UPDATE l SET sk = 3 WHERE qty = 9", "UPDATE l SET rd = NULL WHERE qty = 11"]


@pytest.fixture(scope="module", params=["memory", "flushed", "pending"])
def engines(request, tmp_path_factory):
    db, lite = join_engines(request.param, tmp_path_factory.mktemp("sharedexists"), TABLES, PENDING)
    yield db, lite
    db.close()


TOGETHER = "EXISTS subqueries over one table read together"
OTHER = "EXISTS (SELECT * FROM l l2 WHERE l2.ok = l1.ok AND l2.sk <> l1.sk)"
NONE_LATE = "NOT EXISTS (SELECT * FROM l l3 WHERE l3.ok = l1.ok AND l3.sk <> l1.sk AND l3.rd > l3.cd)"
# (statement, whether the conjuncts are read together)
STATEMENTS = [
    ("SELECT s.name, COUNT(*) AS waits FROM s, l l1, o WHERE s.sk = l1.sk AND o.ok = l1.ok AND o.status = 'F' "
     f"AND l1.rd > l1.cd AND {OTHER} AND {NONE_LATE} GROUP BY s.name ORDER BY waits DESC, s.name", True),
    # One table outside; the comparisons <, >= and one written outer first;
    # NOT in parentheses.
    (f"SELECT l1.ok, l1.sk, l1.qty FROM l l1 WHERE l1.qty > 20 AND {OTHER} AND NOT (EXISTS (SELECT 1 FROM l x "
     "WHERE x.ok = l1.ok AND x.sk < l1.sk AND x.qty > 40)) ORDER BY l1.ok, l1.sk, l1.qty", True),
    ("SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND EXISTS (SELECT * FROM l l2 WHERE l1.ok = l2.ok AND l1.sk <= l2.sk "
     "AND l2.qty > 10 AND l2.rd > l2.cd) AND EXISTS (SELECT * FROM l l3 WHERE l3.ok = l1.ok AND l3.sk >= l1.sk "
     "AND l3.qty > 10)", True),
    # Three at once, one of them bare-named.
    (f"SELECT l1.ok, l1.sk FROM l l1 WHERE l1.qty <> 5 AND {OTHER} AND {NONE_LATE} AND NOT EXISTS (SELECT * FROM l l4 "
     "WHERE l4.ok = l1.ok AND l4.sk > l1.sk AND price > 25) ORDER BY l1.ok, l1.sk", True),
    # Differing in links, tables or shape: one by one.
    (f"SELECT COUNT(*) FROM l l1 WHERE {OTHER} AND NOT EXISTS (SELECT * FROM l l3 WHERE l3.sk = l1.sk "
     "AND l3.ok <> l1.ok AND l3.qty > 45)", False),
    (f"SELECT COUNT(*) FROM l l1, o WHERE o.ok = l1.ok AND {OTHER} AND NOT EXISTS (SELECT * FROM o o2 "
     "WHERE o2.ok = l1.ok AND o2.ok <> l1.sk)", False),
    (f"SELECT COUNT(*) FROM l l1 WHERE {OTHER} AND NOT EXISTS (SELECT * FROM l l3 WHERE l3.ok = l1.ok "
     "AND l3.sk <> l1.sk AND l3.qty > l1.qty)", False),
    (f"SELECT COUNT(*) FROM l l1 WHERE {OTHER} AND NOT EXISTS (SELECT * FROM l l3 WHERE l3.ok = l1.ok "
     "AND l3.price <> l1.price)", False),
    (f"SELECT COUNT(*) FROM l l1 WHERE {OTHER} AND NOT EXISTS (SELECT * FROM l l3 WHERE l3.ok = l1.ok "
     "AND l3.rd > l3.cd)", False),
    (f"SELECT COUNT(*) FROM l l1 WHERE {NONE_LATE}", False),
    # A condition of one of them that is more than a comparison: it would
    # be tested on rows read for the others too.
    (f"SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND {OTHER} AND NOT EXISTS (SELECT * FROM l l3 "
     "WHERE l3.ok = l1.ok AND l3.sk <> l1.sk AND l3.qty * 2 > 30)", False),
]


@pytest.mark.parametrize("sql,together", STATEMENTS)
def test_read_together_answers_as_the_general_road_and_sqlite(engines, sql, together):
    db, lite = engines
    check_family_road(db, lite, sql, "zarn_sharedexists_routes", TOGETHER, together)


def test_switch_off_runs_each_conjunct_alone(engines):
    db, _ = engines
    sql = STATEMENTS[0][0]
    check_switch_turns_off(db, sql, "zarn_sharedexists_routes", TOGETHER)
