"""The index-accelerated read must answer every WHERE exactly as the general
road does (its family switched off), wherever the table's rows are: in the
file, in the row log, in memory, behind deletes and replaced rows."""
import pytest

from route_checks import STORAGE_STATES, answer, assert_same_as_general, fill, open_db, routed_and_general


def as_rows(result):
    if not isinstance(result, dict) or not result:
        return result
    names = list(result)
    return sorted(zip(*(result[n] for n in names)), key=repr)


def assert_same_rows(db, sql):
    """Without ORDER BY the order of rows is no part of the answer (the
    general road's filtered reads hand rows over in their own order)."""
    routed, general = routed_and_general(db, sql, "index")
    if "ORDER BY" in sql:
        assert routed == general, sql
    else:
        assert as_rows(routed) == as_rows(general), sql
        if isinstance(routed, dict):
            assert list(routed) == list(general), sql

SCHEMA = {"k": "int64", "s": "string", "j": "int32", "a": "int64", "b": "string", "f": "float64",
          "u": "uint64", "n": "int64"}

INDEXES = [
    "CREATE INDEX ik ON t (k) USING BTREE",
    "CREATE INDEX ihk ON t (k)",
    "CREATE INDEX is_ ON t (s)",
    "CREATE INDEX ij ON t (j) USING BTREE",
    "CREATE INDEX iab ON t (a, b) USING BTREE",
    "CREATE INDEX iu ON t (u) USING BTREE",
    "CREATE INDEX in_ ON t (n)",
    "CREATE INDEX if_ ON t (f) USING BTREE",
]


def rows(count=200):
    return [{
        "k": i,
        "s": f"s{i % 50:02d}",
        "j": (i * 7) % 97 - 40,
        "a": i % 20,
        "b": f"b{i % 3}",
        "f": float(i % 13) - 6.0,
        "u": i * 3,
        "n": None if i % 9 == 0 else i % 30,
    } for i in range(count)]


def replacement(n):
    # Replaced rows move to other keys: the indexes must follow them.
    return {"k": 1000 + n, "s": "s07", "j": 5, "a": 3, "b": "b1", "f": 0.0, "u": 7, "n": 4}


WHERES = [
    "k = 17", "k = 1003", "k = 100000", "17 = k", "k = -1", "k = NULL",
    "k IN (3, 5, 7, 1000, 1001)", "k IN (3, NULL)",
    "k BETWEEN 100 AND 130", "k > 190", "k >= 195", "k < 3", "k <= 2", "k > 5 AND k < 12",
    "k BETWEEN 10 AND 5", "k > 2.5 AND k < 6", "k = 5.0",
    "s = 's07'", "s = 'missing'", "s IN ('s01', 's02')", "s = 's07' AND k < 100",
    "j = 5", "j BETWEEN -3 AND 3", "j = 5 AND s = 's07'",
    "a = 3 AND b = 'b1'", "a = 3", "a = 3 AND b BETWEEN 'b0' AND 'b1'", "a = 3 AND b = 'zz'",
    "a = 3 AND b = 'b1' AND k > 100",
    "u > 550", "u BETWEEN 0 AND 30", "u > -5 AND u < 10",
    "n = 4", "n IS NULL", "n = 4 AND f > 0",
    "f = 0.0", "f > 3",
    "j = 5 AND (k = 10 OR k = 12 OR k = 1004)", "k = 3 OR k = 5", "(k = 3 OR s = 's09') AND j > 0",
    "k = 3 OR f = 1.0",
    "k = 17 AND s = 's99'", "k IN (1, 2, 3) AND s <> 's02'", "NOT k = 3 AND k < 5",
    "t.k = 17", "(k = 17)",
    # Quoted numbers, as a bound parameter of no declared type arrives.
    "k = '17'", "'17' = k", "k = '+17'", "k = '-1'", "k > '190'", "k <= '2'", "k = ' 17'", "k = '17.0'",
    "k = '17x'", "k = ''", "k = '99999999999999999999'", "k = '17' AND s = 's17'", "k IN ('3', '5')",
    "k BETWEEN '100' AND '130'", "u = '30'", "j = '5'", "n = '4'",
]


class _TableMade:
    """The database, with create_table a no-op: the table and its indexes
    exist already when fill() stores the rows."""

    def __init__(self, db):
        self._db = db

    def create_table(self, *args):
        pass

    def __getattr__(self, name):
        return getattr(self._db, name)


@pytest.fixture(scope="module", params=[(state, when) for state in STORAGE_STATES for when in ("before", "after")],
                ids=lambda p: f"{p[0]}-indexed-{p[1]}")
