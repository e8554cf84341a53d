"""A join whose WHERE compares each joined row with the MIN or MAX of a
subquery correlated on integer keys, whose rows for an outer row are the
joined rows of its keys (the "sharedgroups" family): the value is folded per
key over the joined rows instead of the subquery joining its tables again.
Each answer must be the general road's (the family switched off) and
sqlite3's, over tables in memory, flushed, and with deletes, updates and rows
in the log pending; subqueries whose rows differ from the joined rows of
their keys in any way run on their own."""

import random

import pytest

from sql_rows import check_family_road, check_switch_turns_off, join_engines

PARTS = 900


def part_rows():
    rnd = random.Random(21)
    keys = list(range(PARTS)) + [5, 17, 17, None]  # keys held twice, and none
    return {"pk": keys, "size": [rnd.randrange(4) for _ in keys], "kind": [f"k{rnd.randrange(3)}" for _ in keys],
            "fav": [rnd.randrange(60) for _ in keys]}


def supply_rows():
    rnd = random.Random(22)
    rows = {"pk": [], "sk": [], "qty": [], "cost": [], "label": []}
    for _ in range(6_000):
        rows["pk"].append(None if rnd.random() < 0.01 else rnd.randrange(PARTS + 20))
        rows["sk"].append(None if rnd.random() < 0.02 else rnd.randrange(70))
        rows["qty"].append(rnd.randrange(1, 60))
        # Ties are common: the rows meeting the minimum are several.
        rows["cost"].append(None if rnd.random() < 0.05 else float(rnd.randrange(1, 40)))
        rows["label"].append(f"l{rnd.randrange(4)}")
    return rows


def supplier_rows():
    rnd = random.Random(23)
    return {"sk": list(range(60)) + [None], "nk": [rnd.randrange(6) for _ in range(61)]}


def nation_rows():
    return {"nk": [0, 1, 2, 3, 4, 5], "name": ["ALPHA", "BETA", "ALPHA", "GAMMA", "BETA", None]}


TABLES = {
    "p": ({"pk": "int64", "size": "int64", "kind": "string", "fav": "int64"}, part_rows),
    "ps": ({"pk": "int64", "sk": "int64", "qty": "int64", "cost": "float64", "label": "string"}, supply_rows),
    "s": ({"sk": "int64", "nk": "int64"}, supplier_rows),
    "n": ({"nk": "int64", "name": "string"}, nation_rows),
}

PENDING = ["DELETE FROM ps WHERE qty = 7", "UPDATE ps SET cost = cost + 1 WHERE qty = 9",
           "UPDATE s SET nk = 1 WHERE sk BETWEEN 10 AND 20", "DELETE FROM p WHERE fav = 3"]


@pytest.fixture(scope="module", params=["memory", "flushed", "pending"])
def engines(request, tmp_path_factory):
    db, lite = join_engines(request.param, tmp_path_factory.mktemp("sharedgroups"), TABLES, PENDING)
    yield db, lite
    db.close()


