"""GROUP BY one key ordered by that key under a LIMIT, answered by folding
only the groups the answer can show: checked against the general road (the
"group" family off) over every place a table's rows can be in, with NULL
keys sorted either way, OFFSET and LIMIT past the groups, several row groups
compressed or not, and a value column added after the first rows; shapes it
cannot answer exactly are left to the other roads. (Rows deleted in the
file's own deletion vectors: the kernel's tests.)"""
import random

import pytest

from route_checks import assert_same_as_general, fill, open_db
from zarndb._core import ZarnStorage

ROUTE = "key_limited_group_by"
SCHEMA = {"g": "int64", "s": "string", "i": "int64", "f": "float64", "n": "int32", "d": "date"}
HUGE = 2**55 + 3  # above 2^53: a double cannot hold it
TEXTS = ["item7", "item007", "Item7", "", "it"]


def row(k):
    return {
        "g": None if k % 11 == 6 else (k * 7) % 9 - 4,
        "s": None if k % 13 == 4 else TEXTS[k % len(TEXTS)],
        "i": None if k % 9 == 2 else [k - 60, HUGE + k, -HUGE][k % 3],
        "f": [None, float("nan"), -0.0, 0.0, k / 8, -k * 1.5, 1e16, -1e16][k % 8],
        "n": k % 4,
        "d": 18000 + k % 3,
    }


def replacement(n):
    return {"g": -9, "s": "aaa", "i": n, "f": 2.5, "n": 1, "d": 18001}


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")][0]


@pytest.fixture
def table(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "m", SCHEMA, [row(k) for k in range(150)], storage_state, replacement)
    yield db, storage_state
    db.close()


# Statements the route answers over a clean map.
CASES = [
    "SELECT g, COUNT(*), SUM(f) FROM m GROUP BY g ORDER BY g LIMIT 2",
    "SELECT g, SUM(n), MAX(n) FROM m GROUP BY g ORDER BY g LIMIT 2",  # Int32 values, read as Int64
    "SELECT g, COUNT(*), SUM(i), AVG(i), MIN(i), MAX(i), COUNT(i) FROM m GROUP BY g ORDER BY g DESC LIMIT 3",
    "SELECT g, SUM(f), AVG(f), MIN(f), MAX(f), COUNT(f) FROM m GROUP BY g ORDER BY g NULLS FIRST LIMIT 2",
    "SELECT g, COUNT(*) FROM m GROUP BY g ORDER BY g DESC NULLS LAST LIMIT 2",
    "SELECT g, COUNT(*) FROM m GROUP BY g ORDER BY g DESC LIMIT 1",  # NULL first descending
    "SELECT g, COUNT(*), SUM(f) FROM m GROUP BY g ORDER BY g LIMIT 2 OFFSET 3",
    "SELECT g, COUNT(*), MAX(f) FROM m GROUP BY g ORDER BY g LIMIT 100",
    "SELECT g, COUNT(*) FROM m GROUP BY g ORDER BY g LIMIT 2 OFFSET 50",
    "SELECT x.g, SUM(x.f) AS t FROM m x GROUP BY x.g ORDER BY x.g DESC LIMIT 2",
    "SELECT g, COUNT(*) AS c FROM m GROUP BY g ORDER BY g, c DESC LIMIT 3",
    "SELECT g AS key, MAX(i) - MIN(i) AS spread, COUNT(*) FROM m GROUP BY g ORDER BY g NULLS LAST LIMIT 2",
    "SELECT COUNT(*), AVG(f) FROM m GROUP BY g ORDER BY g LIMIT 2",
    "SELECT s, COUNT(*), MIN(f), MAX(f), SUM(i) FROM m GROUP BY s ORDER BY s LIMIT 3",
    "SELECT s, SUM(f) FROM m GROUP BY s ORDER BY s DESC NULLS FIRST LIMIT 2 OFFSET 1",
]

