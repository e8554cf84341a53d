"""GROUP BY answered from group codes: one text key, two keys, SUBSTR of a
text key and a range-filtered grouping, each checked against the general
road (the "group" family off) over every place a table's rows can be in, and
shown to answer in the clean state; the cached codes never serve a changed
table; statements the codes cannot answer exactly are left to the general
road; a random differential run against DuckDB."""
import os
import random
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

from route_checks import answer, assert_same_as_general, fill, open_db, with_switch
from zarndb._core import ZarnStorage

SCHEMA = {"s": "string", "g": "int64", "i": "int64", "f": "float64", "n": "int32", "d": "date", "t": "string"}
HUGE = 2**55 + 3  # above 2^53: a double cannot hold it
# Shared prefixes, leading zeros and case apart, the empty text.
TEXTS = ["item7", "item007", "item70", "Item7", "", "itemz", "it"]


def row(k):
    return {
        "s": None if k % 13 == 4 else TEXTS[k % len(TEXTS)],
        "g": None if k % 11 == 6 else (k * 7) % 5 - 2,
        "i": None if k % 9 == 2 else [k - 60, HUGE + k, -HUGE][k % 3],
        "f": [None, float("nan"), -0.0, 0.0, k / 8, -k * 1.5][k % 6] if k % 17 else float("nan"),
        "n": k % 4,
        "d": 18000 + k % 3,
        "t": f"t{k % 3}",
    }


def replacement(n):
    return {"s": "item7", "g": 9, "i": n, "f": 2.5, "n": 1, "d": 18001, "t": "t9"}


def fused_off(db):
    """The fused route takes filtered groupings it covers ahead of the routes
    these tests are about (its own tests are test_route_fused_groups.py)."""
    db.execute("SET VARIABLE zarn_fused_routes = 'off'")
    return db


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")][0]


@pytest.fixture
def table(tmp_path, storage_state):
    db = fused_off(open_db(tmp_path, storage_state))
    fill(db, "m", SCHEMA, [row(k) for k in range(150)], storage_state, replacement)
    yield db, storage_state
    db.close()


