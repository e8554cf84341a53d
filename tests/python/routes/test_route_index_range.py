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


def made_table(tmp, state, data, index, change):
    """Table t holding `data` in `state` (one of STATES: the last three write
    row groups of GROUP_ROWS rows, zstd-compressed or read after a reopen),
    with the indexes `index` (a statement or a list) made after the rows."""
    indexes = [index] if isinstance(index, str) else index
    if state not in ("groups", "reopened", "compressed"):
        db = open_db(tmp, state)
        fill(db, "t", SCHEMA, data, state, change)
        for sql in indexes:
            db.execute(sql)
        return db
    db = open_db(tmp, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    if state == "compressed":
        db.set_compression("zstd")
    for start in range(0, len(data), GROUP_ROWS):
        db.store_batch(data[start:start + GROUP_ROWS])
        db.flush()
    for sql in indexes:
        db.execute(sql)
    if state == "reopened":
        db.close()
        db = open_db(tmp, "file")
        db.use_table("t")
    return db


@pytest.fixture(scope="module", params=STATES)
def table(request, tmp_path_factory):
    state = request.param
    db = made_table(tmp_path_factory.mktemp(state), state, rows(), "CREATE INDEX ik ON t (k) USING BTREE",
                    replacement)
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
    ("k BETWEEN 20 AND 30", True), ("k > 112", True), ("k >= 3 AND k < 9", True), ("k < 1", True),
    # Most of the table: the scan reads it cheaper than rows by id, and the
    # plan says so before any lookup (the index counts the range's rows).
    ("k >= 0", False), ("k BETWEEN 0 AND 110", False), ("k > 5 AND k < 100", False),
])
def test_selective_range_takes_the_index(tmp_path, where, indexed):
    db = made_table(tmp_path, "groups", rows(), "CREATE INDEX ik ON t (k) USING BTREE", replacement)
    path, chosen = route_and_plan(db, f"SELECT * FROM t WHERE {where}")
    assert (path == "index_accelerated_read") == indexed, path
    assert bool(chosen and chosen[0].startswith("Candidate: index-range-scan(k)")) == indexed, chosen
    got = with_switch(db, "index", "off", lambda: answer(db, f"SELECT * FROM t WHERE {where}"))
    assert answer(db, f"SELECT * FROM t WHERE {where}") == got


@pytest.fixture(scope="module", params=STATES)
def keyed_table(request, tmp_path_factory):
    """Table t with a text key s and an integer key k: most keys once, a few
    more often, some NULL, one text holding a backslash; hash indexes."""
    state = request.param
    data = [{"k": None if i % 37 == 0 else 7 if i % 40 == 0 else i - 20, "s": None if i % 31 == 0 else f"key-{i % 100}" if i < 110 else f"key-{i}", "f": i * 0.25,
             "n": i} for i in range(ROWS)]
    data[5]["s"] = "back\\slash"
    db = made_table(tmp_path_factory.mktemp(f"keyed_{state}"), state, data, ["CREATE INDEX is_ ON t (s)", "CREATE INDEX ik ON t (k)"],
                    lambda n: {"k": 900 + n, "s": f"moved-{n}", "f": 0.0, "n": None})
    yield db
    db.close()


KEYS = ["s = 'key-150'", "s = 'key-239'", "s = 'key-3'", "s = 'key-120'", "s = 'moved-2'", "s = 'missing'",
        "s = ''", "s = 'back\\slash'", "s = 'KEY-150'", "s = 'key-150 '",
        "k = 150", "k = -3", "k = 7", "k = 900", "k = 901", "k = 10000", "k = 0", "k=150", "k = 150 ",
        "k = 0150", "k = -0", "k = 150.0", "K = 150", "t.k = 150", "k = 150;", "f = 37.5", "n = 150"]


@pytest.mark.parametrize("columns", ["*", "s, k", "_id, f, s"])
def test_indexed_key_equals_general_road(keyed_table, columns):
    db = keyed_table
    for where in KEYS:
        sql = f"SELECT {columns} FROM t WHERE {where}"
        for family in ("python", "all"):
            routed, general = routed_and_general(db, sql, family)
            assert routed == general, (sql, family)


def test_indexed_key_follows_writes(tmp_path):
    # The key moves, goes and comes back: each answer is the general road's.
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    ids = db.store_batch([{"k": i, "s": f"key-{i}", "f": 0.0, "n": i} for i in range(50)])
    db.flush()
    db.execute("CREATE INDEX is_ ON t (s)")
    db.execute("CREATE INDEX ik ON t (k) USING BTREE")
    steps = [lambda: db.execute("UPDATE t SET s = 'key-x', k = 70 WHERE k = 7"),
             lambda: db.flush(),
             lambda: db.delete(ids[8]),
             lambda: db.flush(),
             lambda: db.store({"k": 8, "s": "key-8", "f": 1.0, "n": None}),
             lambda: db.flush()]
    for step in [lambda: None] + steps:
        step()
        for key in ("key-7", "key-x", "key-8", "key-9"):
            routed, general = routed_and_general(db, f"SELECT * FROM t WHERE s = '{key}'", "python")
            assert routed == general, key
            for sql in (f"SELECT * FROM t WHERE k = {key[4:]}", f"SELECT s FROM t WHERE k = {key[4:]}"):
                routed, general = routed_and_general(db, sql, "python")
                assert routed == general, sql
