"""A uint64 column holds every value of [0, 2^64): each road that stores,
reads, filters, sorts, groups, aggregates or exports it sees the unsigned
value, wherever the rows lie (memory, row groups, the pending-row log, under
pending cell updates), and SQL answers as DuckDB's UBIGINT does."""

import pyarrow as pa
import pytest

from sql_rows import same_rows, zarn_rows
from zarndb._core import ZarnStorage

TOP = 2**64 - 1
# k -> u; k = 7 holds NULL.
VALUES = [0, 1, 2**63 - 1, 2**63, 2**63 + 1, TOP - 1, TOP, None, 5, 2**63]
ROWS = [{"k": k, "u": u} for k, u in enumerate(VALUES)]
STATES = ["memory", "flushed", "log", "updated", "memory_db"]


def loaded(tmp_path, state):
    """Table t (k int64, u uint64) holding ROWS, the rows lying where `state` says."""
    if state == "memory_db":
        db = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    else:
        db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "u": "uint64"})
    if state == "log":
        # The pending-row log takes rows once the table file holds some.
        db.store_batch(ROWS[:1])
        db.flush()
        for row in ROWS[1:]:
            assert db.store_one_delta(row) if row["u"] is not None else db.store(row)
    elif state == "updated":
        # Stored small and flushed, then the values set by pending cell updates.
        ids = db.store_batch([{"k": r["k"], "u": 3} for r in ROWS])
        db.flush()
        given = [(i, r["u"]) for i, r in zip(ids, ROWS) if r["u"] is not None]
        assert db.update_numeric_by_id_batch([i for i, _ in given], "u", [u for _, u in given]) == [1] * len(given)
        assert db.replace(ids[7], ROWS[7])
    else:
        db.store_batch(ROWS)
        if state == "flushed":
            db.flush()
    return db


@pytest.fixture(params=STATES)
def table(request, tmp_path):
    db = loaded(tmp_path, request.param)
    yield db
    db.close()


def by_k(columns):
    return dict(zip(columns["k"], columns["u"]))


WANT = dict(enumerate(VALUES))


def test_every_read_road_gives_the_unsigned_value(table):
    db = table
    ids = db.execute("SELECT _id FROM t ORDER BY k")["columns_dict"]["_id"]
    assert {db.retrieve(i)["k"]: db.retrieve(i)["u"] for i in ids} == WANT
    assert by_k(db.retrieve_many(ids)["columns_dict"]) == WANT
    assert by_k(db.retrieve_many_projected(ids, ["k", "u"])["columns_dict"]) == WANT
    assert {r["k"]: r["u"] for r in db.retrieve_all()} == WANT
    assert {r["k"]: r["u"] for r in db.query("k >= 0")} == WANT
    assert by_k(db.execute("SELECT k, u FROM t")["columns_dict"]) == WANT
    arrow = pa.ipc.open_stream(db._execute_arrow_ipc("SELECT k, u FROM t")).read_all()
    assert arrow.schema.field("u").type == pa.uint64()
    assert dict(zip(arrow["k"].to_pylist(), arrow["u"].to_pylist())) == WANT
    assert db.get_column_dtype("u") == "UInt64"


# WHERE clause -> the k of the rows it selects. SQL reads integer literals
# as signed 64-bit numbers: larger values are compared as unsigned text.
def text(v):
    return f"'{v}'"


MAX63 = 2**63 - 1
FILTERS = [
    (f"u = {text(2**63)}", {3, 9}),
    (f"u > {text(2**63)}", {4, 5, 6}),
    (f"u > {MAX63}", {3, 4, 5, 6, 9}),
    (f"u >= {MAX63}", {2, 3, 4, 5, 6, 9}),
    (f"u < {text(2**63)}", {0, 1, 2, 8}),
    ("u <= 5", {0, 1, 8}),
    (f"u != {text(TOP)}", {0, 1, 2, 3, 4, 5, 8, 9}),
    (f"u = {text(TOP)}", {6}),
    (f"{text(TOP - 1)} <= u", {5, 6}),
    (f"u BETWEEN {text(2**63)} AND {text(TOP - 1)}", {3, 4, 5, 9}),
    (f"u IN (1, {MAX63})", {1, 2}),
    ("u >= 0", {0, 1, 2, 3, 4, 5, 6, 8, 9}),
    ("u IS NULL", {7}),
    (f"u > {MAX63} AND k < 6", {3, 4, 5}),
    (f"u < 2 OR u = {text(TOP)}", {0, 1, 6}),
]