# (route, statement): the route that answers the statement over a clean map.
CASES = [
    ("cached_group_by", "SELECT s, COUNT(*), SUM(i), AVG(i), MIN(i), MAX(i) FROM m GROUP BY s"),
    # Int32 values read as the general read gives them; a float range counts
    # no NaN or NULL, and -0.0 is 0.
    ("cached_group_by", "SELECT s, SUM(n), MIN(n), SUM(CASE WHEN f > 0 THEN 1 ELSE 0 END) AS pos,"
                        " SUM(CASE WHEN f <= 0 THEN 1 ELSE 0 END) FROM m GROUP BY s"),
    ("cached_group_by", "SELECT s, SUM(f), AVG(f), MIN(f), MAX(f), COUNT(f) FROM m GROUP BY s"),
    ("cached_group_by", "SELECT COUNT(i) AS c, s FROM m GROUP BY s HAVING COUNT(*) > 20 ORDER BY s DESC NULLS FIRST"),
    ("cached_group_by", "SELECT s, COUNT(*) AS c FROM m GROUP BY s ORDER BY c DESC, s NULLS LAST LIMIT 3 OFFSET 1"),
    ("cached_group_by", "SELECT s AS label, MAX(g) - MIN(g) AS spread FROM m GROUP BY s ORDER BY 1 LIMIT 1000000000000"),
    ("cached_group_by", "SELECT COUNT(*) FROM m GROUP BY s"),
    ("cached_group_by", "SELECT s, SUM(g) FROM m GROUP BY s HAVING SUM(g) > 0 OR COUNT(g) = 0 LIMIT 0"),
    ("cached_group_by", "SELECT x.s, SUM(x.f), UPPER(s) AS up FROM m x GROUP BY x.s ORDER BY \"s\" NULLS LAST"),
    ("two_key_group_by", "SELECT s, g, COUNT(*), SUM(f) FROM m GROUP BY s, g"),
    ("two_key_group_by", "SELECT m.s, g, COUNT(*) FROM m GROUP BY g, m.s HAVING g > 0 ORDER BY 2, 1 DESC NULLS FIRST"),
    ("two_key_group_by", "SELECT g, s, AVG(i), MIN(f) FROM m GROUP BY g, s ORDER BY g NULLS FIRST, s DESC NULLS LAST"),
    ("two_key_group_by", "SELECT s, t, COUNT(*) AS c FROM m GROUP BY s, t HAVING c > 3 ORDER BY c, s, t LIMIT 5"),
    ("substr_group_by", "SELECT SUBSTR(s, 1, 4), COUNT(*), SUM(i) FROM m GROUP BY SUBSTR(s, 1, 4)"),
    ("substr_group_by", "SELECT SUBSTR(s, 2) AS p, MAX(f) FROM m GROUP BY SUBSTR(s, 2) ORDER BY p NULLS FIRST"),
    ("substr_group_by", "SELECT SUBSTR(s, -2, 2) AS p, COUNT(*) AS c FROM m GROUP BY SUBSTR(s, -2, 2) ORDER BY c DESC, p"),
    # item7 and Item7 fall in one group; a float sum needs the rows' order.
    ("substr_group_by", "SELECT UPPER(s) AS up, COUNT(*), SUM(f), MAX(i) FROM m GROUP BY up ORDER BY up NULLS FIRST"),
    ("substr_group_by", "SELECT LOWER(s), COUNT(*) AS c FROM m GROUP BY LOWER(s) HAVING COUNT(*) > 1 ORDER BY c, 1"),
    ("range_filtered_group_by", "SELECT s, COUNT(*), SUM(f) FROM m WHERE g BETWEEN -1 AND 1 GROUP BY s"),
    ("range_filtered_group_by", "SELECT s, COUNT(*) AS c FROM m WHERE i < 0 GROUP BY s ORDER BY c DESC, s LIMIT 2"),
    ("range_filtered_group_by", "SELECT s, g, AVG(f) FROM m WHERE g >= 0 AND g < 2 GROUP BY s, g ORDER BY s, g"),
    ("range_filtered_group_by", f"SELECT s, SUM(i) FROM m WHERE i > {HUGE} GROUP BY s ORDER BY s"),
    ("range_filtered_group_by", "SELECT s, COUNT(*) FROM m WHERE g > 100 GROUP BY s"),
    # Indicator sums count the rows of a range; NULL and out of range add 0.
    ("cached_group_by", "SELECT s, SUM(CASE WHEN g > 0 THEN 1 ELSE 0 END) AS pos, "
                        "SUM(CASE WHEN i BETWEEN -50 AND 50 THEN 1 ELSE 0 END), COUNT(*), AVG(f) FROM m GROUP BY s"),
    ("two_key_group_by", "SELECT s, t, SUM(CASE WHEN g <= 0 THEN 1 ELSE 0 END) AS c FROM m GROUP BY s, t "
                         "ORDER BY c DESC, s, t LIMIT 4"),
    ("range_filtered_group_by", "SELECT s, SUM(CASE WHEN g = 1 THEN 1 ELSE 0 END) AS ones FROM m "
                                "WHERE i < 100 GROUP BY s HAVING ones > 0 ORDER BY s"),
    # NULL tests count from the validity bits, NULL keys a group of their
    # own, beside ranges and the other totals.
    ("cached_group_by", "SELECT s, SUM(CASE WHEN g IS NULL THEN 1 ELSE 0 END) AS gn, COUNT(CASE WHEN f IS NOT NULL "
                        "THEN 1 END), SUM(CASE WHEN s IS NULL THEN 1 ELSE 0 END), SUM(CASE WHEN g > 0 THEN 1 ELSE 0 "
                        "END), COUNT(*), SUM(f) FROM m GROUP BY s ORDER BY gn, s NULLS FIRST"),
    ("two_key_group_by", "SELECT s, t, SUM(CASE WHEN i IS NULL THEN 1 ELSE 0 END) AS c, COUNT(CASE WHEN d IS NOT "
                         "NULL THEN d END) FROM m GROUP BY s, t ORDER BY c DESC, s NULLS LAST, t"),
    ("substr_group_by", "SELECT SUBSTR(s, 1, 4) AS p, SUM(CASE WHEN s IS NULL THEN 1 ELSE 0 END) AS sn, "
                        "SUM(CASE WHEN f IS NOT NULL THEN 1 ELSE 0 END) FROM m GROUP BY SUBSTR(s, 1, 4) "
                        "ORDER BY p NULLS FIRST"),
    ("range_filtered_group_by", "SELECT s, SUM(CASE WHEN f IS NULL THEN 1 ELSE 0 END) AS fn, COUNT(CASE WHEN g IS "
                                "NOT NULL THEN g END) FROM m WHERE i < 100 GROUP BY s HAVING fn >= 0 ORDER BY s"),
    # One Int64 key (NULL a group of its own) beside counted conditions,
    # which the numeric group scan does not count: NULL tests of integer,
    # float, date and text columns, ranges of integers, floats and dates.
    ("cached_group_by", "SELECT g, SUM(CASE WHEN i IS NULL THEN 1 ELSE 0 END) AS inull, COUNT(CASE WHEN f IS NOT "
                        "NULL THEN 1 END), SUM(CASE WHEN d IS NULL THEN 1 ELSE 0 END), SUM(CASE WHEN s IS NULL THEN 1 "
                        "ELSE 0 END), COUNT(*) FROM m GROUP BY g ORDER BY g NULLS FIRST"),
    ("cached_group_by", "SELECT g, SUM(CASE WHEN i < 0 THEN 1 ELSE 0 END) AS neg, SUM(CASE WHEN f > 0 THEN 1 ELSE 0 "
                        "END), SUM(CASE WHEN d BETWEEN '2019-04-15' AND '2019-04-16' THEN 1 ELSE 0 END), SUM(i), "
                        "AVG(f), MAX(f) FROM m GROUP BY g HAVING COUNT(*) > 1 ORDER BY neg DESC, g NULLS LAST"),
    ("fast_cached_case_count", "SELECT g, COUNT(CASE WHEN i BETWEEN -50 AND 50 THEN i END) AS c FROM m GROUP BY g"),
    ("fast_cached_case_count", "SELECT i, COUNT(CASE WHEN g IS NOT NULL THEN 1 END) FROM m GROUP BY i"),
    ("range_filtered_group_by", "SELECT g, SUM(CASE WHEN f IS NULL THEN 1 ELSE 0 END) AS fn, SUM(CASE WHEN i >= 0 "
                                "THEN 1 ELSE 0 END) FROM m WHERE i < 100 GROUP BY g ORDER BY g"),
]

