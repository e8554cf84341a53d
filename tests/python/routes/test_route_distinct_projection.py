"""SELECT DISTINCT of plain columns answered from the cached group codes.

The route must give the general road's rows in the general road's order
(first appearance when there is no ORDER BY), names and types, over every
storage state and over tables with rows deleted from the file; where every
row is in the file and none deleted, EXPLAIN ANALYZE shows the route.
"""
import random

import duckdb
import pyarrow as pa
import pytest

from zarndb._core import ZarnStorage

from route_checks import STORAGE_STATES, answer, open_db, routed_and_general, with_switch
from test_route_deleted_rows import FILE_STATES, SCHEMA, make_table, route_taken, row

ROUTE = "fast_distinct_projection"
ANSWERED = [
    "SELECT DISTINCT s FROM t",
    "SELECT DISTINCT g FROM t",
    "SELECT DISTINCT g, s FROM t",
    "SELECT DISTINCT s, g, v FROM t",
    "SELECT DISTINCT s AS name, g FROM t",
    "SELECT DISTINCT t.g, \"s\" FROM t",
    "SELECT DISTINCT s, g FROM t ORDER BY g DESC, s LIMIT 7 OFFSET 3",
    "SELECT DISTINCT s AS name FROM t ORDER BY name LIMIT 5",
    "SELECT DISTINCT g FROM t OFFSET 30",
]

DECLINED = [
    "SELECT DISTINCT f FROM t",                 # Float64: the codes would change its type
    "SELECT DISTINCT n FROM t",                 # holds NULL
    "SELECT DISTINCT g, s, v, g, s FROM t",     # five columns
    "SELECT DISTINCT g FROM t WHERE v > 10",
    "SELECT DISTINCT g + 1 FROM t",
    "SELECT DISTINCT ON (g) g, s FROM t",
    "SELECT g, s FROM t",
]


@pytest.fixture(params=STORAGE_STATES + FILE_STATES)
def table(request, tmp_path):
    db = make_table(tmp_path, request.param)
    yield db, request.param
    db.close()


def same_as_general(db, sql):
    routed, general = routed_and_general(db, sql, "group")
    assert routed == general, sql
    if isinstance(routed, dict):
        assert list(routed) == list(general), sql


def test_answers_as_general_road(table):
    db, state = table
    for sql in ANSWERED + DECLINED:
        same_as_general(db, sql)
    for sql in ANSWERED:
        taken = route_taken(db, sql)
        # Rows deleted in the file are passed over by their deletion vectors.
        if state == "file" or state in FILE_STATES:
            assert taken == [ROUTE], (state, sql)
    for sql in DECLINED:
        assert ROUTE not in route_taken(db, sql), sql


def schema_of(db, sql):
    return pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all().schema


def test_types_are_the_general_roads(tmp_path):
    db = make_table(tmp_path, "file")
    try:
        for sql in ("SELECT DISTINCT s, g FROM t", "SELECT DISTINCT g AS k, v FROM t ORDER BY k LIMIT 3"):
            assert route_taken(db, sql) == [ROUTE]
            routed = schema_of(db, sql)
            general = with_switch(db, "group", "off", lambda: schema_of(db, sql))
            assert routed == general, sql
    finally:
        db.close()


@pytest.mark.parametrize("b_values, answered", [(1000, True), (1001, False)])
def test_combination_limit(tmp_path, b_values, answered):
    db = open_db(tmp_path, "file")
    try:
        db.create_table("t", {"a": "int64", "b": "string"})
        db.use_table("t")
        db.store_batch([{"a": i % 1000, "b": f"b{(i * 3) % b_values}"} for i in range(1001)])
        db.flush()
        sql = "SELECT DISTINCT a, b FROM t"
        same_as_general(db, sql)
        assert (route_taken(db, sql) == [ROUTE]) == answered
    finally:
        db.close()


def test_random_statements_against_duckdb(tmp_path):
    db = make_table(tmp_path, "file")
    rows = [row(k) for k in range(450)]
    peer = duckdb.connect()
    peer.execute("CREATE TABLE t (g BIGINT, v BIGINT, f DOUBLE, n DOUBLE, s VARCHAR)")
    peer.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", [[r[c] for c in SCHEMA] for r in rows])
    rng = random.Random(61)
    try:
        for _ in range(25):
            cols = rng.sample(["g", "v", "s"], rng.randint(1, 3))
            order = ", ".join(f"{c} {rng.choice(['ASC', 'DESC'])}" for c in cols)
            limit = f" LIMIT {rng.randint(1, 60)}" if rng.random() < 0.5 else ""
            sql = f"SELECT DISTINCT {', '.join(cols)} FROM t ORDER BY {order}{limit}"
            ours = answer(db, sql)
            theirs = peer.execute(sql).fetchall()
            assert [tuple(ours[c][i] for c in cols) for i in range(len(ours[cols[0]]))] == theirs, sql
            assert route_taken(db, sql) == [ROUTE]
    finally:
        peer.close()
        db.close()


def test_rows_enough_for_several_slices_keep_first_appearance(tmp_path):
    """Over 700,000 rows the combinations are listed by slices of rows on
    the workers and joined: each must still come where its first row is,
    including combinations first met late in the table and ones whose
    first rows were deleted. Per-group distinct counts and text extremes
    over the same codes are folded by slices as well."""
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"s": "string", "g": "int64", "w": "string"})
    db.use_table("t")
    n = 700_000
    rng = random.Random(7)
    s = [f"k{rng.randrange(12)}" for _ in range(n)]
    g = [rng.randrange(9) for _ in range(n)]
    w = [None if i % 11 == 0 else f"w{rng.randrange(40)}" for i in range(n)]
    for i in range(20):  # the smallest and largest texts only in the last slices
        w[600_001 + i], w[650_001 + i] = "a0", "zzz"
    for i in range(0, n, 50_000):  # a new text every 50,000 rows, in the later slices too
        s[i + 17] = f"late{i // 50_000}"
    for i in range(0, n, 100_000):
        db.store_columnar({"s": s[i:i + 100_000], "g": g[i:i + 100_000], "w": w[i:i + 100_000]})
    db.flush()
    db.execute("DELETE FROM t WHERE _id IN (17, 50017, 400017)")
    for sql in ["SELECT DISTINCT s, g FROM t", "SELECT DISTINCT g, s FROM t", "SELECT DISTINCT s FROM t"]:
        routed, general = routed_and_general(db, sql, "group")
        assert routed == general, sql
        assert route_taken(db, sql) == [ROUTE], sql
    # The per-group text folds over the same codes fold by slices too.
    sql = "SELECT s, COUNT(DISTINCT w), MIN(w), MAX(w) FROM t GROUP BY s ORDER BY s"
    routed, general = routed_and_general(db, sql, "group")
    assert routed == general
    assert route_taken(db, sql) == ["fast_native_string_group_by"]
    db.close()