@pytest.mark.parametrize("where,want", FILTERS, ids=[f for f, _ in FILTERS])
def test_filters_compare_unsigned(table, where, want):
    db = table
    assert set(db.execute(f"SELECT k FROM t WHERE {where}")["columns_dict"]["k"]) == want
    assert {r["k"] for r in db.query(where)} == want
    assert db.execute(f"SELECT COUNT(*) AS n FROM t WHERE {where}")["columns_dict"]["n"] == [len(want)]


def test_a_negative_literal_is_refused(table):
    with pytest.raises(Exception, match="unsigned integer comparison cannot use a negative value"):
        table.execute("SELECT k FROM t WHERE u > -1")


def test_order_group_and_aggregates_are_unsigned(table):
    db = table
    present = [v for v in VALUES if v is not None]
    got = db.execute("SELECT u FROM t WHERE u IS NOT NULL ORDER BY u DESC")["columns_dict"]["u"]
    assert got == sorted(present, reverse=True)
    got = db.execute("SELECT MIN(u) AS lo, MAX(u) AS hi, COUNT(u) AS n FROM t")["columns_dict"]
    assert got == {"lo": [0], "hi": [TOP], "n": [9]}
    got = db.execute("SELECT MIN(u) AS lo, MAX(u) AS hi FROM t WHERE k > 2")["columns_dict"]
    assert got == {"lo": [5], "hi": [TOP]}
    # Exact beyond the signed range; past 2^64 an overflow error.
    assert db.execute("SELECT SUM(u) AS s FROM t WHERE k IN (3, 8)")["columns_dict"]["s"] == [2**63 + 5]
    for where in ("", " WHERE k IN (2, 3, 8)"):
        with pytest.raises(Exception, match="overflow"):
            db.execute(f"SELECT SUM(u) AS s FROM t{where}")
    groups = db.execute("SELECT u, COUNT(*) AS n FROM t GROUP BY u ORDER BY u")["columns_dict"]
    assert groups["u"] == sorted(set(present)) + [None]
    assert groups["n"][groups["u"].index(2**63)] == 2


@pytest.mark.parametrize("state", ["memory", "flushed", "log"])
def test_an_index_finds_values_past_the_signed_range(tmp_path, state):
    db = loaded(tmp_path, state)
    db.execute("CREATE INDEX iu ON t (u)")
    for value, want in [(text(2**63), {3, 9}), (text(TOP), {6}), (0, {0}), (MAX63, {2})]:
        assert set(db.execute(f"SELECT k FROM t WHERE u = {value}")["columns_dict"]["k"]) == want, value
    db.close()


def test_sql_writes_take_the_whole_range(tmp_path):
    db = loaded(tmp_path, "flushed")
    db.create_table("c", {"k": "int64", "u": "uint64", "w": "uint64"})
    # Values past the signed range come from other uint64 columns.
    db.execute("INSERT INTO c (k, u, w) SELECT k, u, u AS w FROM t")
    db.execute("INSERT INTO c (k, u) VALUES (20, 5)")
    db.execute(f"UPDATE c SET w = u WHERE k = 20")
    db.execute(f"UPDATE c SET u = w WHERE k < 20")
    db.execute(f"UPDATE c SET w = 1 WHERE u > {MAX63}")
    got = db.execute("SELECT k, u, w FROM c ORDER BY k")["columns_dict"]
    assert dict(zip(got["k"], got["u"])) == {**WANT, 20: 5}
    assert got["w"] == [1 if v is not None and v > MAX63 else v for v in VALUES] + [5]
    for bad in ("-1", "1.5", "'7'"):
        with pytest.raises(Exception, match="Cannot store"):
            db.execute(f"INSERT INTO c (k, u) VALUES (9, {bad})")
    assert db.row_count() == len(ROWS) + 1
    db.close()