# Any WHERE the storage filter answers exactly: ANDs, ORs, IN lists, text
# equalities, NULL tests, float ranges, over integers beyond 2^53, floats
# with NaN and -0.0, a dictionary text column (t) and a mostly distinct
# one kept plain (u), NULLs in every filter column.
FILTERED = [
    "SELECT s, COUNT(*), SUM(f) FROM m WHERE g BETWEEN -1 AND 1 AND t IN ('t0', 't2') AND i > 3 GROUP BY s",
    "SELECT s, COUNT(*) FROM m WHERE f > 1 GROUP BY s",
    "SELECT s, COUNT(*), MIN(i) FROM m WHERE f = 0 GROUP BY s ORDER BY s NULLS FIRST",
    "SELECT s, COUNT(*) AS c, AVG(i) FROM m WHERE t = 't1' OR g IS NULL GROUP BY s ORDER BY c DESC, s LIMIT 3",
    "SELECT s, SUM(g), MAX(f) FROM m WHERE s IN ('item7', '', 'it') AND f IS NOT NULL GROUP BY s",
    "SELECT s, COUNT(*), SUM(i) FROM m WHERE u <> 'w5' AND g < 2 GROUP BY s",
    "SELECT s, t, COUNT(*) FROM m WHERE u IS NULL OR u = 'w7' GROUP BY s, t ORDER BY s, t",
    f"SELECT s, g, COUNT(*), MAX(i) FROM m WHERE i >= {HUGE} AND s = 'item7' GROUP BY s, g",
    "SELECT s, COUNT(*), MIN(f), MAX(f) FROM m WHERE f > -1000 AND f < 1e9 AND g <> 0 GROUP BY s",
    "SELECT SUBSTR(s, 1, 4) AS p, COUNT(*) FROM m WHERE t = 't0' AND g IN (0, 1, 2) GROUP BY SUBSTR(s, 1, 4)",
    "SELECT s, COUNT(*) FROM m WHERE f = 1e308 OR u = 'nowhere' GROUP BY s",
    "SELECT s, SUM(CASE WHEN g > 0 THEN 1 ELSE 0 END) AS pos, COUNT(*) FROM m WHERE t <> 't2' GROUP BY s",
    "SELECT s, COUNT(CASE WHEN u IS NULL THEN 1 END), SUM(CASE WHEN i IS NOT NULL THEN 1 ELSE 0 END) FROM m "
    "WHERE t <> 't2' OR f IS NULL GROUP BY s",
]

ROUTES = {r for r, _ in CASES}


def filtered_row(k):
    return {**row(k), "u": None if k % 10 == 3 else f"w{k * 37 % 101}"}


@pytest.fixture
def filtered_table(tmp_path, storage_state):
    db = fused_off(open_db(tmp_path, storage_state))
    fill(db, "m", {**SCHEMA, "u": "string"}, [filtered_row(k) for k in range(150)], storage_state,
         lambda n: {**replacement(n), "u": "w7"})
    yield db, storage_state
    db.close()


@pytest.mark.parametrize("sql", FILTERED)
def test_any_exact_where_folds_over_the_codes(filtered_table, sql):
    db, state = filtered_table
    routed = assert_same_as_general(db, sql, "group")
    assert not (isinstance(routed, tuple) and routed[0] == "error"), routed
    if state == "file":
        assert route_taken(db, sql) == "range_filtered_group_by", sql
    elif state in ("log_rows", "pending_rows", "memory_db"):
        assert route_taken(db, sql) not in ROUTES, (state, sql)


@pytest.mark.parametrize("route, sql", CASES)
def test_groups_answer_as_the_general_road(table, route, sql):
    db, state = table
    routed = assert_same_as_general(db, sql, "group")
    assert not (isinstance(routed, tuple) and routed[0] == "error"), routed
    if state == "file":
        assert route_taken(db, sql) == route, sql
    elif state in ("log_rows", "pending_rows", "memory_db"):
        # Rows outside the file's row groups are the general road's.
        assert route_taken(db, sql) not in ROUTES, (state, sql)


def arrow_schema(db, sql):
    return pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all().schema


def test_answers_keep_the_general_roads_types(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "m", SCHEMA, [row(k) for k in range(150)], "file")
    for route, sql in CASES:
        routed = arrow_schema(db, sql)
        general = with_switch(db, "group", "off", lambda: arrow_schema(db, sql))
        assert [(f.name, f.type) for f in routed] == [(f.name, f.type) for f in general], sql
    db.close()


# Shapes the codes cannot answer exactly: each goes the general road.
DECLINED = [
    "SELECT s, MAX(d) FROM m GROUP BY s",           # dates
    "SELECT s, MAX(t) FROM m GROUP BY s",           # text extremes
    "SELECT s, COUNT(DISTINCT g) FROM m GROUP BY s",
    "SELECT s, SUM(i) FROM m GROUP BY s",           # the sum leaves 64 bits in a group: the overflow error
    "SELECT s, t FROM m GROUP BY s",                # a column that is no key
    "SELECT SUBSTR(s, 1, 3), COUNT(*) FROM m GROUP BY SUBSTR(s, 1, 2)",  # another expression than the key
    "SELECT s, COUNT(*) FROM m WHERE g > 1.5 GROUP BY s",  # an inexact literal
    "SELECT n, COUNT(*) FROM m GROUP BY n, d",       # keys of other kinds
    "SELECT s, SUM(CASE WHEN g > 0 THEN 2 ELSE 0 END) FROM m GROUP BY s",   # not an indicator
    "SELECT s, COUNT(CASE WHEN g IS NULL THEN g END) FROM m GROUP BY s",    # g is NULL on every row kept: 0
]


