"""Ranges over a B-tree index whose keys lie scattered across row groups, and
point lookups by `_id` and by an indexed key: each answer, rows in the same
order, equals the general road's (the routes switched off), wherever the rows
are, and a selective range takes the index."""
import random

import pytest

from route_checks import STORAGE_STATES, answer, fill, open_db, routed_and_general, with_switch

SCHEMA = {"k": "int64", "s": "string", "f": "float64", "n": "int64"}
ROWS = 240
GROUP_ROWS = 80


def rows():
    # Keys shuffled across the groups, each key twice, some NULL.
    keys = [i // 2 for i in range(ROWS)]
    random.Random(7).shuffle(keys)
    return [{"k": None if i % 23 == 0 else k, "s": f"s{k % 9}", "f": k * 0.5, "n": None if i % 5 == 0 else i}
            for i, k in enumerate(keys)]


def replacement(n):
    return {"k": 500 + n, "s": "moved", "f": -1.0, "n": n}


STATES = STORAGE_STATES + ["groups", "reopened", "compressed"]


@pytest.fixture(scope="module", params=STATES)
def table(request, tmp_path_factory):
    state = request.param
    tmp = tmp_path_factory.mktemp(state)
    if state in ("groups", "reopened", "compressed"):
        db = open_db(tmp, "file")
        db.create_table("t", SCHEMA)
        db.use_table("t")
        if state == "compressed":
            db.set_compression("zstd")
        data = rows()
        for start in range(0, ROWS, GROUP_ROWS):
            db.store_batch(data[start:start + GROUP_ROWS])
            db.flush()
        db.execute("CREATE INDEX ik ON t (k) USING BTREE")
        if state == "reopened":
            db.close()
            db = open_db(tmp, "file")
            db.use_table("t")
    else:
        db = open_db(tmp, state)
        fill(db, "t", SCHEMA, rows(), state, replacement)
        db.execute("CREATE INDEX ik ON t (k) USING BTREE")
    yield db, state
    db.close()


RANGES = [
    "k BETWEEN 20 AND 40", "k BETWEEN 0 AND 3", "k BETWEEN -5 AND 1", "k BETWEEN 115 AND 400",
    "k BETWEEN 40 AND 20", "k BETWEEN 1000 AND 2000", "k > 110", "k >= 119", "k > 119", "k < 4", "k <= 0",
    "k < 0", "k > 30 AND k <= 45", "k >= 50 AND k < 50", "k BETWEEN 10 AND 60 AND n IS NULL",
    "k BETWEEN 10 AND 60 AND s = 's3'", "k >= 500", "k BETWEEN 499 AND 502",
]


@pytest.mark.parametrize("where", RANGES)
@pytest.mark.parametrize("columns", ["*", "k, _id", "s, f"])
def test_index_range_equals_general_road(table, where, columns):
    db, _ = table
    sql = f"SELECT {columns} FROM t WHERE {where}"
    for family in ("index", "all"):
        routed, general = routed_and_general(db, sql, family)
        assert routed == general, (sql, family)
    assert not isinstance(routed, tuple), routed


def ids_and_keys(db):
    got = answer(db, "SELECT _id, k FROM t")
    return got["_id"], got["k"]


def test_point_lookups_equal_general_road(table):
    db, _ = table
    ids, keys = ids_and_keys(db)
    live = set(ids)
    # Live ids, ids past the end and ids of deleted rows.
    for rid in ids[::17] + [max(ids) + 1, 0] + [i for i in range(1, max(ids)) if i not in live][:3]:
        for sql in (f"SELECT * FROM t WHERE _id = {rid}", f"SELECT s, _id FROM t WHERE _id = {rid}"):
            for family in ("python", "preparse", "point", "all"):
                routed, general = routed_and_general(db, sql, family)
                assert routed == general, (sql, family)
    for key in [k for k in keys[::19] if k is not None] + [-1, 10_000]:
        sql = f"SELECT * FROM t WHERE k = {key}"
        routed, general = routed_and_general(db, sql, "all")
        assert routed == general, sql


def route_and_plan(db, sql):
    plan = answer(db, "EXPLAIN ANALYZE " + sql)["plan"][0].split("\n")
    path = [line.split(":", 1)[1].strip() for line in plan if line.strip().startswith("Actual Path:")]
    chosen = [line.strip() for line in plan if line.strip().startswith("Candidate:") and "[chosen]" in line]
    return path[0], chosen


@pytest.mark.parametrize("where, indexed", [
    ("k BETWEEN 20 AND 30", True), ("k > 112", True), ("k >= 3 AND k < 9", True),
    # Most of the table: the scan reads it cheaper than rows by id.
    ("k >= 0", False), ("k BETWEEN 0 AND 110", False),
])
def test_selective_range_takes_the_index(tmp_path, where, indexed):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    data = rows()
    for start in range(0, ROWS, GROUP_ROWS):
        db.store_batch(data[start:start + GROUP_ROWS])
        db.flush()
    db.execute("CREATE INDEX ik ON t (k) USING BTREE")
    path, chosen = route_and_plan(db, f"SELECT * FROM t WHERE {where}")
    assert (path == "index_accelerated_read") == indexed, path
    if indexed:
        assert chosen and chosen[0].startswith("Candidate: index-range-scan(k)"), chosen
    got = with_switch(db, "index", "off", lambda: answer(db, f"SELECT * FROM t WHERE {where}"))
    assert answer(db, f"SELECT * FROM t WHERE {where}") == got
