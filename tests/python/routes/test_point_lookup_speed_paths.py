"""Point lookups on indexed columns: `execute`'s fast roads and the texts
answered before parsing leave a filter on a column that leads an index to
the index read, whose answers equal the general road's in every storage
state, and the index read is the route taken."""
import pytest

from route_checks import assert_same_as_general, fill, open_db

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