SHARED = "folded per key over the same joined rows"
LINKS = "ps.sk = s.sk AND s.nk = n.nk AND n.name = 'BETA'"
OUTER = f"FROM p, ps, s, n WHERE p.pk = ps.pk AND {LINKS} AND p.size = 1"
SUB = f"FROM ps, s, n WHERE p.pk = ps.pk AND {LINKS}"
ORDER = "ORDER BY p.pk, s.sk, ps.qty"
# (statement, whether the subquery is folded over the joined rows)
STATEMENTS = [
    (f"SELECT p.pk, s.sk, ps.qty, ps.cost {OUTER} AND ps.cost = (SELECT MIN(ps.cost) {SUB}) {ORDER}", True),
    # MAX, the link written the other way round, the subquery on the left.
    (f"SELECT p.pk, s.sk, ps.qty, ps.cost {OUTER} AND (SELECT MAX(ps.cost) FROM ps, s, n WHERE ps.pk = p.pk "
     f"AND {LINKS}) <= ps.cost + 2 {ORDER}", True),
    # JOIN ... ON, the outer's tables in another order, a filter on the
    # outer table only, grouped afterwards.
    ("SELECT p.kind, COUNT(*), MIN(ps.qty) FROM n JOIN s ON s.nk = n.nk JOIN ps ON ps.sk = s.sk "
     "JOIN p ON p.pk = ps.pk WHERE n.name = 'BETA' AND p.kind <> 'k2' AND ps.cost = (SELECT MIN(ps.cost) "
     f"{SUB}) GROUP BY p.kind ORDER BY p.kind", True),
    # Two keys: the outer table's two columns.
    ("SELECT p.pk, ps.qty FROM p, ps, s, n WHERE p.pk = ps.pk AND p.fav = ps.sk AND "
     f"{LINKS} AND ps.qty = (SELECT MAX(ps.qty) FROM ps, s, n WHERE ps.pk = p.pk AND ps.sk = p.fav AND {LINKS}) "
     "ORDER BY p.pk, ps.qty", True),
    # A conjunct over two of the subquery's tables that both hold.
    (f"SELECT p.pk, ps.cost {OUTER} AND (ps.qty > 30 OR n.nk = 4) AND ps.cost = (SELECT MIN(ps.cost) {SUB} "
     "AND (ps.qty > 30 OR n.nk = 4)) ORDER BY p.pk, ps.cost", True),
    # No joined row.
    (f"SELECT p.pk FROM p, ps WHERE p.pk = ps.pk AND p.size = 9 AND ps.cost = (SELECT MIN(ps.cost) FROM ps "
     "WHERE ps.pk = p.pk)", None),
    # Rows other than the joined rows of the keys, another aggregate, a key
    # that is no integer, another shape: the subquery runs on its own.
    (f"SELECT p.pk, ps.cost {OUTER} AND ps.cost = (SELECT MIN(ps.cost) {SUB} AND ps.qty > 3) {ORDER}", False),
    (f"SELECT p.pk, ps.cost {OUTER} AND ps.qty > 3 AND ps.cost = (SELECT MIN(ps.cost) {SUB}) {ORDER}", False),
    (f"SELECT p.pk, ps.cost {OUTER} AND ps.cost = (SELECT MIN(ps.cost) FROM ps, s WHERE p.pk = ps.pk "
     "AND ps.sk = s.sk) ORDER BY p.pk, ps.cost", False),
    (f"SELECT p.pk, ps.cost {OUTER} AND ps.cost = (SELECT MIN(ps.cost) FROM ps, s, n x WHERE p.pk = ps.pk "
     "AND ps.sk = s.sk AND s.nk = x.nk AND x.name = 'BETA') ORDER BY p.pk, ps.cost", False),
    (f"SELECT p.pk, ps.qty {OUTER} AND ps.qty * 3 > (SELECT SUM(ps.qty) {SUB}) ORDER BY p.pk, ps.qty", False),
    (f"SELECT p.pk, ps.cost {OUTER} AND ps.cost = (SELECT MIN(ps.cost) FROM ps, s, n WHERE p.kind = ps.label "
     f"AND p.pk = ps.pk AND {LINKS}) ORDER BY p.pk, ps.cost", False),
    (f"SELECT p.pk, ps.cost {OUTER} AND ps.cost = (SELECT MIN(ps.cost) {SUB} AND p.size < 3) "
     "ORDER BY p.pk, ps.cost", False),
    (f"SELECT p.pk, ps.cost {OUTER} AND ps.cost = (SELECT MIN(ps.cost) {SUB} LIMIT 1) ORDER BY p.pk, ps.cost",
     False),
    # A condition on the subquery's tables that every branch of an OR holds
    # filters the joined rows on its own: they are no longer its rows.
    (f"SELECT p.pk, ps.cost {OUTER} AND ((ps.qty > 20 AND ps.cost = (SELECT MIN(ps.cost) {SUB})) "
     "OR (ps.qty > 20 AND p.kind = 'k1'))", False),
    (f"SELECT p.pk, ps.cost {OUTER} AND ps.cost IN (SELECT MIN(ps.cost) {SUB}) ORDER BY p.pk, ps.cost", False),
]


@pytest.mark.parametrize("sql,shared", STATEMENTS)
def test_folded_answers_as_the_general_road_and_sqlite(engines, sql, shared):
    db, lite = engines
    check_family_road(db, lite, sql, "zarn_sharedgroups_routes", SHARED, shared)


def test_switch_off_runs_the_subquery_on_its_own(engines):
    db, _ = engines
    sql = STATEMENTS[0][0]
    check_switch_turns_off(db, sql, "zarn_sharedgroups_routes", SHARED)