def indexed_table(request, tmp_path_factory):
    """The table with its indexes made before the rows arrive (every write
    keeps them in step) or after (built from the rows), in each storage
    state. Shared by the tests of a module: they only read it."""
    state, when = request.param
    db = open_db(tmp_path_factory.mktemp(f"{state}_{when}"), state)
    if when == "before":
        db.create_table("t", SCHEMA)
        db.use_table("t")
        for sql in INDEXES:
            db.execute(sql)
        fill(_TableMade(db), "t", SCHEMA, rows(), state, replacement)
    else:
        fill(db, "t", SCHEMA, rows(), state, replacement)
        for sql in INDEXES:
            db.execute(sql)
    return db


@pytest.mark.parametrize("where", WHERES)
def test_where_equals_general_road(indexed_table, where):
    assert_same_rows(indexed_table, f"SELECT * FROM t WHERE {where}")


SHAPES = [
    "SELECT k, s FROM t WHERE k BETWEEN 50 AND 90 ORDER BY k",
    "SELECT k, s FROM t WHERE k BETWEEN 50 AND 90 ORDER BY k DESC",
    "SELECT k, s FROM t WHERE s = 's07' ORDER BY j, k",
    "SELECT * FROM t WHERE s = 's07' ORDER BY k LIMIT 3",
    "SELECT * FROM t WHERE s = 's07' ORDER BY k DESC LIMIT 3 OFFSET 4",
    "SELECT * FROM t WHERE s = 's07' LIMIT 0",
    "SELECT * FROM t WHERE k = 17 LIMIT 0",
    "SELECT * FROM t WHERE k = 17 OFFSET 1",
    "SELECT * FROM t WHERE k = 17 LIMIT 1 OFFSET 1",
    "SELECT * FROM t WHERE k = 17 LIMIT 1",
    "SELECT * FROM t WHERE s = 's07' ORDER BY k LIMIT 5 OFFSET 100",
    "SELECT k FROM t WHERE k BETWEEN 10 AND 40 ORDER BY k LIMIT 5 OFFSET 20",
    "SELECT _id FROM t WHERE k = 17",
    "SELECT _id, k FROM t WHERE k = 17",
    "SELECT k, _id FROM t WHERE k = 17",
    "SELECT s AS label, _id FROM t WHERE s = 's07'",
    "SELECT _id, s FROM t WHERE s = 's07' ORDER BY _id DESC LIMIT 2 OFFSET 1",
    "SELECT a, b, _id FROM t WHERE a = 3 AND b = 'b1' ORDER BY _id",
    "SELECT _id, j FROM t WHERE j = 5",
    "SELECT k FROM t WHERE k = 17 AND s = 's17'",
    "SELECT k + 1 AS next, upper(s) FROM t WHERE k IN (4, 8)",
    "SELECT k FROM t WHERE k < 5 AND k IN (SELECT k FROM t WHERE j > 0)",
    "SELECT COUNT(*) FROM t WHERE k < 20",
    "SELECT DISTINCT s FROM t WHERE k < 20",
    "SELECT s, COUNT(*) FROM t WHERE k < 40 GROUP BY s",
    "SELECT * FROM t WHERE missing = 3",
    "SELECT * FROM t WHERE k = 'x'",
    "SELECT * FROM t WHERE s = 5",
]


@pytest.mark.parametrize("sql", SHAPES)
def test_statement_shapes_equal_general_road(indexed_table, sql):
    assert_same_rows(indexed_table, sql)


def test_absent_key_never_drops_the_condition(tmp_path):
    # A key no index holds gives no rows; with another condition the rows
    # that condition keeps still answer only that condition.
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, rows(), "file")
    db.execute("CREATE INDEX ik ON t (k) USING BTREE")
    assert answer(db, "SELECT k FROM t WHERE k = 100000") in ({"k": []}, {})
    got = assert_same_as_general(db, "SELECT k FROM t WHERE k = 100000 OR j = 5 ORDER BY k", "index")
    assert got["k"] and all(k != 100000 for k in got["k"])
    got = assert_same_as_general(db, "SELECT k FROM t WHERE k IN (100000, 7) AND j = 9 ORDER BY k", "index")
    assert got["k"] == [7]


