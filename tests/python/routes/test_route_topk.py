"""ORDER BY ... LIMIT answered by the top-k routes: the key columns read from
the mapped table file, only the chosen rows read whole. Each statement must
answer exactly as the general road does (the "topk" family switched off),
full rows in order, over every storage state; in the clean file state the
route must be the one that answered."""
import math
import random

import duckdb
import pytest

from route_checks import (WIDE, answer, assert_same_as_general, damaged_and_reopened, fill, open_db, wide_replacement,
                          wide_rows, with_switch)
from zarndb._core import ZarnStorage

BIG = 2**53
SCHEMA = {"i": "int64", "f": "float64", "s": "string", "k": "int64"}
TEXTS = ["b", "a", "", "ab", "é", "zz", None, "B", "日本", "a"]
FLOATS = [1.5, None, float("nan"), -0.0, 0.0, 2.0, -7.25, 1.5, None, float("inf"), float("-inf"), float("nan")]
INTS = [3, None, BIG + 1, BIG, BIG + 2, -BIG - 1, 3, 0, None, -(2**63), 2**63 - 1, 3]


def row(n):
    return {"i": INTS[n % len(INTS)], "f": FLOATS[n % len(FLOATS)], "s": TEXTS[n % len(TEXTS)], "k": n}


def replacement(n):
    return {"i": BIG + 7, "f": float("nan"), "s": "é" * (n % 3), "k": 1000 + n}


ROWS = [row(n) for n in range(60)]


def route_of(db, sql):
    lines = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0].split("\n")
    paths = [line.split(": ", 1)[1] for line in lines if "Actual Path:" in line]
    return paths[0] if paths else None


