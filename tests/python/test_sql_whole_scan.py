"""Whole-table reads on the pool (route "parallel_table_read", family
"wholescan"): a statement whose general road reads every row of its table
has the row groups read side by side. Each statement answers exactly as with
the family switched off (values, order and Arrow types), over every place a
table's rows can be in, and the route serves the states it can read whole."""
import pytest

from sql_rows import arrow_batch, route_taken as routes_taken, storage_of_kind

SCHEMA = {"k": "int64", "s": "string", "f": "float64", "n": "int32", "u": "uint64", "ok": "bool", "day": "date",
          "at": "timestamp", "raw": "binary"}
GROUPS, GROUP_ROWS = 2, 40_000
# Where the rows are: row groups only, row groups and the pending-row log,
# rows held in memory besides, pending deletes or replacements, those
# replacements folded into the file, an in-memory database.
STATES = ["groups", "log_rows", "pending_rows", "deletes", "updates", "updates_flushed", "memory_db"]
# The states the batched scan reads (an in-memory table is the general
# road's; rows stored after a flush wait in the pending-row log).
ROUTED = {"groups", "log_rows", "pending_rows", "deletes", "updates", "updates_flushed"}


def open_db(path, state):
    return storage_of_kind("memory" if state == "memory_db" else "file", path)


def columns(start, end):
    r = range(start, end)
    return {"k": list(r),
            "s": [None if i % 13 == 4 else ["kettle", "", "pan", "é-cup", "lid" * 30][i % 5] + str(i % 11) for i in r],
            "f": [None if i % 17 == 2 else (i % 23) * 0.75 - 4 for i in r],
            "n": [None if i % 19 == 6 else (i * 37) % 2001 - 1000 for i in r],
            "u": [2**63 + i if i % 3 == 0 else i for i in r],
            "ok": [None if i % 11 == 1 else i % 2 == 0 for i in r],
            "day": [18000 + i % 400 for i in r],
            "at": [1_700_000_000_000_000 + i * 1_000_003 for i in r],
            "raw": [bytes([i % 256, 0, 255]) for i in r]}


def rows_of(cols):
    return [dict(zip(cols, values)) for values in zip(*cols.values())]


def fill(db, state):
    db.create_table("t", SCHEMA)
    db.use_table("t")
    stored = GROUPS * GROUP_ROWS
    for g in range(GROUPS):
        db.store_columnar(columns(g * GROUP_ROWS, (g + 1) * GROUP_ROWS))
        db.flush()
    if state == "log_rows":
        db.store_rows_delta(rows_of(columns(stored, stored + 150)))
    if state == "pending_rows":
        for r in rows_of(columns(stored, stored + 7)):
            db.store(r)
    ids = db.execute("SELECT _id FROM t ORDER BY _id")["columns_dict"]["_id"]
    if state == "deletes":
        for rid in ids[::9]:
            db.delete(rid)
    if state in ("updates", "updates_flushed"):
        replacement = rows_of(columns(5000, 5000 + len(ids[::8])))
        for rid, r in zip(ids[::8], replacement):
            db.replace(rid, r)
    if state == "updates_flushed":
        db.flush()


@pytest.fixture(scope="module", params=STATES)
def table(request, tmp_path_factory):
    db = open_db(tmp_path_factory.mktemp(f"whole_{request.param}"), request.param)
    fill(db, request.param)
    yield db, request.param
    db.close()


def general(db, sql):
    db.execute("SET VARIABLE zarn_wholescan_routes = 'off'")
    try:
        return arrow_batch(db, sql), routes_taken(db, sql)
    finally:
        db.execute("SET VARIABLE zarn_wholescan_routes = 'on'")


def assert_as_general_road(db, sql):
    got, want = arrow_batch(db, sql), general(db, sql)[0]
    assert got.schema.equals(want.schema), (sql, got.schema, want.schema)
    assert got.equals(want), sql
    return got


# Statements the general road reads whole: the route reads their rows, the
# rest of the statement is the general road's. The first ones no other
# route answers.
ROUTED_READS = [
    "SELECT k, s, f FROM t",
    "SELECT _id, n, u, ok, day, at FROM t",
    "SELECT s, k FROM t WHERE LENGTH(s) > 4",
    "SELECT k, UPPER(s) AS up, f * 2 FROM t WHERE f > 1 OR s LIKE 'pan%'",
    "SELECT k, ROW_NUMBER() OVER (PARTITION BY ok ORDER BY k DESC) AS rn FROM t",
]
READ_WHOLE = ROUTED_READS + [
    # Bytes under pending replacements come out of the batched scan in
    # another type: the route leaves them to the general road.
    "SELECT k, raw FROM t WHERE k % 3 = 0",
    "SELECT k, s FROM t ORDER BY s DESC, k",
    "SELECT SUBSTR(s, 1, 2) AS code, COUNT(*), SUM(f), MIN(k) FROM t WHERE f IS NOT NULL GROUP BY code ORDER BY code",
    "SELECT code, COUNT(*), SUM(f) FROM (SELECT SUBSTR(s, 1, 1) AS code, f FROM t) AS x GROUP BY code ORDER BY code",
    "SELECT k, f FROM t WHERE f > (SELECT AVG(f) FROM t) ORDER BY k",
]
# The general road reads few rows or none, or another route answers first.
NOT_WHOLE = [
    "SELECT k, s FROM t LIMIT 5",
    "SELECT k FROM t WHERE f > 3 LIMIT 0",
    "SELECT * FROM t WHERE _id = 17",
    "SELECT COUNT(*) FROM t",
]


@pytest.mark.parametrize("sql", READ_WHOLE + NOT_WHOLE)
def test_answers_as_the_general_road(table, sql):
    db, _ = table
    assert_as_general_road(db, sql)


def test_the_route_reads_the_states_it_can(table):
    db, state = table
    for sql in ROUTED_READS:
        assert ("parallel_table_read" in routes_taken(db, sql)) == (state in ROUTED), (state, sql)
        assert "parallel_table_read" not in general(db, sql)[1], sql
    for sql in NOT_WHOLE:
        assert "parallel_table_read" not in routes_taken(db, sql), sql


def test_every_column_and_the_row_ids(table):
    db, state = table
    got = assert_as_general_road(db, "SELECT * FROM t ORDER BY k")
    assert got.num_rows == len(set(got.column("_id").to_pylist()))
    assert got.schema.names == ["_id"] + list(SCHEMA)


def test_a_single_row_group_is_left_to_the_general_road(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    db.store_columnar(columns(0, 500))
    db.flush()
    assert "parallel_table_read" not in routes_taken(db, "SELECT k, s FROM t")
    db.store_columnar(columns(500, 80_000))
    db.flush()
    assert "parallel_table_read" in routes_taken(db, "SELECT k, s FROM t")
    assert_as_general_road(db, "SELECT k, s FROM t")
    db.close()


def test_writes_between_reads_are_seen(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "groups")
    sql = "SELECT k, s, f FROM t WHERE k % 5 = 0"
    before = assert_as_general_road(db, sql).num_rows
    db.store_columnar(columns(10_000, 10_050))
    db.flush()
    assert assert_as_general_road(db, sql).num_rows == before + 10
    db.execute("DELETE FROM t WHERE k < 100")
    assert assert_as_general_road(db, sql).num_rows == before - 10
    db.execute("UPDATE t SET s = 'changed' WHERE k % 10 = 0")
    assert set(assert_as_general_road(db, "SELECT s FROM t WHERE k % 10 = 0 AND k >= 100").column("s").to_pylist()) \
        == {"changed"}
    db.close()