# Statements compared with DuckDB's UBIGINT over the same rows.
DIFFERENTIAL = [
    "SELECT k, u FROM t ORDER BY u, k",
    "SELECT k, u FROM t ORDER BY u DESC NULLS LAST, k",
    f"SELECT k FROM t WHERE u > {text(2**63)} ORDER BY k",
    f"SELECT k FROM t WHERE u BETWEEN 1 AND {text(2**63)} ORDER BY k",
    "SELECT MIN(u), MAX(u), COUNT(u), COUNT(*) FROM t",
    "SELECT k, MIN(u), MAX(u), SUM(u) FROM t WHERE k > 2 GROUP BY k ORDER BY k",
    "SELECT u, COUNT(*) FROM t GROUP BY u ORDER BY u",
    "SELECT SUM(u) FROM t WHERE k IN (0, 1, 3, 8)",
    "SELECT DISTINCT u FROM t ORDER BY u",
    f"SELECT k FROM t WHERE u IN (0, {MAX63}) ORDER BY k",
    f"SELECT k FROM t WHERE u = {text(TOP)} OR u < 2 ORDER BY k",
]


@pytest.mark.parametrize("state", ["memory", "flushed"])
def test_sql_answers_as_duckdb_ubigint(tmp_path, state):
    duckdb = pytest.importorskip("duckdb")
    db = loaded(tmp_path, state)
    con = duckdb.connect()
    con.execute("CREATE TABLE t (k BIGINT, u UBIGINT)")
    con.executemany("INSERT INTO t VALUES (?, ?)", [(r["k"], r["u"]) for r in ROWS])
    for sql in DIFFERENTIAL:
        want = [tuple(int(x) if isinstance(x, (int,)) or type(x).__name__ == "Decimal" else x for x in row)
                for row in con.execute(sql).fetchall()]
        assert same_rows(zarn_rows(db, sql), want, ordered="ORDER BY" in sql), sql
    db.close()


@pytest.mark.parametrize("flushed", [False, True])
def test_long_batches_and_long_reads(tmp_path, flushed):
    # 1,000 rows and more travel column-wise, both in and out.
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "u": "uint64"})
    rows = [{"k": n, "u": VALUES[n % len(VALUES)]} for n in range(1500)]
    ids = db.store_batch(rows)
    if flushed:
        db.flush()
    assert db.retrieve_many(ids)["columns_dict"]["u"] == [r["u"] for r in rows]
    assert db.retrieve_many_projected(ids, ["u"])["columns_dict"]["u"] == [r["u"] for r in rows]
    got = db.execute(f"SELECT COUNT(*) AS n, MAX(u) AS hi FROM t WHERE u > {MAX63}")["columns_dict"]
    assert got == {"n": [sum(1 for r in rows if r["u"] is not None and r["u"] > MAX63)], "hi": [TOP]}
    db.close()


@pytest.mark.parametrize("value", [5, 2**63, TOP])
def test_a_unique_index_refuses_a_stored_value_again(tmp_path, value):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "u": "uint64"})
    db.store({"k": 0, "u": value})
    db.execute("CREATE UNIQUE INDEX uu ON t (u)")
    for write in (lambda: db.store({"k": 1, "u": value}), lambda: db.store_batch([{"k": 1, "u": value}] * 1000),
                  lambda: db.execute("INSERT INTO t (k, u) SELECT k + 1, u FROM t")):
        with pytest.raises(Exception, match="Duplicate key"):
            write()
    # An update moves the key: the old value is free again, the new one taken.
    db.execute("UPDATE t SET u = 7 WHERE k = 0")
    db.store({"k": 2, "u": value})
    with pytest.raises(Exception, match="Duplicate key"):
        db.store({"k": 3, "u": 7})
    assert db.row_count() == 2
    db.close()


def test_values_past_the_signed_range_are_written_in_place(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "u": "uint64"})
    ids = db.store_batch([{"k": k, "u": u} for k, u in enumerate(VALUES) if u is not None])
    db.flush()
    assert db.update_numeric_by_id_batch([ids[0], ids[1], ids[6]], "u", [TOP, 2**63, 3]) == [1, 1, 1]
    assert not (tmp_path / "db" / "t.zarn.deltastore").exists()
    want = {0: TOP, 1: 2**63, 6: 3}
    got = by_k(db.execute("SELECT k, u FROM t")["columns_dict"])
    assert got == {k: want.get(k, u) for k, u in enumerate(VALUES) if u is not None}
    assert by_k(db.execute(f"SELECT k, u FROM t WHERE u = '{TOP}'")["columns_dict"]) == {0: TOP}