@pytest.fixture
def table(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", SCHEMA, ROWS, storage_state, replacement)
    yield db, storage_state
    db.close()


# (statement, the route that answers it over a clean file; None: the
# general road, the statement being out of the routes' reach)
STATEMENTS = [
    ("SELECT f FROM t ORDER BY f DESC LIMIT 10", "mapped_topk"),
    ("SELECT * FROM t ORDER BY f LIMIT 9", "mapped_topk"),
    ("SELECT * FROM t ORDER BY f NULLS FIRST LIMIT 5", "mapped_topk"),
    ("SELECT * FROM t ORDER BY f DESC NULLS LAST LIMIT 6 OFFSET 3", "mapped_topk"),
    ("SELECT _id, k, i FROM t ORDER BY i LIMIT 8", "mapped_topk"),
    ("SELECT i, k FROM t ORDER BY i DESC LIMIT 8", "mapped_topk"),
    ("SELECT i, f, k FROM t ORDER BY i DESC, f LIMIT 12", "mapped_topk"),
    ("SELECT s, k FROM t ORDER BY s, i DESC NULLS LAST LIMIT 15 OFFSET 2", "mapped_topk"),
    ("SELECT s, f AS x FROM t ORDER BY s DESC LIMIT 7", "mapped_topk"),
    ("SELECT s, k FROM t ORDER BY LENGTH(s) DESC, s LIMIT 10", "mapped_length_topk"),
    ("SELECT s, k FROM t ORDER BY char_length(s), k DESC LIMIT 10", "mapped_length_topk"),
    ("SELECT * FROM t ORDER BY s LIMIT 4 OFFSET 100", "mapped_topk"),
    ("SELECT * FROM t ORDER BY k DESC LIMIT 1000 OFFSET 59", "mapped_topk"),
    ("SELECT * FROM t ORDER BY i LIMIT 1000000000000", None),
    ("SELECT * FROM t ORDER BY i LIMIT 0", None),
    ("SELECT * FROM t ORDER BY 2 LIMIT 3", None),
    ("SELECT k + 1 AS j FROM t ORDER BY j LIMIT 3", None),
    ("SELECT * FROM t ORDER BY ABS(k) LIMIT 3", None),
    ("SELECT * FROM t WHERE i < 5 ORDER BY f DESC LIMIT 5", "filtered_topk"),
    ("SELECT k, f FROM t WHERE f >= 0 ORDER BY s, k DESC LIMIT 6 OFFSET 1", "filtered_topk"),
    ("SELECT k, i FROM t WHERE i > 9007199254740992 ORDER BY i DESC, k LIMIT 3", "filtered_topk"),
    ("SELECT k FROM t WHERE i BETWEEN -1 AND 3 AND f IS NOT NULL ORDER BY LENGTH(s), k LIMIT 4", "filtered_topk"),
    ("SELECT * FROM t WHERE s LIKE 'a%' ORDER BY f LIMIT 3", None),
    ("SELECT * FROM t WHERE s = 'a' ORDER BY f DESC LIMIT 3", None),
    ("SELECT k FROM t WHERE k > 1000 ORDER BY k LIMIT 3", None),
]
TOPK_ROUTES = {"mapped_topk", "mapped_length_topk", "filtered_topk"}


@pytest.mark.parametrize("sql, route", STATEMENTS)
def test_top_rows_as_the_general_road(table, sql, route):
    db, state = table
    routed = assert_same_as_general(db, sql, "topk")
    assert not (isinstance(routed, tuple) and routed[0] == "error"), routed
    if state == "file":
        taken = route_of(db, sql)
        assert taken == route if route else taken not in TOPK_ROUTES, (sql, taken)


@pytest.mark.parametrize("sql", ["SELECT * FROM w ORDER BY n DESC LIMIT 3",
                                 "SELECT * FROM w ORDER BY s, d DESC LIMIT 5 OFFSET 1",
                                 "SELECT ts, b FROM w WHERE n > 2 ORDER BY ts LIMIT 4"])
def test_rows_of_every_cell_kind(tmp_path, storage_state, sql):
    """Timestamps, vectors, blobs and bytes come out as the general road's
    read gives them."""
    db = open_db(tmp_path, storage_state)
    fill(db, "w", WIDE, wide_rows(), storage_state, wide_replacement)
    routed = assert_same_as_general(db, sql, "topk")
    assert isinstance(routed, dict) and routed, routed
    db.close()


def test_many_groups_compressed_or_not(tmp_path):
    """Several row groups (flushes) of a compressed and a plain table, ties
    across group borders: the chosen rows and their order are the general
    road's."""
    rng = random.Random(5)
    for compression in ("none", "zstd", "lz4"):
        db = ZarnStorage(str(tmp_path / compression / "db"))
        db.create_table("t", SCHEMA)
        db.use_table("t")
        assert db.set_compression(compression) in (True, False)
        for part in range(6):
            db.store_batch([{"i": rng.choice([1, 2, None, BIG + 1, BIG]), "f": rng.choice(FLOATS),
                             "s": rng.choice(TEXTS), "k": part * 100 + n} for n in range(300)])
            db.flush()
        for sql in ["SELECT * FROM t ORDER BY i DESC LIMIT 50",
                    "SELECT k, f FROM t ORDER BY f NULLS FIRST LIMIT 40 OFFSET 20",
                    "SELECT k, s, i FROM t ORDER BY s DESC, i LIMIT 30",
                    "SELECT s, k FROM t ORDER BY LENGTH(s), s DESC LIMIT 25"]:
            assert_same_as_general(db, sql, "topk")
            assert route_of(db, sql) in TOPK_ROUTES, (compression, sql)
        db.close()


@pytest.mark.parametrize("rows", [[], [{"i": None, "f": None, "s": None, "k": None}] * 5])
def test_empty_and_all_null_tables(tmp_path, rows):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", SCHEMA)
    db.use_table("t")
    if rows:
        db.store_batch(rows)
    db.flush()
    for sql in ["SELECT * FROM t ORDER BY f DESC LIMIT 3", "SELECT * FROM t ORDER BY s, i LIMIT 2 OFFSET 1"]:
        assert_same_as_general(db, sql, "topk")


def test_a_damaged_block_is_an_error_never_fewer_rows(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", SCHEMA)
    db.use_table("t")
    db.set_compression("zstd")
    db.store_batch([row(n) for n in range(2000)])
    db.flush()
    db = damaged_and_reopened(db, tmp_path, "t", lambda size: range(size // 4, size // 2, 7))
    sql = "SELECT * FROM t ORDER BY f DESC LIMIT 5"
    routed = answer(db, sql)
    general = with_switch(db, "topk", "off", lambda: answer(db, sql))
    assert isinstance(routed, tuple) and routed[0] == "error", routed
    assert isinstance(general, tuple) and general[0] == "error", general


def duck_value(v):
    if isinstance(v, float) and math.isnan(v):
        return "NaN"
    return v


def test_random_order_by_limit_against_duckdb(tmp_path):
    """Seeded random ORDER BY ... LIMIT/OFFSET shapes, with and without a
    numeric WHERE; a unique last key makes the order total, so full rows
    compare. (WHERE compares NaN as IEEE does, DuckDB as the greatest
    number: only b < x, false for NaN in both, is drawn.)"""
    rng = random.Random(20261214)
    rows = []
    for n in range(400):
        rows.append({"id": n, "a": rng.choice([None, -3, 0, 5, 7, BIG, BIG + 1, rng.randint(-50, 50)]),
                     "b": rng.choice([None, float("nan"), 0.5, -1.25, 1e10, rng.uniform(-5, 5)]),
                     "c": rng.choice([None, "", "x", "xy", "é", "éé", "abc", "b" * rng.randint(0, 4)])})
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"id": "int64", "a": "int64", "b": "float64", "c": "string"})
    db.use_table("t")
    for at in range(0, len(rows), 100):
        db.store_batch(rows[at:at + 100])
        db.flush()
    con = duckdb.connect()
    con.execute("CREATE TABLE t (id BIGINT, a BIGINT, b DOUBLE, c VARCHAR)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", [(r["id"], r["a"], r["b"], r["c"]) for r in rows])
    keys = ["a", "b", "c", "LENGTH(c)"]
    fired = 0
    for _ in range(250):
        order = []
        for key in rng.sample(keys, rng.randint(1, 2)):
            direction = rng.choice(["", " ASC", " DESC"])
            nulls = rng.choice(["FIRST", "LAST"])
            order.append(f"{key}{direction} NULLS {nulls}")
        order.append("id" + rng.choice(["", " DESC"]))
        limit = rng.choice([0, 1, 3, 10, 50, 1000])
        offset = rng.choice([None, 0, 2, 30, 500])
        where = rng.choice(["", "", f" WHERE a < {rng.randint(-10, 10)}", f" WHERE b < {rng.uniform(-3, 3):.3f}",
                            f" WHERE a BETWEEN {rng.randint(-60, 0)} AND {rng.randint(0, 60)} AND b IS NOT NULL",
                            f" WHERE a > {BIG}"])
        sql = f"SELECT id, a, b, c FROM t{where} ORDER BY {', '.join(order)} LIMIT {limit}"
        if offset is not None:
            sql += f" OFFSET {offset}"
        got = answer(db, sql)
        assert isinstance(got, dict), (sql, got)
        ours = list(zip(*got.values())) if got else []
        theirs = [tuple(duck_value(v) for v in r) for r in con.execute(sql).fetchall()]
        assert ours == theirs, sql
        # The general road's own selection of a few rows of many, too.
        general = with_switch(db, "all", "off", lambda: answer(db, sql))
        assert (list(zip(*general.values())) if general else []) == theirs, sql
        if limit and route_of(db, sql) in TOPK_ROUTES:
            fired += 1
    assert fired > 100
    db.close()


@pytest.mark.parametrize("sql, routed", [
    ("SELECT * FROM t ORDER BY f DESC LIMIT 5", True),
    ("SELECT k, x FROM t ORDER BY f DESC, k LIMIT 4", True),
    ("SELECT s FROM t ORDER BY k DESC LIMIT 2", True),
    # An order key whose cells wait: the general road.
    ("SELECT * FROM t ORDER BY x LIMIT 3", False),
    ("SELECT s, LENGTH(s) FROM t ORDER BY LENGTH(s) DESC, k LIMIT 3", False),
    ("SELECT * FROM t WHERE f > 100 ORDER BY f DESC LIMIT 3", False),
])
def test_cells_waiting_beside_the_file_in_other_columns_keep_the_route(tmp_path, sql, routed):
    db = open_db(tmp_path, "file")
    db.create_table("t", {"k": "int64", "f": "float64", "s": "string", "x": "int64"})
    db.use_table("t")
    db.store_columnar({"k": list(range(3000)), "f": [(i * 37 % 1000) / 7 for i in range(3000)],
                       "s": [f"s{i % 13}" for i in range(3000)], "x": [i % 50 for i in range(3000)]})
    db.flush()
    # The rows at the top and the last rows by k get new x and s cells.
    changed = db.execute("SELECT _id FROM t ORDER BY f DESC LIMIT 3")["columns_dict"]["_id"] + [2999, 3000]
    for i in changed:
        db.execute(f"UPDATE t SET x = -{i}, s = 'changed {i}' WHERE _id = {i}")
    got = assert_same_as_general(db, sql, "topk")
    assert not isinstance(got, tuple), got
    assert (route_of(db, sql) == "mapped_topk") == routed, route_of(db, sql)
    db.close()


def test_groups_share_their_bounds(tmp_path):
    """Groups large enough to cut their selections, so that the bound one
    group reaches passes over the rows (and whole blocks) of the others:
    ties of the bound across group borders, NaN, NULL, deleted rows among
    the best, groups that hold nothing good and bit-packed or plain keys
    must leave the general road's rows in its order."""
    rng = random.Random(64)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "i": "int64", "f": "float64", "x": "int64", "y": "int64"})
    db.use_table("t")
    special = {(1, 7): float("nan"), (4, 2400): float("nan"), (6, 100): float("nan"), (2, 9): None, (5, 0): None}
    for part in range(8):
        rows = {"k": [], "i": [], "f": [], "x": [], "y": []}
        # The first group is long and holds its best ties last, so that the
        # others have cut and shared a bound equal to them by then.
        size = 60000 if part == 0 else 2500
        for n in range(size):
            rows["k"].append(part * 100000 + n)
            best = n > size - 900 and n % 300 == 100 if part == 0 else n % 50 == 0
            rows["i"].append(None if n % 997 == 5 else 39 if best else rng.randrange(39))
            rows["f"].append(special.get((part, n), rng.randrange(200) / 8))
            rows["x"].append(rng.randrange(-2**62, 2**62))  # too wide to pack
            rows["y"].append(part * 100000 + n)  # whole groups before or after the others
        db.store_columnar(rows)
        db.flush()
    # Deleted: some of the best rows, then written to the file.
    db.execute("DELETE FROM t WHERE (i = 39 AND k % 3 = 0) OR y < 5 OR f > 24.5")
    db.flush()
    # The groups race: the ties of the first group are read before or after
    # the others share their bound.
    for _ in range(60):
        assert_same_as_general(db, "SELECT k, i FROM t ORDER BY i DESC NULLS LAST LIMIT 10", "topk")
    for sql in ["SELECT k, i FROM t ORDER BY i DESC LIMIT 10",
                "SELECT k, i FROM t ORDER BY i NULLS FIRST LIMIT 25 OFFSET 3",
                "SELECT k, i FROM t ORDER BY i DESC NULLS LAST, k DESC LIMIT 30",
                "SELECT k, i, f FROM t ORDER BY i, f DESC LIMIT 12",
                "SELECT k, f FROM t ORDER BY f DESC LIMIT 10",
                "SELECT k, f FROM t ORDER BY f DESC NULLS LAST LIMIT 10",
                "SELECT k, f FROM t ORDER BY f LIMIT 40",
                "SELECT k, f FROM t ORDER BY f NULLS FIRST LIMIT 5",
                "SELECT k, x FROM t ORDER BY x DESC LIMIT 3",
                "SELECT k, x FROM t ORDER BY x LIMIT 1500",
                "SELECT k, y FROM t ORDER BY y DESC LIMIT 7",
                "SELECT k, y FROM t ORDER BY y LIMIT 7 OFFSET 2"]:
        got = assert_same_as_general(db, sql, "topk")
        assert isinstance(got, dict) and got["k"], (sql, got)
        assert route_of(db, sql) == "mapped_topk", sql
    db.close()


