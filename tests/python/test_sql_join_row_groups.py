"""GROUP BY over joins grouped by the source rows its keys come from (the
"rowgroups" family): a smaller source's text keys, read by nothing but the
keys and what is computed per group, are set aside before the joins and
taken for the groups alone. Each answer must be the general road's bit for
bit (the family switched off: same groups, same order of first appearance,
the same float sums, whose values are picked so that any other order of
addition changes them) and sqlite3's, over tables in memory, flushed, and
flushed with changes pending. Two source rows whose keys are all equal form
one group of the general road: their groups must merge, each sum still added
in the rows' order."""

import random

import pytest

from sql_rows import check_family_road, check_switch_turns_off, join_engines_fixture

FACTS = 30_000
PEOPLE = 2_000
DETAIL = "grouped by source rows"
SWITCH = "zarn_rowgroups_routes"


def fact_rows():
    rnd = random.Random(10)
    rows = {"pid": [], "s": [], "v": [], "x": []}
    for _ in range(FACTS):
        rows["pid"].append(None if rnd.random() < 0.02 else rnd.randrange(PEOPLE + 100))
        rows["s"].append(f"s{rnd.randrange(5)}")
        rows["v"].append(rnd.randrange(-3, 9))
        # Large and small magnitudes side by side: a float sum added in
        # another order than the rows' differs in its last bits.
        rows["x"].append(rnd.choice((1e15, -1e15, 3.0, 0.1, 7e-3)) * rnd.random())
    return rows


def people_rows():
    rnd = random.Random(11)
    ids = list(range(PEOPLE))
    return {"id": ids,
            "name": [None if rnd.random() < 0.02 else f"name {rnd.randrange(PEOPLE // 2)}" for _ in ids],
            "addr": [f"{rnd.randrange(900)} street {'x' * rnd.randrange(30)}" for _ in ids],
            "bal": [round(rnd.uniform(-50, 50), 2) for _ in ids],
            "cc": [rnd.randrange(6) for _ in ids]}


def twin_rows():
    # People 3 and 4 alike in every column but the key the join reads.
    rows = people_rows()
    for column in ("name", "addr", "bal", "cc"):
        rows[column][4] = rows[column][3]
    return rows


def country_rows():
    return {"cc": [0, 1, 2, 3, 4, 5], "cname": ["north", "south", "east", "west", "north", None]}


TABLES = {
    "f": ({"pid": "int64", "s": "string", "v": "int64", "x": "float64"}, fact_rows),
    "p": ({"id": "int64", "name": "string", "addr": "string", "bal": "float64", "cc": "int64"}, people_rows),
    "t": ({"id": "int64", "name": "string", "addr": "string", "bal": "float64", "cc": "int64"}, twin_rows),
    "c": ({"cc": "int64", "cname": "string"}, country_rows),
}

PENDING = ["DELETE FROM f WHERE v = 5 AND s = 's2'", "UPDATE f SET x = x * 2 WHERE v = 7",
           "UPDATE p SET addr = 'moved' WHERE id BETWEEN 100 AND 140", "DELETE FROM p WHERE id % 97 = 3"]

engines = join_engines_fixture("rowgroups", TABLES, PENDING)

FPC = "FROM f, p, c WHERE f.pid = p.id AND p.cc = c.cc"
# (statement, whether the grouping by source rows answers it)
STATEMENTS = [
    # The shape of a revenue per customer: keys of two smaller sources, no
    # ORDER BY, so the groups' order of first appearance shows.
    (f"SELECT p.id, p.name, SUM(f.x * (1 - f.v)) AS r, p.bal, c.cname, p.addr {FPC} AND f.v > 0 "
     "GROUP BY p.id, p.name, p.bal, c.cname, p.addr", True),
    (f"SELECT p.name, p.addr, COUNT(*), AVG(f.x), MIN(f.s), MAX(f.v) {FPC} "
     "GROUP BY p.name, p.addr ORDER BY COUNT(*) DESC, p.name, p.addr LIMIT 25", True),
    # What is computed per group reads the keys set aside.
    (f"SELECT UPPER(p.name) AS u, LOWER(c.cname) AS w, SUM(f.x) AS total {FPC} "
     "GROUP BY p.id, p.name, p.addr, c.cname HAVING p.name <> 'name 7' AND c.cname <> 'east' AND COUNT(*) > 3 "
     "ORDER BY w DESC, total", True),
    # A key of the largest source groups by its values beside the rows of another.
    (f"SELECT f.s, p.name, SUM(f.x) {FPC} GROUP BY f.s, p.name, p.id", True),
    # A conjunct over two sources left after the joins.
    (f"SELECT p.id, p.addr, SUM(f.x) {FPC} AND f.v < p.cc GROUP BY p.id, p.addr", True),
    # Keys also read per row stay in the rows; the others still go aside.
    (f"SELECT p.id, p.name, p.addr, SUM(f.x) {FPC} AND p.name LIKE 'name 1%' GROUP BY p.id, p.name, p.addr",
     True),
    (f"SELECT p.id, p.addr, COUNT(DISTINCT p.name), SUM(f.x) {FPC} GROUP BY p.id, p.addr, p.name", True),
    # No row joined (the fold into the probe may take it).
    (f"SELECT p.name, COUNT(*) {FPC} AND f.v > 100 GROUP BY p.name, p.addr", None),
    # Two people alike in every key: one group of the general road.
    ("SELECT t.name, t.addr, t.bal, SUM(f.x), COUNT(*) FROM f JOIN t ON f.pid = t.id "
     "GROUP BY t.name, t.addr, t.bal", True),
    # Many people share a name (NULL among them) and a country: their groups
    # merge, a key read per row (p.cc, the join's) among the merged ones.
    (f"SELECT p.name, c.cname, p.cc, SUM(f.x) {FPC} GROUP BY p.name, c.cname, p.cc", True),
    # Distinct counts over merged groups, a subquery's keys left out, keys
    # of several sources repeated, ordered by the count.
    (f"SELECT c.cname, p.cc, f.s, COUNT(DISTINCT f.pid) AS n, AVG(f.x) {FPC} AND f.v NOT IN "
     "(SELECT cc FROM c WHERE cname LIKE '%th') GROUP BY c.cname, p.cc, f.s ORDER BY n DESC, p.cc, f.s",
     True),
    # Shapes left to the general road: a text key read per row alone, a
    # key that is an expression, a LEFT join, a key named by two sources.
    (f"SELECT p.name, SUM(f.x) {FPC} AND p.name <> 'name 3' GROUP BY p.id, p.name", False),
    (f"SELECT UPPER(p.name), SUM(f.x) {FPC} GROUP BY UPPER(p.name)", False),
    ("SELECT p.name, SUM(f.x) FROM f LEFT JOIN p ON f.pid = p.id GROUP BY p.id, p.name", False),
    ("SELECT p.name, t.name, SUM(f.x) FROM f JOIN p ON f.pid = p.id JOIN t ON t.id = p.id "
     "GROUP BY p.name, t.name", False),
]


@pytest.mark.parametrize("sql,taken", STATEMENTS)
def test_rows_as_the_general_road_and_sqlite(engines, sql, taken):
    db, lite = engines
    check_family_road(db, lite, sql, SWITCH, DETAIL, taken)


def test_switch_off_groups_the_joined_rows(engines):
    db, _ = engines
    check_switch_turns_off(db, STATEMENTS[0][0], SWITCH, DETAIL)
