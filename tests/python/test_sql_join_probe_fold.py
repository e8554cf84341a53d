"""GROUP BY folded into the last join's probe (the "probefold" family): the
joined rows are folded piece by piece as the probe forms them, the pieces
merged in row order. Each answer must be the general road's bit for bit
(the family switched off: same groups, same order of first appearance, the
same float sums, whose values are picked so that any other order of
addition changes them) and sqlite3's, over tables in memory, flushed, and
flushed with deletes, updates and rows in the log pending; with NULL keys
on both sides, duplicate build keys, rows without a partner and empty
sides. A grouping over a derived table of joins folds the same way."""

import random

import pytest

from sql_rows import general_road, join_engines_fixture, same_rows, zarn_rows

FACTS = 140_000  # several probe pieces (65,536 rows each), so that their merge order shows
DIMS = 3_000


def fact_rows():
    rnd = random.Random(64)
    rows = {"id": [], "s": [], "v": [], "x": []}
    for i in range(FACTS):
        rows["id"].append(None if rnd.random() < 0.02 else rnd.randrange(DIMS + 300))
        rows["s"].append(None if rnd.random() < 0.02 else f"s{rnd.randrange(6)}")
        rows["v"].append(rnd.randrange(-3, 9))
        # Large and small magnitudes side by side: a float sum added in
        # another order than the rows' differs in its last bits.
        rows["x"].append(None if rnd.random() < 0.03 else
                         rnd.choice((1e15, -1e15, 3.0, 0.1, 7e-3)) * rnd.random())
    return rows


def dim_rows():
    rnd = random.Random(65)
    ids = list(range(DIMS)) + [rnd.randrange(DIMS) for _ in range(200)] + [None]  # duplicate keys, a NULL key
    return {"id": ids,
            "name": [None if rnd.random() < 0.03 else f"n{rnd.randrange(40)}" for _ in ids],
            "g": [rnd.randrange(7) for _ in ids]}


def region_rows():
    return {"g": [0, 1, 2, 3, 4, 5, 5], "region": ["north", "south", "east", "west", "north", "east", None]}


TABLES = {
    "f": ({"id": "int64", "s": "string", "v": "int64", "x": "float64"}, fact_rows),
    "d": ({"id": "int64", "name": "string", "g": "int64"}, dim_rows),
    "e": ({"g": "int64", "region": "string"}, region_rows),
    "nobody": ({"id": "int64", "name": "string"}, lambda: {"id": [], "name": []}),
}

PENDING = ["DELETE FROM f WHERE v = 5 AND s = 's2'", "UPDATE f SET x = x * 2 WHERE v = 7",
           "UPDATE f SET id = 17 WHERE v = -3 AND s = 's1'", "DELETE FROM d WHERE g = 6 AND id < 500",
           "UPDATE d SET name = 'renamed' WHERE id BETWEEN 100 AND 140"]


engines = join_engines_fixture("probefold", TABLES, PENDING)


def fold_off(db, sql):
    return general_road(db, sql, "zarn_probefold_routes")


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]


