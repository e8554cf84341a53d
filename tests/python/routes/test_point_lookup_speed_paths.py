"""Point lookups on indexed columns: `execute`'s fast roads and the texts
answered before parsing leave a filter on a column that leads an index to
the index read, whose answers equal the general road's in every storage
state, and the index read is the route taken."""
import subprocess
import sys

import pytest

from route_checks import answer, assert_same_as_general, fill, open_db

SCHEMA = {"k": "int64", "s": "string", "g": "string", "v": "float64"}


def rows():
    return [{"k": (n * 37) % 101, "s": "key-%d" % ((n * 37) % 101), "g": "g%d" % (n % 4),
             "v": None if n % 13 == 6 else n * 0.25} for n in range(120)]


def replacement(n):
    return {"k": 500 + n, "s": "key-1" if n % 2 else "moved-%d" % n, "g": "gx", "v": -1.0 * n}


INDEXES = ["CREATE INDEX t_k ON t (k)", "CREATE INDEX t_s ON t (s)", "CREATE INDEX t_g_v ON t (g, v)"]

QUERIES = [
    "SELECT * FROM t WHERE k = 37",
    "SELECT * FROM t WHERE k = 100000",
    "SELECT v, s FROM t WHERE k = 74",
    "SELECT * FROM t WHERE s = 'key-37'",
    "SELECT * FROM t WHERE s = 'key-1'",
    "SELECT * FROM t WHERE s = 'none such'",
    "SELECT k, _id FROM t WHERE s = 'key-74'",
    "SELECT * FROM t WHERE s = 'key-1' LIMIT 1",
    "SELECT * FROM t WHERE s = 'key-1' LIMIT 1 OFFSET 1",
    "SELECT * FROM t WHERE k >= 90 LIMIT 4",
    "SELECT s FROM t WHERE k < 5 LIMIT 3 OFFSET 1",
    "SELECT * FROM t WHERE g = 'g2'",
    "SELECT k FROM t WHERE g = 'g1' LIMIT 5",
]


@pytest.fixture
def db(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", SCHEMA, rows(), storage_state, replacement)
    for sql in INDEXES:
        db.execute(sql)
    return db


@pytest.mark.parametrize("family", ["preparse", "python", "all"])
def test_answers_equal_the_general_road(db, family):
    for sql in QUERIES:
        assert_same_as_general(db, sql, family)


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]


@pytest.mark.parametrize("sql", ["SELECT * FROM t WHERE k = 37", "SELECT * FROM t WHERE s = 'key-37'"])
def test_point_lookup_takes_the_index(db, sql):
    assert route_taken(db, sql) == ["index_accelerated_read"]


# Enough keys that an ordered index answers equalities by hash: the answers
# stay the general road's through every storage state, this process's writes
# and another process's.
WIDE = 6000


def wide_rows():
    return [{"k": (n * 7919) % WIDE, "s": "key-%d" % n, "g": "g%d" % (n % 4), "v": n * 0.5} for n in range(WIDE)]


def wide_replacement(n):
    return {"k": WIDE + n, "s": "moved-%d" % n, "g": "gx", "v": -1.0 * n}


OTHER_WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("t")
db.execute("INSERT INTO t (k, s, g, v) VALUES (-5, 'from-away', 'gy', 1.0)")
db.execute("UPDATE t SET k = -6 WHERE k = 21")
db.execute("DELETE FROM t WHERE k = 22")
db.close()
"""


def wide_keys():
    return [0, 1, 7919 % WIDE, 21, 22, 23, WIDE - 1, WIDE, WIDE + 3, -5, -6, 10 ** 9]


def assert_keys_answer_as_general(db, keys):
    for k in keys:
        for family in ("python", "all"):
            assert_same_as_general(db, f"SELECT * FROM t WHERE k = {k}", family)
        assert_same_as_general(db, f"SELECT v, s FROM t WHERE k = {k}", "all")


@pytest.mark.parametrize("kind", ["BTREE", "HASH"])
def test_wide_index_answers_equal_the_general_road(tmp_path, storage_state, kind):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", SCHEMA, wide_rows(), storage_state, wide_replacement)
    db.execute(f"CREATE INDEX t_k ON t (k) USING {kind}")
    assert_keys_answer_as_general(db, wide_keys())
    # This process's writes keep the loaded index (and its hash places) in step.
    db.execute("INSERT INTO t (k, s, g, v) VALUES (-5, 'here', 'gz', 2.0)")
    db.execute("UPDATE t SET k = -6 WHERE k = 23")
    db.execute("DELETE FROM t WHERE k = 1")
    db.execute("UPDATE t SET k = 1 WHERE k = 0")
    assert_keys_answer_as_general(db, wide_keys())
    if storage_state == "memory_db":
        return
    db.flush()
    done = subprocess.run([sys.executable, "-c", OTHER_WRITER, str(tmp_path / "db")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert_keys_answer_as_general(db, wide_keys())
    assert answer(db, "SELECT s FROM t WHERE k = -5")["s"] == ["here", "from-away"]
    assert answer(db, "SELECT * FROM t WHERE k = 22") == answer(db, "SELECT * FROM t WHERE k = 1000000000")
    db.close()
    reopened = open_db(tmp_path, "file")
    reopened.use_table("t")
    assert_keys_answer_as_general(reopened, wide_keys())
