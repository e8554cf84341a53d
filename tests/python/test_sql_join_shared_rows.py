"""A grouped join whose HAVING compares each group with a scalar subquery
over the same joined and filtered rows (the "sharedjoin" family): the rows
are joined once and answer both. Each answer must be the general road's
(the family switched off) and sqlite3's, over tables in memory, flushed,
and with deletes, updates and rows in the log pending; subqueries whose
rows differ from the outer ones in any way run on their own."""

import random

import pytest

from sql_rows import check_family_road, check_switch_turns_off, join_engines_fixture

PARTS = 3_000


def supply_rows():
    rnd = random.Random(11)
    rows = {"pk": [], "sk": [], "qty": [], "cost": []}
    for _ in range(12_000):
        rows["pk"].append(rnd.randrange(PARTS))
        rows["sk"].append(None if rnd.random() < 0.02 else rnd.randrange(220))
        rows["qty"].append(None if rnd.random() < 0.02 else rnd.randrange(1, 60))
        # Whole numbers: sums are exact in any order, so that sqlite3's
        # threshold and ours agree to the last bit.
        rows["cost"].append(float(rnd.randrange(1, 400)))
    return rows


def supplier_rows():
    rnd = random.Random(12)
    return {"sk": list(range(200)) + [None], "nk": [rnd.randrange(6) for _ in range(201)],
            "tag": [f"t{rnd.randrange(5)}" for _ in range(201)]}


def nation_rows():
    return {"nk": [0, 1, 2, 3, 4, 5], "name": ["ALPHA", "BETA", "ALPHA2", "GAMMA", "BETA", None]}


TABLES = {
    "ps": ({"pk": "int64", "sk": "int64", "qty": "int64", "cost": "float64"}, supply_rows),
    "s": ({"sk": "int64", "nk": "int64", "tag": "string"}, supplier_rows),
    "n": ({"nk": "int64", "name": "string"}, nation_rows),
}

PENDING = ["DELETE FROM ps WHERE qty = 7", "UPDATE ps SET cost = cost + 1 WHERE qty = 9",
           "UPDATE s SET nk = 1 WHERE sk BETWEEN 10 AND 30"]


engines = join_engines_fixture("sharedjoin", TABLES, PENDING)


SHARED = "answered from the same joined rows"
ROWS = "FROM ps, s, n WHERE ps.sk = s.sk AND s.nk = n.nk AND n.name = 'BETA'"
VALUE = "SUM(ps.cost * ps.qty)"
# (statement, whether the HAVING's subquery is answered from the outer rows)
STATEMENTS = [
    (f"SELECT ps.pk, {VALUE} AS value {ROWS} GROUP BY ps.pk "
     f"HAVING {VALUE} > (SELECT {VALUE} * 0.002 {ROWS}) ORDER BY value DESC, ps.pk", True),
    # Written with JOIN ... ON, a WHERE conjunct over two tables left for
    # after the joins, two subqueries, a count.
    ("SELECT s.tag, COUNT(*) AS c, SUM(ps.qty) FROM ps JOIN s ON ps.sk = s.sk JOIN n ON s.nk = n.nk "
     "WHERE (ps.qty > 30 OR n.name = 'GAMMA') GROUP BY s.tag "
     "HAVING COUNT(*) * 5 > (SELECT COUNT(*) FROM ps JOIN s ON ps.sk = s.sk JOIN n ON s.nk = n.nk "
     "WHERE (ps.qty > 30 OR n.name = 'GAMMA')) AND SUM(ps.qty) < (SELECT SUM(ps.qty) * 0.5 FROM ps "
     "JOIN s ON ps.sk = s.sk JOIN n ON s.nk = n.nk WHERE (ps.qty > 30 OR n.name = 'GAMMA')) ORDER BY s.tag", True),
    (f"SELECT n.name, AVG(ps.cost) {ROWS} GROUP BY n.name HAVING AVG(ps.cost) >= (SELECT AVG(ps.cost) {ROWS})",
     True),
    # The subquery reads columns the outer statement reads nowhere else
    # (one an aggregate alone, one aggregates in an expression): the joined
    # rows carry them too.
    (f"SELECT ps.pk, SUM(ps.qty) {ROWS} GROUP BY ps.pk HAVING SUM(ps.qty) * 40 > (SELECT MAX(ps.cost) {ROWS}) "
     "ORDER BY ps.pk", True),
    (f"SELECT s.tag, SUM(ps.qty) AS q {ROWS} GROUP BY s.tag "
     f"HAVING SUM(ps.qty) > (SELECT COUNT(DISTINCT s.nk) * 100 + AVG(ps.cost) {ROWS}) ORDER BY s.tag", True),
    # No joined row: the subquery answers NULL, no group is left.
    ("SELECT ps.pk, SUM(ps.qty) FROM ps, s WHERE ps.sk = s.sk AND ps.qty > 1000 GROUP BY ps.pk "
     "HAVING SUM(ps.qty) > (SELECT SUM(ps.qty) FROM ps, s WHERE ps.sk = s.sk AND ps.qty > 1000)", None),
    # Other rows than the outer ones, or an answer that is no number: the
    # subquery runs on its own.
    (f"SELECT ps.pk, {VALUE} {ROWS} GROUP BY ps.pk HAVING {VALUE} > (SELECT {VALUE} * 0.002 "
     "FROM ps, s, n WHERE ps.sk = s.sk AND s.nk = n.nk AND n.name = 'ALPHA') ORDER BY ps.pk", False),
    (f"SELECT ps.pk, {VALUE} {ROWS} GROUP BY ps.pk HAVING {VALUE} > (SELECT {VALUE} * 0.002 "
     "FROM ps, s, n x WHERE ps.sk = s.sk AND s.nk = x.nk AND x.name = 'BETA') ORDER BY ps.pk", False),
    (f"SELECT ps.pk, {VALUE} {ROWS} GROUP BY ps.pk HAVING {VALUE} > (SELECT {VALUE} * 0.002 {ROWS} "
     "AND ps.qty > 3) ORDER BY ps.pk", False),
    (f"SELECT s.tag, MIN(n.name) {ROWS} GROUP BY s.tag HAVING MIN(s.tag) < (SELECT MAX(s.tag) {ROWS}) "
     "ORDER BY s.tag", False),
    (f"SELECT ps.pk, {VALUE} {ROWS} GROUP BY ps.pk HAVING {VALUE} > (SELECT MAX(ps.qty) {ROWS} LIMIT 1) "
     "ORDER BY ps.pk", False),
]


@pytest.mark.parametrize("sql,shared", STATEMENTS)
def test_shared_rows_answer_as_the_general_road_and_sqlite(engines, sql, shared):
    db, lite = engines
    check_family_road(db, lite, sql, "zarn_sharedjoin_routes", SHARED, shared)


def test_switch_off_runs_the_subquery_on_its_own(engines):
    db, _ = engines
    sql = STATEMENTS[0][0]
    check_switch_turns_off(db, sql, "zarn_sharedjoin_routes", SHARED)
