"""A grouping over a chain of joins whose rows stream (the "joinstream"
family): the first join's probe hands each piece of its rows on through the
later joins, each right side built once, into the grouping's fold, so the
joined rows are never held. Each answer must be the general road's bit for
bit (the family switched off: same groups, same order of first appearance,
the same float sums, whose values are picked so that any other order of
addition changes them) and sqlite3's, over tables in memory, flushed, and
flushed with deletes, updates and rows in the log pending; with NULL keys,
duplicate keys on the later joins' right sides, rows without a partner,
conditions beside the keys and keys of two columns. A later join whose right
side turns out more than twice its left rows is joined the other way by the
general road: the stream then leaves the statement to it."""

import random

import pytest

from sql_rows import check_family_road, check_switch_turns_off, join_engines_fixture

FACTS = 140_000  # several probe pieces, so that their merge order shows
DIMS = 3_000
WIDE = 60_000  # a right side larger than twice what a selective first join keeps

DETAIL = "joins streamed"
SWITCH = "zarn_joinstream_routes"


def fact_rows():
    rnd = random.Random(71)
    rows = {"id": [], "s": [], "v": [], "w": [], "x": []}
    for _ in range(FACTS):
        rows["id"].append(None if rnd.random() < 0.02 else rnd.randrange(DIMS + 300))
        rows["s"].append(None if rnd.random() < 0.02 else f"s{rnd.randrange(6)}")
        rows["v"].append(rnd.randrange(-3, 9))
        rows["w"].append(rnd.randrange(WIDE))
        # Large and small magnitudes side by side: a float sum added in
        # another order than the rows' differs in its last bits.
        rows["x"].append(None if rnd.random() < 0.03 else rnd.choice((1e15, -1e15, 3.0, 0.1, 7e-3)) * rnd.random())
    return rows


def dim_rows():
    rnd = random.Random(72)
    ids = list(range(DIMS)) + [rnd.randrange(DIMS) for _ in range(200)] + [None]  # duplicate keys, a NULL key
    return {"id": ids, "name": [None if rnd.random() < 0.03 else f"n{rnd.randrange(40)}" for _ in ids],
            "g": [rnd.randrange(7) for _ in ids], "dv": [rnd.randrange(-3, 9) for _ in ids]}


def region_rows():
    return {"g": [0, 1, 2, 3, 4, 5, 5], "region": ["north", "south", "east", "west", "north", "east", None]}