@pytest.mark.parametrize("sql", DECLINED)
def test_shapes_left_to_the_general_road(tmp_path, sql):
    db = open_db(tmp_path, "file")
    rows = [row(k) for k in range(150)]
    # Three values whose sum leaves 64 bits: SUM(i) of the group "huge".
    rows += [{"s": "huge", "g": 0, "i": 2**62, "f": 0.0, "n": 0, "d": 1, "t": "x"}] * 3
    fill(db, "m", SCHEMA, rows, "file")
    routed = assert_same_as_general(db, sql, "group")
    if not (isinstance(routed, tuple) and routed[0] == "error"):
        assert route_taken(db, sql) not in ROUTES, sql
    db.close()


@pytest.mark.parametrize("compression", ["lz4", "zstd"])
def test_compressed_files(tmp_path, compression):
    db = fused_off(ZarnStorage(str(tmp_path / "db")))
    db.create_table("m", SCHEMA)
    db.set_compression(compression)
    db.use_table("m")
    for start in (0, 70):  # two row groups
        db.store_columnar({c: [row(k)[c] for k in range(start, start + 70)] for c in SCHEMA})
        db.flush()
    for route, sql in CASES:
        assert_same_as_general(db, sql, "group")
        assert route_taken(db, sql) == route
    db.close()