@pytest.mark.parametrize("order", ["y NULLS FIRST", "y DESC", "y DESC NULLS LAST", "y", "f", "f NULLS FIRST",
                                   "f DESC"])
def test_groups_whose_ranges_fall_past_the_bound_keep_their_nulls_and_ties(tmp_path, order):
    # Many row groups, each stored apart with its value ranges: once the
    # first ones have shared a bound, later groups whose range lies wholly
    # past it are not read. A late group's NULL (first under NULLS FIRST),
    # NaN (first under DESC) and a tie of the bound must still be found.
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "y": "int64", "f": "float64"})
    db.use_table("t")
    groups, size = 40, 1500
    for part in range(groups):
        base = 1000 + part * 10 if part % 2 else -(1000 + part * 10)
        rows = {"k": [part * size + n for n in range(size)], "y": [base + n % 7 for n in range(size)],
                "f": [base / 8 + (n % 7) / 4 for n in range(size)]}
        if part == groups - 1:
            rows["y"][size // 2] = None
            rows["f"][size // 2] = float("nan")
            rows["f"][size // 3] = None
        if part == groups - 2:
            rows["y"][7] = 1000 + 3 * 10 + 6  # ties the best of group 3 under DESC
        db.store_columnar(rows)
        db.flush()
    sql = f"SELECT k, y, f FROM t ORDER BY {order}, k LIMIT 5"
    for _ in range(5):
        got = assert_same_as_general(db, sql, "topk")
        assert isinstance(got, dict) and len(got["k"]) == 5, (sql, got)
    assert route_of(db, sql) == "mapped_topk", sql
    db.close()


def test_a_descending_float_key_passes_over_groups_only_while_no_nan_is_stored(tmp_path):
    # Without NaN the groups are passed over by their zone maps once a walk
    # over every row has shown that; a NaN stored later comes first again.
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "f": "float64"})
    db.use_table("t")
    for part in range(30):
        db.store_columnar({"k": [part * 1000 + n for n in range(1500)],
                           "f": [(part % 5) * 100.0 + (n % 11) / 4 for n in range(1500)]})
        db.flush()
    sql = "SELECT k, f FROM t ORDER BY f DESC, k LIMIT 6"
    for _ in range(3):
        assert assert_same_as_general(db, sql, "topk")["f"] == [402.5] * 6
    # A group of its own whose numbers all lie below the bound.
    db.store_columnar({"k": [99_999] + list(range(100_000, 101_100)), "f": [float("nan")] + [-5.0] * 1100})
    db.flush()
    for _ in range(3):
        got = assert_same_as_general(db, sql, "topk")
        assert got["k"][0] == 99_999, got
    db.execute("DELETE FROM t WHERE k = 99999")
    db.flush()
    assert assert_same_as_general(db, sql, "topk")["f"] == [402.5] * 6
    assert route_of(db, sql) == "mapped_topk"
    db.close()
