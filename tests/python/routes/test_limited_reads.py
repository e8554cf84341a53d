"""A read cut by LIMIT and OFFSET gives each column the values and the type
the whole read gives it, in every storage state, with the routes on or off.

The first rows of a table may be read on their own (only the head of the
file), so a column kind whose cells are stored in a wider or signed form
(unsigned, 32-bit, dates, timestamps) must come back as its own kind there too.
"""
import datetime

import pyarrow as pa
import pytest

from route_checks import answer, fill, open_db, with_switch

ROWS = 20

# Column kind -> the value of row i (every sixth row NULL).
KINDS = {
    "uint64": lambda i: 2**63 + i,
    "uint32": lambda i: 2**32 - 1 - i,
    "int32": lambda i: -(2**31) + i,
    "float32": lambda i: 0.5 + i,
    "date": lambda i: datetime.date(2020, 1, 1) + datetime.timedelta(days=i),
    "timestamp": lambda i: datetime.datetime(2020, 1, 1, 0, 0, i),
    "bool": lambda i: i % 3 == 0,
    "string": lambda i: f"text {i}",
}

# (LIMIT, OFFSET): the head, a window inside, past the end, across the end, none.
WINDOWS = [(2, 0), (3, 4), (ROWS + 5, 0), (5, ROWS - 3), (0, 3)]


EPOCH = datetime.datetime(1970, 1, 1)


def value(kind, i):
    return None if i % 6 == 5 else KINDS[kind](i)


def shown(v):
    """A value as a statement's columns show it: dates as days, timestamps
    as microseconds since the epoch."""
    if isinstance(v, datetime.datetime):
        return (v - EPOCH) // datetime.timedelta(microseconds=1)
    if isinstance(v, datetime.date):
        return (v - EPOCH.date()).days
    return v


@pytest.fixture(params=list(KINDS))
def kind_table(request, tmp_path, storage_state):
    kind = request.param
    db = open_db(tmp_path, storage_state)
    rows = [{"c": value(kind, i), "k": i} for i in range(ROWS)]
    fill(db, "t", {"c": kind, "k": "int64"}, rows, storage_state)
    yield db, kind
    db.close()


def ipc(db, sql):
    return pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()


@pytest.mark.parametrize("routes", ["on", "off"])
def test_limit_and_offset_cut_the_whole_read(kind_table, routes):
    db, kind = kind_table

    def check():
        whole = answer(db, "SELECT c FROM t")["c"]
        stored = [shown(value(kind, i)) for i in range(ROWS)]
        assert len(whole) > 0 and all(v in stored for v in whole), whole
        for limit, offset in WINDOWS:
            sql = f"SELECT c FROM t LIMIT {limit} OFFSET {offset}"
            assert answer(db, sql) == {"c": whole[offset:offset + limit]}, sql

        everything = answer(db, "SELECT * FROM t")
        assert answer(db, "SELECT * FROM t LIMIT 3") == {name: col[:3] for name, col in everything.items()}

        # The Arrow road keeps the column's type, not only its values.
        full = ipc(db, "SELECT c FROM t")
        for limit, offset in WINDOWS:
            part = ipc(db, f"SELECT c FROM t LIMIT {limit} OFFSET {offset}")
            assert part.schema == full.schema, (limit, offset)
            assert part.column("c").to_pylist() == full.column("c").to_pylist()[offset:offset + limit]

    with_switch(db, "all", routes, check)


def test_row_reads_keep_unsigned_values(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    rows = [{"c": 2**63 + i, "k": i} for i in range(ROWS)]
    ids = fill(db, "t", {"c": "uint64", "k": "int64"}, rows, storage_state)
    stored = {r["c"] for r in rows}
    picked = db.retrieve_many(ids[:3])["columns_dict"]["c"]
    assert len(picked) == 3 and set(picked) <= stored
    assert {r["c"] for r in db.query("k >= 0", 3)} <= stored
    db.close()


# Statements over one row or a few: each must type its columns as the whole read does.
TYPED_READS = [
    "SELECT d, ts, u FROM t LIMIT 2",
    "SELECT d, ts, u FROM t LIMIT 0",
    "SELECT d, ts, u FROM t WHERE _id = 8",
    "SELECT d, ts, u FROM t WHERE s = 's7' LIMIT 1",
    "SELECT d, ts, u FROM t WHERE k = 7 LIMIT 1",
]


@pytest.mark.parametrize("all_null", [False, True], ids=["values", "all_null"])
@pytest.mark.parametrize("routes", ["on", "off"])
def test_reads_of_few_rows_keep_the_column_types(tmp_path, storage_state, all_null, routes):
    db = open_db(tmp_path, storage_state)
    kinds = {"d": "date", "ts": "timestamp", "u": "uint64"}
    rows = [{**{c: None if all_null else value(kind, i) for c, kind in kinds.items()}, "k": i, "s": f"s{i}"}
            for i in range(ROWS)]
    fill(db, "t", {"d": "date", "ts": "timestamp", "u": "uint64", "k": "int64", "s": "string"}, rows, storage_state)

    def check():
        whole = ipc(db, "SELECT _id, d, ts, u FROM t")
        assert [str(f.type) for f in whole.schema] == ["int64", "date32[day]", "timestamp[us]", "uint64"]
        by_id = {r["_id"]: r for r in whole.to_pylist()}
        for sql in TYPED_READS:
            part = ipc(db, sql)
            assert part.schema == whole.schema.remove(0), sql
            sql_with_id = sql.replace("SELECT d", "SELECT _id, d")
            for r in ipc(db, sql_with_id).to_pylist():
                assert r == by_id[r["_id"]], sql

    with_switch(db, "all", routes, check)
    db.close()