def pair_rows():
    # Keyed by id and g together: about one in seven meets a row of d.
    return {"qid": list(range(DIMS)) + list(range(0, DIMS, 5)), "qg": [i % 7 for i in range(DIMS + DIMS // 5)],
            "label": [f"l{i % 9}" for i in range(DIMS + DIMS // 5)]}


def wide_rows():
    rnd = random.Random(73)
    return {"w": list(range(WIDE)), "cost": [rnd.random() * 1e3 for _ in range(WIDE)]}


TABLES = {
    "f": ({"id": "int64", "s": "string", "v": "int64", "w": "int64", "x": "float64"}, fact_rows),
    "d": ({"id": "int64", "name": "string", "g": "int64", "dv": "int64"}, dim_rows),
    "e": ({"g": "int64", "region": "string"}, region_rows),
    "p": ({"w": "int64", "cost": "float64"}, wide_rows),
    "q": ({"qid": "int64", "qg": "int64", "label": "string"}, pair_rows),
}

PENDING = ["DELETE FROM f WHERE v = 5 AND s = 's2'", "UPDATE f SET x = x * 2 WHERE v = 7",
           "UPDATE f SET id = 17 WHERE v = -3 AND s = 's1'", "DELETE FROM d WHERE g = 6 AND id < 500",
           "UPDATE e SET region = 'south' WHERE g = 4", "DELETE FROM p WHERE w % 97 = 3"]

engines = join_engines_fixture("joinstream", TABLES, PENDING)

# (statement, whether the rows stream)
STATEMENTS = [
    ("SELECT e.region, COUNT(*), SUM(f.x), AVG(f.x), MIN(f.x), MAX(f.v) FROM f JOIN d ON f.id = d.id "
     "JOIN e ON d.g = e.g GROUP BY e.region", True),
    # Comma joins keyed by WHERE, a conjunct over two sources applied on the
    # way, a computed value of three sources.
    ("SELECT e.region, f.s, SUM(f.x * (1 - f.v) - p.cost * d.dv) AS t, COUNT(*) FROM f, d, e, p "
     "WHERE f.id = d.id AND d.g = e.g AND p.w = f.w AND f.v <> d.dv GROUP BY e.region, f.s", True),
    # The shape of the decision-support profit query: a derived table of
    # the joined rows grouped by two keys, one of them computed.
    ("SELECT nation, bucket, SUM(amount) AS total FROM (SELECT COALESCE(e.region, '-') AS nation, f.v % 3 AS bucket, "
     "f.x * (1 - f.v) - p.cost * f.v AS amount FROM f, d, p, e WHERE f.id = d.id AND p.w = f.w "
     "AND d.g = e.g AND d.name NOT LIKE '%7') AS profit GROUP BY nation, bucket ORDER BY nation, bucket DESC", True),
    # Later joins whose keys are read by nothing after them (a key of two
    # columns among them) while a column beside each is.
    ("SELECT e.region, q.label, SUM(p.cost * f.x), COUNT(*) FROM f, d, p, q, e WHERE f.id = d.id AND p.w = f.w "
     "AND q.qid = d.id AND q.qg = d.g AND d.g = e.g GROUP BY e.region, q.label", True),
    # A condition beside the key, a key of two columns.
    ("SELECT e.region, SUM(f.x) FROM f JOIN d ON f.id = d.id JOIN e ON e.g = d.g AND e.region <> 'west' "
     "GROUP BY e.region", True),
    ("SELECT q.label, SUM(f.x), COUNT(*) FROM f JOIN d ON f.id = d.id JOIN q ON q.qid = d.id AND q.qg = d.g "
     "GROUP BY q.label", True),
    # Nothing joins.
    ("SELECT e.region, SUM(f.x) FROM f JOIN d ON f.id = d.id JOIN e ON e.g = d.g WHERE f.v > 100 "
     "GROUP BY e.region", None),
    # The first join keeps no row: the later ones meet none, so the stream
    # cannot tell that the general road probes them with their left rows.
    ("SELECT e.region, SUM(f.x) FROM f JOIN d ON f.id = d.id JOIN e ON e.g = d.g WHERE d.dv + f.v > 100 "
     "GROUP BY e.region", False),
    # The first join keeps few rows, and the later right side is more than
    # twice those: the general road builds it the other way round.
    ("SELECT e.region, SUM(p.cost), SUM(f.x) FROM f JOIN d ON f.id = d.id JOIN p ON p.w = f.w "
     "JOIN e ON e.g = d.g WHERE d.name = 'n3' AND d.g = 2 GROUP BY e.region", False),
    # Shapes left to the general road: a later LEFT join, a grouping the
    # fold does not take.
    ("SELECT e.region, SUM(f.x) FROM f JOIN d ON f.id = d.id LEFT JOIN e ON e.g = d.g GROUP BY e.region", False),
    ("SELECT e.region, COUNT(DISTINCT f.s) FROM f JOIN d ON f.id = d.id JOIN e ON e.g = d.g GROUP BY e.region",
     False),
]


@pytest.mark.parametrize("sql,streams", STATEMENTS)
def test_streamed_joins_answer_as_the_general_road_and_sqlite(engines, sql, streams):
    db, lite = engines
    check_family_road(db, lite, sql, SWITCH, DETAIL, streams)


def test_switch_off_holds_the_joined_rows(engines):
    db, _ = engines
    check_switch_turns_off(db, STATEMENTS[0][0], SWITCH, DETAIL)