JOIN = "FROM f JOIN d ON f.id = d.id"
# (statement, whether the fold takes it)
STATEMENTS = [
    (f"SELECT d.name, COUNT(*), COUNT(x), SUM(f.x), AVG(f.x), MIN(f.x), MAX(f.v) {JOIN} GROUP BY d.name", True),
    (f"SELECT d.g, f.s, COUNT(*), SUM(f.x * (1 - f.v)), SUM(f.v) {JOIN} WHERE f.v > -2 AND d.g <> 3 "
     "GROUP BY d.g, f.s", True),
    (f"SELECT COUNT(*), SUM(f.x), AVG(f.v) {JOIN} WHERE d.name <> 'n3'", True),
    (f"SELECT d.name, SUM(f.x) AS t {JOIN} GROUP BY d.name HAVING COUNT(*) > 40 ORDER BY t DESC", True),
    ("SELECT e.region, SUM(f.x) AS t, COUNT(*) FROM f, d, e WHERE f.id = d.id AND d.g = e.g AND f.s < 's4' "
     "GROUP BY e.region ORDER BY e.region", True),
    ("SELECT d.name, SUM(f.x) FROM f JOIN d ON f.id = d.id JOIN e ON e.g = d.g WHERE e.region = 'north' "
     "OR f.v = 1 GROUP BY d.name", True),
    # A probe side of some thousand rows (the WHERE read into f): pieces of
    # a few thousand rows each, merged in row order all the same.
    (f"SELECT d.name, COUNT(*), SUM(f.x), AVG(f.x) {JOIN} WHERE f.v = 3 GROUP BY d.name", True),
    (f"SELECT d.g, SUM(f.x * f.v), MIN(f.x) {JOIN} WHERE f.v IN (2, 4) AND f.s <> 's0' GROUP BY d.g", True),
    # A grouping over a derived table of the joined rows.
    ("SELECT name, bucket, SUM(amount) AS total, COUNT(*) FROM (SELECT d.name AS name, f.v % 4 AS bucket, "
     "f.x * 3 - f.v AS amount FROM f, d WHERE f.id = d.id AND f.s <> 's1') AS t "
     "GROUP BY name, bucket ORDER BY name, bucket DESC", True),
    ("SELECT region, AVG(x), MIN(x) FROM (SELECT e.region, f.x FROM f JOIN d ON f.id = d.id JOIN e ON d.g = e.g) "
     "AS t GROUP BY region", True),
    # Same-named columns of several sources: each must be read from its own.
    ("SELECT d.name, SUM(e2.g), MIN(e2.region), MAX(e.g) FROM d JOIN e ON d.g = e.g "
     "JOIN e e2 ON e2.region = e.region GROUP BY d.name", None),
    # Nothing joins: a WHERE that keeps no row, an empty side.
    (f"SELECT d.name, SUM(f.x) {JOIN} WHERE f.v > 100 GROUP BY d.name", None),
    ("SELECT nobody.name, COUNT(*), SUM(f.x) FROM f JOIN nobody ON f.id = nobody.id GROUP BY nobody.name", None),
    # Shapes the fold leaves to the general road.
    (f"SELECT d.name, f.s, d.g, COUNT(*) {JOIN} GROUP BY d.name, f.s, d.g", False),
    (f"SELECT d.name, COUNT(DISTINCT f.s) {JOIN} GROUP BY d.name", False),
    ("SELECT d.name, SUM(f.x) FROM f LEFT JOIN d ON f.id = d.id GROUP BY d.name", False),
]


@pytest.mark.parametrize("sql,folds", STATEMENTS)
def test_fold_answers_as_the_general_road_and_sqlite(engines, sql, folds):
    db, lite = engines
    got = zarn_rows(db, sql)
    # Same groups in the same order, and every float the same bits.
    assert repr(got) == repr(fold_off(db, sql)), sql
    # sqlite3 puts NULL keys first: the order is the general road's above.
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(got, want, False), sql
    path = " ".join(route_taken(db, sql))
    if folds is not None:
        assert ("grouped in the last join's probe" in path) == folds, (sql, path)


def test_switch_off_leaves_the_probe_unfolded(engines):
    db, _ = engines
    sql = f"SELECT d.name, SUM(f.x) {JOIN} GROUP BY d.name"
    db.execute("SET VARIABLE zarn_probefold_routes = 'off'")
    try:
        assert "grouped in the last join's probe" not in " ".join(route_taken(db, sql))
    finally:
        db.execute("SET VARIABLE zarn_probefold_routes = 'on'")


def test_session_variables_reach_folded_pieces(engines):
    # The pieces are folded on worker threads: what reads the session's
    # variables must still see this session's values.
    db, lite = engines
    db.execute("SET VARIABLE lift = 3")
    db.execute("SET VARIABLE cap = 4")
    try:
        for sql, plain in [
            ("SELECT name, SUM(y), COUNT(*) FROM (SELECT d.name AS name, f.v * GETVARIABLE('lift') AS y "
             f"{JOIN}) AS t GROUP BY name",
             f"SELECT name, SUM(y), COUNT(*) FROM (SELECT d.name AS name, f.v * 3 AS y {JOIN}) AS t GROUP BY name"),
            (f"SELECT d.name, SUM(f.v), COUNT(*) {JOIN} WHERE f.v < GETVARIABLE('cap') GROUP BY d.name",
             f"SELECT d.name, SUM(f.v), COUNT(*) {JOIN} WHERE f.v < 4 GROUP BY d.name"),
        ]:
            got = zarn_rows(db, sql)
            assert got == fold_off(db, sql), sql
            assert same_rows(got, [tuple(r) for r in lite.execute(plain).fetchall()], False), sql
    finally:
        db.execute("RESET VARIABLE lift")
        db.execute("RESET VARIABLE cap")