# Shapes it leaves to the other roads.
DECLINED = [
    "SELECT g, COUNT(*) FROM m GROUP BY g ORDER BY g LIMIT 0",
    "SELECT g, COUNT(*) FROM m GROUP BY g ORDER BY g",
    "SELECT g, COUNT(*) FROM m GROUP BY g HAVING COUNT(*) > 14 ORDER BY g LIMIT 2",
    "SELECT g, COUNT(*) FROM m WHERE i > 0 GROUP BY g ORDER BY g LIMIT 2",
    "SELECT g, COUNT(*) FROM m GROUP BY g ORDER BY 1 LIMIT 2",
    "SELECT g AS j, SUM(f) AS g FROM m GROUP BY g ORDER BY g LIMIT 2",  # g names the sum
    "SELECT g, COUNT(*) AS c FROM m GROUP BY g ORDER BY c DESC, g LIMIT 2",
    "SELECT n, COUNT(*) FROM m GROUP BY n ORDER BY n LIMIT 2",  # Int32 keys
    "SELECT d, COUNT(*) FROM m GROUP BY d ORDER BY d DESC LIMIT 2",
    "SELECT g, SUM(CASE WHEN i > 0 THEN 1 ELSE 0 END) FROM m GROUP BY g ORDER BY g LIMIT 2",
    "SELECT g, i, COUNT(*) FROM m GROUP BY g, i ORDER BY g LIMIT 2",
    "SELECT g % 3 AS r, COUNT(*) FROM m GROUP BY g % 3 ORDER BY r LIMIT 2",
]


@pytest.mark.parametrize("sql", CASES)
def test_first_keys_answer_as_the_general_road(table, sql):
    db, state = table
    routed = assert_same_as_general(db, sql, "group")
    assert not (isinstance(routed, tuple) and routed[0] == "error"), routed
    taken = route_taken(db, sql)
    if state == "file":
        assert taken == ROUTE, sql
    elif state in ("log_rows", "pending_rows", "memory_db"):
        # Rows outside the file's row groups are the general road's.
        assert taken != ROUTE, (state, sql)


@pytest.mark.parametrize("sql", DECLINED)
def test_shapes_left_to_the_other_roads(tmp_path, sql):
    db = open_db(tmp_path, "file")
    fill(db, "m", SCHEMA, [row(k) for k in range(150)], "file")
    assert_same_as_general(db, sql, "group")
    assert route_taken(db, sql) != ROUTE, sql
    db.close()


def test_its_own_switch_leaves_the_other_routes(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "m", SCHEMA, [row(k) for k in range(150)], "file")
    sql = CASES[0]
    routed = assert_same_as_general(db, sql, "group")
    db.execute("SET VARIABLE zarn_keylimit_routes = 'off'")
    assert route_taken(db, sql) == "fast_numeric_group_by"
    assert assert_same_as_general(db, sql, "group") == routed
    db.close()


def several_rows(start, count, rnd):
    return {
        "g": [None if rnd.random() < 0.02 else rnd.randrange(-500, 500) for _ in range(count)],
        "s": [f"k{rnd.randrange(300):03d}" for _ in range(count)],
        "f": [None if rnd.random() < 0.05 else rnd.choice([1e16, -1e16, 0.25, -3.5, 1e-3, float("nan")])
              for _ in range(count)],
    }


@pytest.fixture(scope="module", params=["none", "lz4", "zstd"])
def several_groups(request, tmp_path_factory):
    """Row groups of many keys, a value column the first ones lack."""
    db = ZarnStorage(str(tmp_path_factory.mktemp("several") / "db"))
    db.create_table("m", {"g": "int64", "s": "string"})
    db.set_compression(request.param)
    db.use_table("m")
    rnd = random.Random(5)
    first = several_rows(0, 3000, rnd)
    db.store_columnar({"g": first["g"], "s": first["s"]})
    db.flush()
    db.execute("ALTER TABLE m ADD COLUMN f DOUBLE")
    for part in range(1, 6):
        db.store_columnar(several_rows(part * 3000, 3000, rnd))
        db.flush()
    yield db
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT g, COUNT(*), COUNT(f), SUM(f), AVG(f), MIN(f), MAX(f) FROM m GROUP BY g ORDER BY g LIMIT 5",
    "SELECT g, SUM(f) FROM m GROUP BY g ORDER BY g DESC NULLS LAST LIMIT 4 OFFSET 2",
    "SELECT s, COUNT(*), SUM(f) FROM m GROUP BY s ORDER BY s DESC LIMIT 3",
])
def test_several_row_groups_compressed_or_not(several_groups, sql):
    assert_same_as_general(several_groups, sql, "group")
    assert route_taken(several_groups, sql) == ROUTE, sql
