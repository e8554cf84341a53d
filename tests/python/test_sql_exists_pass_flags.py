"""EXISTS and NOT EXISTS over one table read together, where what decides
that a row counts for one of them compares two of the table's own columns
(l3.l_receiptdate > l3.l_commitdate, dates held as text): the read computes
whether each row passes and hands on neither compared column (the
"passflags" family). Each answer must be the general road's (the family
switched off) and sqlite3's, over texts held as dictionaries (few dates)
and plain (one per row), one side of each, NULLs, equal values, texts of
different lengths sharing a prefix and bytes beyond ASCII, in memory,
flushed, and with deletes, updates and rows in the log pending."""

import random

import pytest

from sql_rows import check_family_road, check_switch_turns_off, join_engines

ORDERS = 1_200
# Few values (held as a dictionary): equal ones, a prefix of another, a
# longer one, empty, and bytes beyond ASCII.
DATES = ["1995-01-01", "1995-01-02", "1995-01-10", "1995-01-1", "1995-01-010", "1995-02-01", "", "é", "1995-01-01é"]


def line_rows():
    rnd = random.Random(57)
    rows = {"ok": [], "sk": [], "cd": [], "rd": [], "w": [], "w2": [], "qty": []}
    pick = lambda: None if rnd.random() < 0.05 else rnd.choice(DATES)
    for ok in range(ORDERS):
        for _ in range(rnd.randrange(0, 6)):
            rows["ok"].append(None if rnd.random() < 0.01 else ok)
            rows["sk"].append(None if rnd.random() < 0.03 else rnd.randrange(6))
            rows["cd"].append(pick())
            rows["rd"].append(rows["cd"][-1] if rnd.random() < 0.3 else pick())
            # Distinct per row (held plain), sometimes one of the dates.
            rows["w"].append(None if rnd.random() < 0.04 else
                             rnd.choice(DATES) if rnd.random() < 0.2 else "1995-01-%06d" % rnd.randrange(10**6))
            rows["w2"].append(None if rnd.random() < 0.04 else "1995-01-%06d" % rnd.randrange(10**6))
            rows["qty"].append(rnd.randrange(1, 50))
    return rows


def supplier_rows():
    return {"sk": list(range(6)), "name": [f"S{i}" for i in range(6)]}


TABLES = {
    "l": ({"ok": "int64", "sk": "int64", "cd": "string", "rd": "string", "w": "string", "w2": "string",
           "qty": "int64"}, line_rows),
    "s": ({"sk": "int64", "name": "string"}, supplier_rows),
}

PENDING = ["DELETE FROM l WHERE qty = 7", "UPDATE l SET rd = cd WHERE qty = 9", "UPDATE l SET cd = NULL WHERE qty = 11",
           "UPDATE l SET w = '1995-01-02' WHERE qty = 13"]


@pytest.fixture(scope="module", params=["memory", "flushed", "pending"])
def engines(request, tmp_path_factory):
    db, lite = join_engines(request.param, tmp_path_factory.mktemp("passflags"), TABLES, PENDING)
    yield db, lite, request.param
    db.close()


FLAGS = "pass flags computed by the scan"
OTHER = "EXISTS (SELECT * FROM l l2 WHERE l2.ok = l1.ok AND l2.sk <> l1.sk)"


def none_where(condition):
    return f"NOT EXISTS (SELECT * FROM l l3 WHERE l3.ok = l1.ok AND l3.sk <> l1.sk AND {condition})"


# (statement, whether the scan flags the rows)
STATEMENTS = [
    # Dictionary against dictionary, every comparison.
    *[(f"SELECT s.name, COUNT(*) AS waits FROM s, l l1 WHERE s.sk = l1.sk AND l1.rd > l1.cd AND {OTHER} "
       f"AND {none_where(f'l3.rd {op} l3.cd')} GROUP BY s.name ORDER BY waits DESC, s.name", True)
      for op in ("<", "<=", ">", ">=", "=", "<>")],
    # Plain against plain, dictionary against plain, and two comparisons ANDed.
    (f"SELECT l1.ok, l1.sk FROM l l1 WHERE l1.qty > 20 AND {OTHER} AND {none_where('l3.w < l3.w2')} "
     "ORDER BY l1.ok, l1.sk", True),
    (f"SELECT l1.ok, l1.sk FROM l l1 WHERE l1.qty > 1 AND {OTHER} AND {none_where('l3.cd >= l3.w')} ORDER BY l1.ok, l1.sk", True),
    (f"SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND {OTHER} AND {none_where('l3.rd > l3.cd AND l3.w <> l3.rd')}", True),
    # Integers compared; written bare-named; one flagged beside one
    # tested against a literal.
    (f"SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND {OTHER} AND {none_where('l3.qty > l3.sk')}", True),
    (f"SELECT l1.ok, l1.sk FROM l l1 WHERE l1.qty > 1 AND {OTHER} AND NOT EXISTS (SELECT * FROM l l3 WHERE l3.ok = l1.ok "
     "AND l3.sk > l1.sk AND rd <= cd) ORDER BY l1.ok, l1.sk", True),
    ("SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND EXISTS (SELECT * FROM l l2 WHERE l2.ok = l1.ok AND l2.sk <> l1.sk "
     "AND l2.qty > 25) AND EXISTS (SELECT * FROM l l3 WHERE l3.ok = l1.ok AND l3.sk < l1.sk AND l3.cd < l3.rd)", True),
    # Only literal tests: nothing to flag. (Each statement filters l1 by a
    # literal too, as the read together asks of its outer rows.)
    (f"SELECT COUNT(*) FROM l l1 WHERE l1.qty > 1 AND {OTHER} AND {none_where('l3.qty > 30')}", False),
]


@pytest.mark.parametrize("sql,flagged", STATEMENTS)
def test_flags_answer_as_the_general_road_and_sqlite(engines, sql, flagged):
    db, lite, state = engines
    # Rows held in memory are not read by the scan of row groups.
    check_family_road(db, lite, sql, "zarn_passflags_routes", FLAGS, flagged and state != "memory")


def test_switch_off_evaluates_the_conditions_after_the_read(engines):
    db, _, state = engines
    if state == "memory":
        pytest.skip("rows held in memory are not read by the scan of row groups")
    check_switch_turns_off(db, STATEMENTS[2][0], "zarn_passflags_routes", FLAGS)