def test_nulls_and_empty_tables(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("m", SCHEMA)
    db.use_table("m")
    db.flush()
    for _, sql in CASES:
        assert assert_same_as_general(db, sql, "group") in ({}, {k: [] for k in answer(db, sql)}), sql
    db.store_columnar({c: [None] * 40 for c in SCHEMA})
    db.flush()
    sql = "SELECT s, g, COUNT(*), COUNT(i), SUM(f), MIN(i) FROM m GROUP BY s, g"
    assert assert_same_as_general(db, sql, "group") == {
        "s": [None], "g": [None], "COUNT(*)": [40], "COUNT(i)": [0], "SUM(f)": [None], "MIN(i)": [None]}
    assert route_taken(db, sql) == "two_key_group_by"
    db.close()


def test_keys_are_values_not_hashes(tmp_path):
    # NULL is its own group, never ''; item7 and item007 are two groups.
    db = open_db(tmp_path, "file")
    rows = [{"s": s, "g": 1, "i": 1, "f": 1.0, "n": 1, "d": 1, "t": "x"} for s in ["item7", "item007", "", None, None]]
    fill(db, "m", SCHEMA, rows, "file")
    got = assert_same_as_general(db, "SELECT s, COUNT(*) AS c FROM m GROUP BY s", "group")
    assert sorted(zip(got["s"], got["c"]), key=repr) == sorted([("item7", 1), ("item007", 1), ("", 1), (None, 2)],
                                                                 key=repr)
    db.close()


def test_more_keys_than_sixteen_bit_codes(tmp_path):
    db = open_db(tmp_path, "file")
    n = 70_000
    db.create_table("m", {"s": "string", "i": "int64"})
    db.use_table("m")
    db.store_columnar({"s": [f"k{k}" for k in range(n)] + ["k1", "k2"], "i": list(range(n + 2))})
    db.flush()
    sql = "SELECT s, COUNT(*) AS c, SUM(i) FROM m GROUP BY s HAVING COUNT(*) > 1 ORDER BY s"
    assert assert_same_as_general(db, sql, "group") == {"s": ["k1", "k2"], "c": [2, 2], "SUM(i)": [1 + n, 2 + n + 1]}
    assert route_taken(db, sql) == "text_group_by"
    # A write after the codes were given up: the new rows count.
    db.store_columnar({"s": ["k1", "fresh"], "i": [5, 6]})
    db.flush()
    got = assert_same_as_general(db, sql, "group")
    assert got["c"] == [3, 2]
    assert route_taken(db, sql) == "text_group_by"
    db.close()


# More keys than 16-bit codes hold, with the awkward ones among them: NULL
# keys, item7 beside item007, NaN and -0.0 values, integers above 2^53.
MANY = 66_000
MANY_SCHEMA = {"s": "string", "i": "int64", "f": "float64", "n": "int32"}


def many_rows(start, count):
    keys = [f"k{k}" for k in range(start, start + count)]
    for k in range(0, count, 997):
        keys[k] = [None, "item7", "item007", ""][(start + k) % 4]
    return {
        "s": keys,
        "i": [None if k % 10 == 3 else [k, HUGE + k, -HUGE][k % 3] for k in range(start, start + count)],
        "f": [[None, float("nan"), -0.0, 0.0, k / 8, -k * 1.5][k % 6] for k in range(start, start + count)],
        "n": [k % 4 for k in range(start, start + count)],
    }


# The states of route_checks.fill, reached by column writes and a few row
# changes (row by row, so many rows would take minutes), and deletes that
# were flushed.
MANY_STATES = ["file", "log_rows", "pending_rows", "deletes", "flushed_deletes", "updates", "memory_db"]


@pytest.fixture(params=MANY_STATES)
def many_keys(tmp_path, request):
    state = request.param
    db = open_db(tmp_path, "file" if state != "memory_db" else state)
    db.create_table("m", MANY_SCHEMA)
    db.use_table("m")
    ids = db.store_columnar(many_rows(0, MANY // 2))
    if state != "log_rows":
        db.flush()
    ids += db.store_columnar(many_rows(MANY // 2, MANY // 2))
    if state != "log_rows":
        db.flush()
    if state in ("log_rows", "pending_rows"):
        # Rows stored one by one and not flushed: in the row log or in memory.
        for k in range(5):
            db.store({"s": ["item7", None, f"k{k}", "late"][k % 4], "i": k, "f": k / 3, "n": k})
    if state in ("deletes", "flushed_deletes"):
        for rid in ids[5::9001]:
            db.delete(rid)
        if state == "flushed_deletes":
            db.flush()
    if state == "updates":
        for n, rid in enumerate(ids[7::9001]):
            db.replace(rid, {"s": "item7", "i": n, "f": 2.5, "n": 1})
    yield db, state
    db.close()


MANY_CASES = [
    "SELECT s, COUNT(*), SUM(i), AVG(i), MIN(i), MAX(i), COUNT(i) FROM m GROUP BY s",
    "SELECT s, SUM(f), AVG(f), MIN(f), MAX(f), COUNT(f) FROM m GROUP BY s",
    "SELECT s, COUNT(*) AS c FROM m GROUP BY s ORDER BY c DESC, s NULLS FIRST LIMIT 5 OFFSET 1",
    "SELECT s AS label, MAX(i) - MIN(i) AS spread FROM m GROUP BY s HAVING COUNT(*) > 1 ORDER BY 1 "
    "LIMIT 1000000000000",
    "SELECT COUNT(*) FROM m GROUP BY s LIMIT 0",
]


@pytest.mark.parametrize("sql", MANY_CASES)
def test_many_keys_answer_as_the_general_road(many_keys, sql):
    db, state = many_keys
    routed = assert_same_as_general(db, sql, "group")
    assert not (isinstance(routed, tuple) and routed[0] == "error"), routed
    taken = route_taken(db, sql)
    if state == "file":
        assert taken == "text_group_by", sql
    elif state in ("log_rows", "pending_rows", "memory_db"):
        # Rows outside the file's row groups are the general road's.
        assert taken != "text_group_by", (state, sql)


# COUNT(*) alone over many keys, each in every one of four row groups (in
# other orders there): the second statement's fold keeps the rows' codes
# and the next ones count them, always as the general road answers, also after
# deletes and after a write that the kept codes no longer cover.
REPEATED_CASES = [
    "SELECT s, COUNT(*) FROM m GROUP BY s",
    "SELECT s, COUNT(*) AS c FROM m GROUP BY s ORDER BY c DESC, s NULLS FIRST LIMIT 5",
    "SELECT COUNT(*) AS c FROM m GROUP BY s HAVING COUNT(*) <> 4 ORDER BY c",
]


@pytest.mark.parametrize("state", ["file", "flushed_deletes"])
def test_many_repeated_keys_counted_over_kept_codes(tmp_path, state):
    db = open_db(tmp_path, "file")
    db.create_table("m", MANY_SCHEMA)
    db.use_table("m")
    ids = []
    for seed in range(4):
        rows = many_rows(0, MANY)
        order = list(range(MANY))
        random.Random(seed).shuffle(order)
        ids += db.store_columnar({name: [column[k] for k in order] for name, column in rows.items()})
        db.flush()
    if state == "flushed_deletes":
        for rid in ids[5::9001]:
            db.delete(rid)
        db.flush()
    for _ in range(2):
        for sql in REPEATED_CASES:
            assert_same_as_general(db, sql, "group")
            # Deletes lie in the file's deletion vectors, which the grouping reads.
            assert route_taken(db, sql) == "text_group_by", sql
    db.store_columnar({"s": ["fresh", "k1", None], "i": [1, 2, 3], "f": [1.0, 2.0, 3.0], "n": [1, 2, 3]})
    db.flush()
    for sql in REPEATED_CASES:
        assert_same_as_general(db, sql, "group")
    assert "fresh" in answer(db, REPEATED_CASES[0])["s"]
    db.close()


def test_many_keys_values_not_hashes(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("m", MANY_SCHEMA)
    db.use_table("m")
    db.store_columnar(many_rows(0, MANY))
    db.flush()
    sql = "SELECT s, COUNT(*) AS c FROM m WHERE s IS NULL OR s LIKE 'item%' OR s = '' GROUP BY s"
    plain = "SELECT s, COUNT(*) AS c FROM m GROUP BY s HAVING s IS NULL OR s LIKE 'item%' OR s = ''"
    got = assert_same_as_general(db, plain, "group")
    assert route_taken(db, plain) == "text_group_by"
    assert sorted(zip(got["s"], got["c"]), key=repr) == sorted(zip(*answer(db, sql).values()), key=repr)
    assert set(got["s"]) == {None, "item7", "item007", ""}
    # Int32 values answer in their own type: the general road's.
    assert_same_as_general(db, "SELECT s, SUM(n) FROM m GROUP BY s", "group")
    assert route_taken(db, "SELECT s, SUM(n) FROM m GROUP BY s") != "text_group_by"
    db.close()


@pytest.mark.parametrize("compression", ["lz4", "zstd"])
def test_many_keys_compressed(tmp_path, compression):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("m", MANY_SCHEMA)
    db.set_compression(compression)
    db.use_table("m")
    for start in (0, MANY // 2):  # two row groups at least
        db.store_columnar(many_rows(start, MANY // 2))
        db.flush()
    for sql in MANY_CASES:
        assert_same_as_general(db, sql, "group")
        assert route_taken(db, sql) == "text_group_by", sql
    db.close()


def test_cached_codes_never_serve_a_changed_table(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "m", SCHEMA, [row(k) for k in range(60)], "file")
    sql = "SELECT s, COUNT(*) AS c FROM m GROUP BY s ORDER BY s NULLS FIRST"
    before = assert_same_as_general(db, sql, "group")
    # A write of this process, flushed into the file.
    db.store({"s": "fresh", "g": 1, "i": 1, "f": 1.0, "n": 1, "d": 1, "t": "x"})
    db.flush()
    after = assert_same_as_general(db, sql, "group")
    assert "fresh" in after["s"] and "fresh" not in before["s"]
    assert route_taken(db, sql) == "cached_group_by"
    # A write of another process.
    script = textwrap.dedent(f"""
        from zarndb._core import ZarnStorage
        db = ZarnStorage({str(tmp_path / 'db')!r})
        db.use_table("m")
        db.store({{"s": "other", "g": 1, "i": 1, "f": 1.0, "n": 1, "d": 1, "t": "x"}})
        db.flush()
        db.close()
    """)
    subprocess.run([sys.executable, "-c", script], check=True, env=dict(os.environ))
    last = assert_same_as_general(db, sql, "group")
    assert "other" in last["s"] and len(last["s"]) == len(after["s"]) + 1
    db.close()


def assert_rows_as_duckdbs(db, con, sql):
    got = db.execute(sql)["columns_dict"]
    got_rows = list(zip(*got.values())) if got else []
    want = con.execute(sql).fetchall()
    assert len(got_rows) == len(want), sql
    for a, b in zip(got_rows, want):
        for x, y in zip(a, b):
            if isinstance(x, float) and y is not None:
                assert x == pytest.approx(float(y), rel=1e-12), sql
            else:
                assert x == y, sql


@pytest.mark.parametrize("many", [False, True])
def test_damaged_block_is_an_error_never_fewer_rows(tmp_path, many):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("m", MANY_SCHEMA if many else SCHEMA)
    db.set_compression("zstd")
    db.use_table("m")
    if many:
        db.store_columnar(many_rows(0, MANY))
        db.flush()
        # The decline of the codes is remembered before the damage.
        assert route_taken(db, MANY_CASES[0]) == "text_group_by"
    else:
        db.store_columnar({c: [row(k)[c] for k in range(3000)] for c in SCHEMA})
        db.flush()
    db.close()
    path = next(tmp_path.rglob("m.zarn"))
    data = bytearray(path.read_bytes())
    # The compressed body's frame header: the block no longer decodes.
    frame = data.index(b"\x28\xb5\x2f\xfd")
    data[frame:frame + 16] = bytes(16)
    path.write_bytes(bytes(data))
    db = ZarnStorage(str(tmp_path / "db"))
    db.use_table("m")
    for sql in MANY_CASES[:2] if many else [CASES[0][1], CASES[1][1], FILTERED[0]]:
        routed = answer(db, sql)
        assert isinstance(routed, tuple) and routed[0] == "error", routed
    db.close()


def test_random_statements_match_duckdb(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    rnd = random.Random(37)
    db = fused_off(open_db(tmp_path, "file"))
    rows = []
    for k in range(400):
        rows.append({"s": rnd.choice(TEXTS + [None]), "g": rnd.choice([None, -3, 0, 1, 2, 2**40]),
                     "i": rnd.choice([None, rnd.randint(-1000, 1000), 2**53 + rnd.randint(1, 9)]),
                     "f": rnd.choice([None, round(rnd.uniform(-50, 50), 2), 0.5]),
                     "n": 1, "d": 1, "t": rnd.choice(["a", "b", None])})
    fill(db, "m", SCHEMA, rows, "file")
    con = duckdb.connect()
    con.execute("CREATE TABLE m (s VARCHAR, g BIGINT, i BIGINT, f DOUBLE, n INTEGER, d INTEGER, t VARCHAR)")
    con.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?, ?)", [tuple(r[c] for c in SCHEMA) for r in rows])
    keys = [["s"], ["s", "g"], ["g", "s"], ["s", "t"], ["SUBSTR(s, 1, 3)"], ["SUBSTR(s, 2, 2)"]]
    aggs = ["COUNT(*)", "COUNT(i)", "SUM(i)", "AVG(i)", "MIN(i)", "MAX(i)", "COUNT(f)", "MIN(f)", "MAX(f)", "SUM(g)"]
    wheres = ["", " WHERE g BETWEEN 0 AND 2", " WHERE i < 0", " WHERE i >= 10 AND i <= 500",
              " WHERE t IN ('a', 'b') AND f > 0", " WHERE s = 'item7' OR g IS NULL", " WHERE t <> 'a' AND i < 100",
              " WHERE f IS NULL OR f <= 0.5", " WHERE s IN ('', 'it', 'item70') AND g >= 0"]
    taken = 0
    for _ in range(300):
        key = rnd.choice(keys)
        picked = rnd.sample(aggs, rnd.randint(1, 4))
        items = key + [f"{a} AS a{j}" for j, a in enumerate(picked)]
        sql = f"SELECT {', '.join(items)} FROM m{rnd.choice(wheres)} GROUP BY {', '.join(key)}"
        order = ", ".join(f"{j + 1} NULLS FIRST" for j in range(len(items)))
        sql += f" ORDER BY {order}"
        if rnd.random() < 0.4:
            sql += f" LIMIT {rnd.randint(0, 5)} OFFSET {rnd.randint(0, 3)}"
        assert_rows_as_duckdbs(db, con, sql)
        taken += route_taken(db, sql) in ROUTES
    assert taken > 250
    db.close()


def test_float_sums_add_in_row_order(tmp_path):
    # Sums whose last bits depend on the order of the additions, over a
    # table without NULLs or deleted rows, then with deleted rows.
    db = fused_off(open_db(tmp_path, "file"))
    db.create_table("m", {"s": "string", "f": "float64", "g": "int64"})
    db.use_table("m")
    for start in range(0, 300_000, 100_000):
        db.store_columnar({"s": [f"k{k % 13}" for k in range(start, start + 100_000)],
                           "f": [(k % 1000) / 7.0 + 1e12 * (k % 3 == 0) for k in range(start, start + 100_000)],
                           "g": [k % 5 for k in range(start, start + 100_000)]})
        db.flush()
    for sql in ["SELECT s, SUM(f), AVG(f) FROM m GROUP BY s", "SELECT s, g, SUM(f) FROM m GROUP BY s, g",
                "SELECT s, SUM(f) FROM m WHERE g BETWEEN 1 AND 3 GROUP BY s",
                # Few rows kept: their sums are added per group after the fold.
                "SELECT s, SUM(f), AVG(f) FROM m WHERE g = 2 AND s <> 'k3' GROUP BY s",
                "SELECT s, g, SUM(f) FROM m WHERE g = 4 OR s = 'k0' GROUP BY s, g"]:
        assert_same_as_general(db, sql, "group")
        assert route_taken(db, sql) in ROUTES
    db.execute("DELETE FROM m WHERE g = 2")
    db.flush()
    assert_same_as_general(db, "SELECT s, SUM(f), AVG(f) FROM m GROUP BY s", "group")
    db.close()


@pytest.mark.parametrize("distinct, taken", [(500, True), (520, False)])
def test_two_keys_bound_their_slots(tmp_path, distinct, taken):
    # distinct × distinct slots: 250,000 fold, 270,400 are the general road's.
    db = open_db(tmp_path, "file")
    db.create_table("m", {"a": "string", "b": "string", "f": "float64"})
    db.use_table("m")
    db.store_columnar({"a": [f"a{k % distinct}" for k in range(2000)], "b": [f"b{k % (distinct - 1)}" for k in range(2000)],
                       "f": [k / 3 for k in range(2000)]})
    db.store_columnar({"a": ["a0"], "b": [f"b{distinct - 1}"], "f": [1.0]})
    db.flush()
    sql = "SELECT a, b, COUNT(*), SUM(f) FROM m GROUP BY a, b ORDER BY a, b LIMIT 5"
    assert_same_as_general(db, sql, "group")
    assert (route_taken(db, sql) == "two_key_group_by") == taken
    db.close()


def test_many_keys_random_statements_match_duckdb(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    rnd = random.Random(41)
    n = 140_000  # about 71,000 distinct keys
    columns = {
        "s": [rnd.choice([None, "item7", "item007", ""]) if rnd.random() < 0.05 else f"k{rnd.randrange(90_000)}"
              for _ in range(n)],
        "i": [rnd.choice([None, rnd.randint(-1000, 1000), 2**53 + rnd.randint(1, 9)]) for _ in range(n)],
        "f": [rnd.choice([None, round(rnd.uniform(-50, 50), 2), 0.5]) for _ in range(n)],
    }
    db = open_db(tmp_path, "file")
    db.create_table("m", {"s": "string", "i": "int64", "f": "float64"})
    db.use_table("m")
    db.store_columnar(columns)
    db.flush()
    con = duckdb.connect()
    con.register("m", pa.table({"s": pa.array(columns["s"], pa.string()), "i": pa.array(columns["i"], pa.int64()),
                                "f": pa.array(columns["f"], pa.float64())}))
    aggs = ["COUNT(*)", "COUNT(i)", "SUM(i)", "AVG(i)", "MIN(i)", "MAX(i)", "COUNT(f)", "MIN(f)", "MAX(f)", "SUM(f)"]
    taken = 0
    for _ in range(40):
        picked = rnd.sample(aggs, rnd.randint(1, 4))
        items = ["s"] + [f"{a} AS a{j}" for j, a in enumerate(picked)]
        sql = f"SELECT {', '.join(items)} FROM m GROUP BY s"
        if rnd.random() < 0.3:
            sql += " HAVING COUNT(*) > 2"
        sql += " ORDER BY " + ", ".join(f"{j + 1} NULLS FIRST" for j in range(len(items)))
        sql += f" LIMIT {rnd.choice([0, 3, 50])} OFFSET {rnd.randint(0, 70_000)}"
        assert_rows_as_duckdbs(db, con, sql)
        taken += route_taken(db, sql) == "text_group_by"
    assert taken == 40
    db.close()


def mixed_rows(seed, distinct):
    """40,000 rows keyed by mostly distinct texts (more than 16-bit codes hold
    over two such groups), or by 30 texts; both share keys (user-0 ..
    user-29, NULL); order-sensitive float sums."""
    rnd = random.Random(seed)
    keys = [None if rnd.random() < 0.02 else
            f"user-{rnd.randrange(10**6) if distinct and rnd.random() < 0.9 else rnd.randrange(30)}"
            for _ in range(40_000)]
    return {
        "s": keys,
        "i": [None if rnd.random() < 0.1 else 2**53 + 1 if rnd.random() < 0.01 else rnd.randint(-2**40, 2**40)
              for _ in keys],
        "f": [None if rnd.random() < 0.1 else float("nan") if rnd.random() < 0.002
              else rnd.choice([rnd.uniform(-1e6, 1e6), 1e16, -0.0]) for _ in keys],
        "n": [1] * len(keys),
    }


@pytest.mark.parametrize("flushed_deletes", [False, True])
def test_row_groups_of_many_and_few_keys_together(tmp_path, flushed_deletes):
    """Row groups of mostly distinct texts (rows handed to the merge by hash)
    between row groups of few (folded each on its own): shared keys keep one
    group, first rows and row-order float sums across both kinds."""
    db = fused_off(open_db(tmp_path, "file"))
    db.create_table("m", MANY_SCHEMA)
    db.use_table("m")
    ids = []
    for part, distinct in enumerate([True, False, True]):
        ids += db.store_columnar(mixed_rows(part, distinct))
        db.flush()
    if flushed_deletes:
        db.delete_batch(ids[3::101])
        db.flush()
    for sql in ["SELECT s, COUNT(*), COUNT(f), SUM(f), AVG(f), MIN(f), MAX(f), SUM(i), MIN(i), MAX(i) FROM m GROUP BY s",
                "SELECT s, COUNT(*) AS c, SUM(f) FROM m GROUP BY s ORDER BY c DESC, s NULLS FIRST LIMIT 40"]:
        got = assert_same_as_general(db, sql, "group")
        if not flushed_deletes:  # deleted rows: another road, compared all the same
            assert route_taken(db, sql) == "text_group_by", sql
        assert None in got["s"] and "user-7" in got["s"]
    db.close()


@pytest.mark.parametrize("flushed_deletes", [False, True])
def test_groups_of_a_substr_follow_their_first_rows(tmp_path, flushed_deletes):
    """The groups of a SUBSTR (and COUNT(*) of the column itself) come from
    the column's own codes over several row groups: a group's first row is
    the earliest live row of any of its texts, whatever their codes' order
    ('ab1' starts the table; deleted, 'zz' comes before 'ab'). Totals that
    need a code per row (float sums and extremes) read codes kept beside the
    column's, never once the table changed."""
    db = fused_off(open_db(tmp_path, "file"))
    db.create_table("m", {"s": "string", "i": "int64", "f": "float64"})
    db.use_table("m")
    texts = ["ab1", "zz1", None, "ab2", "zz2", "c", "ab1"]
    ids = []
    for part in range(3):
        rows = [{"s": texts[(k + part) % len(texts)], "i": None if k % 5 == 1 else k * 3 - part,
                 "f": [0.1, -0.0, 0.0, float("nan"), 1e16, None][k % 6]} for k in range(40)]
        ids += db.store_columnar({c: [r[c] for r in rows] for c in ("s", "i", "f")})
        db.flush()
    if flushed_deletes:
        for rid in [ids[0], *ids[6::7], ids[41], ids[77]]:
            db.delete(rid)
        db.flush()
    statements = [
        ("substr_group_by", "SELECT SUBSTR(s, 1, 2) AS p, COUNT(*) FROM m GROUP BY SUBSTR(s, 1, 2)"),
        ("substr_group_by", "SELECT SUBSTR(s, 2, 1), COUNT(*), COUNT(i), SUM(i), MIN(i), MAX(i), COUNT(f) "
                            "FROM m GROUP BY SUBSTR(s, 2, 1)"),
        ("substr_group_by", "SELECT SUBSTR(s, 1, 1) AS p, SUM(f), MIN(f), MAX(f), COUNT(*) FROM m "
                            "GROUP BY SUBSTR(s, 1, 1)"),
        ("cached_group_by", "SELECT s, COUNT(*) FROM m GROUP BY s"),
    ]
    for route, sql in statements:
        assert_same_as_general(db, sql, "group")
        if not flushed_deletes:  # deleted rows: another road, compared all the same
            assert route_taken(db, sql) == route, sql
    first = assert_same_as_general(db, statements[0][1], "group")
    assert first["p"][:2] == (["zz", None] if flushed_deletes else ["ab", "zz"])
    # Again (the kept codes answer), then after a change of the file.
    sums = statements[2][1]
    before = assert_same_as_general(db, sums, "group")
    db.store({"s": "q", "i": 1, "f": 2.5})
    db.flush()
    after = assert_same_as_general(db, sums, "group")
    assert "q" in after["p"] and "q" not in before["p"]
    db.close()


def test_many_row_groups_merge_in_file_order(tmp_path):
    """More row groups than one batch of the text fold takes: row groups of
    mostly distinct texts (short and long ones, kept in the merge's entries
    or read in place) and of few, NULL keys among them, merged batch after
    batch; first rows, counts and totals are the general road's, and float
    sums (every row group's codes kept to the end) too."""
    db = fused_off(open_db(tmp_path, "file"))
    db.create_table("m", {"s": "string", "i": "int64", "f": "float64"})
    db.use_table("m")
    rnd = random.Random(7)
    for part in range(70):
        distinct = part % 3 != 1
        keys = [None if rnd.random() < 0.01 else
                (f"user-{rnd.randrange(3 * 10**5)}" if rnd.random() < 0.5 else f"a-much-longer-key-{rnd.randrange(10**5)}")
                if distinct else f"k{rnd.randrange(40)}" for _ in range(8300)]
        db.store_columnar({"s": keys, "i": [rnd.randint(-10**6, 10**6) for _ in keys],
                           "f": [rnd.uniform(-1e6, 1e6) for _ in keys]})
        db.flush()
    for sql in ["SELECT s, COUNT(*) FROM m GROUP BY s",
                "SELECT s, COUNT(*), SUM(i), MIN(i), MAX(i) FROM m GROUP BY s HAVING COUNT(*) > 1",
                "SELECT s, SUM(f), COUNT(*) FROM m GROUP BY s ORDER BY COUNT(*) DESC, s NULLS FIRST LIMIT 50"]:
        assert_same_as_general(db, sql, "group")
        assert route_taken(db, sql) == "text_group_by", sql
    db.close()