def test_writes_after_the_index_keep_it_in_step(tmp_path):
    # Every write road after CREATE INDEX: inserted, replaced, deleted,
    # updated by SQL and by the numeric update; the index read must see each.
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, rows(100), "file")
    for sql in INDEXES:
        db.execute(sql)
    db.store({"k": 5000, "s": "new", "j": 1, "a": 1, "b": "b0", "f": 0.5, "u": 1, "n": 1})
    db.replace(10, {"k": 5001, "s": "moved", "j": 2, "a": 2, "b": "b2", "f": 0.5, "u": 2, "n": 2})
    db.delete(11)
    db.execute("UPDATE t SET k = 5002, s = 'sql' WHERE k = 12")
    db.execute("DELETE FROM t WHERE k = 13")
    db.update_numeric_by_id_inplace(14, "a", 7)
    for where in ["k >= 5000", "k IN (9, 10, 11, 12, 13, 14)", "s IN ('new', 'moved', 'sql', 's10')",
                  "a = 7", "a = 7 AND b = 'b2'", "a = 14 AND b = 'b2'", "k BETWEEN 8 AND 16"]:
        assert_same_rows(db, f"SELECT * FROM t WHERE {where}")


@pytest.mark.parametrize("state", ["file", "log_rows", "memory_db"])
def test_unique_key_free_again_after_delete_and_replace(tmp_path, state):
    # The row API's delete and replace keep the indexes in step: a key they
    # took away may be stored again, and the replaced key is taken.
    db = open_db(tmp_path, state)
    fill(db, "t", {"k": "int64", "v": "string"}, [{"k": i, "v": f"v{i}"} for i in range(30)], state)
    db.execute("CREATE UNIQUE INDEX uk ON t (k)")
    ids = {k: i for i, k in zip(db.execute("SELECT _id, k FROM t")["columns_dict"]["_id"],
                                 db.execute("SELECT _id, k FROM t")["columns_dict"]["k"])}
    db.delete(ids[3])
    db.replace(ids[4], {"k": 40, "v": "moved"})
    db.store({"k": 3, "v": "again"})
    db.store({"k": 4, "v": "again"})
    with pytest.raises(Exception, match="Duplicate key"):
        db.store({"k": 40, "v": "taken"})
    got = assert_same_as_general(db, "SELECT k, v FROM t WHERE k IN (3, 4, 40) ORDER BY k", "index")
    assert got == {"k": [3, 4, 40], "v": ["again", "again", "moved"]}


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    path = [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]
    diverged = any("Plan Divergence" in line for line in plan.split("\n"))
    return path[0], diverged


@pytest.fixture(scope="module")
def file_table(tmp_path_factory):
    db = open_db(tmp_path_factory.mktemp("taken"), "file")
    fill(db, "t", SCHEMA, rows(), "file")
    for sql in INDEXES:
        db.execute(sql)
    return db


@pytest.mark.parametrize("where, taken", [
    ("k = 17", True), ("s = 's07'", True), ("k BETWEEN 100 AND 130", True), ("a = 3 AND b = 'b1'", True),
    ("j = 5 AND (k = 10 OR k = 12)", True), ("k = 17 AND f > 0", True),
    ("k = '17'", True), ("'17' = k", True), ("k > '190'", True),
    # Float columns and conditions no index answers are left to the scans.
    ("f > 3", False), ("f = 0.0", False), ("k <> 3", False),
    # More matches than a read by id can beat.
    ("k >= 0", False),
])
def test_index_route_taken(file_table, where, taken):
    path, _ = route_taken(file_table, f"SELECT * FROM t WHERE {where}")
    assert (path == "index_accelerated_read") == taken, path


MISSING_CONTENTS = """
import sys
sys.path.insert(0, {routes!r})
from route_checks import open_db, fill
from test_route_index_read import SCHEMA, rows, route_taken, answer
import pathlib
tmp = pathlib.Path({tmp!r})
db = open_db(tmp, "file")
if sys.argv[1] == "make":
    fill(db, "t", SCHEMA, rows(), "file")
    db.execute("CREATE INDEX ik ON t (k) USING BTREE")
else:
    db.use_table("t")
    path, diverged = route_taken(db, "SELECT * FROM t WHERE k = 17")
    assert path != "index_accelerated_read" and diverged, path
    assert answer(db, "SELECT k FROM t WHERE k = 17") == {{"k": [17]}}
"""


def test_missing_index_contents_are_never_used(tmp_path):
    # An index whose file is gone (marked stale after a failed upkeep) is
    # not rebuilt by a read: the scan answers, and says the plan diverged.
    import os
    import subprocess
    import sys
    script = MISSING_CONTENTS.format(routes=os.path.dirname(__file__), tmp=str(tmp_path))
    subprocess.run([sys.executable, "-c", script, "make"], check=True)
    files = list((tmp_path / "indexes").glob("t_ik*"))
    assert files
    for f in files:
        f.unlink()
    subprocess.run([sys.executable, "-c", script, "read"], check=True)
