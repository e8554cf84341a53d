"""The SQL-backed methods beside `execute`: `_id` lookups answered from the
table file (`execute_pk`, and `execute` trying it first) equal the
executor's answers; route families; reads and deletes of the current table
under one condition, which no clause text can widen."""

import pyarrow as pa
import pytest

from zarndb._core import ZarnStorage

KINDS = {"i8": "int8", "u32": "uint32", "i": "int64", "f4": "float32", "f": "float64", "s": "string", "b": "bool",
         "d": "date", "ts": "timestamp", "bin": "binary", "v": "float32_vector"}


def kind_rows():
    rows = []
    for k in range(8):
        full = k % 3 != 1
        rows.append({"i8": -k if full else None, "u32": 4000000000 + k if full else None,
                     "i": (1 << 62) + k if full else None, "f4": k / 4 if full else None,
                     "f": k * 1.5 if full else None, "s": f"s{k}" if full else None,
                     "b": k % 2 == 0 if full else None, "d": 19000 + k if full else None,
                     "ts": 1700000000000000 + k if full else None, "bin": bytes([k, 0]) if full else None,
                     "v": [float(k), 0.5]})
    return rows


@pytest.fixture
def stored(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", KINDS)
    db.store_batch(kind_rows())
    db.flush()
    yield db
    db.close()


def general(db, sql):
    # `AND 1 = 1` keeps the text off every pre-parse road.
    return db.execute(sql + " AND 1 = 1")


def as_pk_answer(sql, want):
    if " IN " in sql:
        return want
    return {"row": {k: v[0] for k, v in want["columns_dict"].items()}, "rows_affected": 0}


# (text, answered from the file?): a vector column is shown otherwise by the
# file's row reads, so a lookup showing one is left to the executor.
LOOKUPS = [
    ("SELECT i8, u32, i, f4, f, s, b, d, ts, bin FROM t WHERE _id = 3", True),
    ("SELECT i8, u32, i, f4, f, s, b, d, ts, bin FROM t WHERE _id = 2", True),
    ("SELECT s, d, _id FROM t WHERE _id = 5", True),
    ("SELECT _id, i, s FROM t WHERE _id IN (6, 1, 6)", True),
    ("SELECT bin, ts FROM t WHERE _id IN (8, 2)", True),
    ("SELECT * FROM t WHERE _id = 3", False),
    ("SELECT s, v FROM t WHERE _id IN (1, 2)", False),
]


@pytest.mark.parametrize("sql,from_file", LOOKUPS)
def test_id_lookups_answer_as_the_executor(stored, sql, from_file):
    want = general(stored, sql)
    assert stored.execute(sql) == want
    pk = stored.execute_pk(sql)
    assert pk == (as_pk_answer(sql, want) if from_file else None)


@pytest.mark.parametrize("sql", [
    "SELECT * FROM t WHERE _id = 99",            # no such row
    "SELECT * FROM t WHERE _id IN (1, 99)",      # one id missing
    "SELECT nope FROM t WHERE _id = 1",          # no such column
    "SELECT * FROM t WHERE i > 3",               # no lookup
    "SELECT * FROM nope WHERE _id = 1",          # no such table
])
def test_pk_path_declines_what_it_cannot_answer(stored, sql):
    assert stored.execute_pk(sql) is None


@pytest.mark.parametrize("change", ["delete", "replace", "store", "store_then_replace"])
def test_pk_answers_stay_equal_to_the_executor_after_writes(stored, change):
    if change == "delete":
        stored.delete(3)
    elif change == "replace":
        stored.replace(3, kind_rows()[0])
    elif change == "store":
        stored.store(kind_rows()[0])
    else:
        rid = stored.store(kind_rows()[0])
        stored.replace(rid, kind_rows()[3])
    for sql in ["SELECT i8, s, d FROM t WHERE _id = 3", "SELECT i8, s, d FROM t WHERE _id = 9",
                "SELECT _id, s FROM t WHERE _id IN (3, 9)"]:
        want = general(stored, sql)
        assert stored.execute(sql) == want
        pk = stored.execute_pk(sql)
        assert pk is None or pk == as_pk_answer(sql, want)
    deleted = stored.execute("SELECT i8 FROM t WHERE _id = 3")["columns_dict"]["i8"]
    assert deleted == {"delete": [], "replace": [0]}.get(change, [-2])


@pytest.mark.parametrize("sql,family", [
    ("INSERT INTO t VALUES (1)", "write"), ("delete from t", "write"), ("CREATE TABLE x (a INT)", "write"),
    ("SHOW TABLES", "write"), ("BEGIN", "transaction"), ("COMMIT;", "transaction"), ("SET x = 1", "session"),
    ("SELECT 1; SELECT 2", "multi"), ("SELECT * FROM t", "read"), ("EXPLAIN SELECT 1", "read"),
])
def test_route_family(tmp_path, sql, family):
    assert ZarnStorage(str(tmp_path / "db"))._query_route_family(sql) == family


def small_table(tmp_path, kind, state):
    if kind == "memory":
        db = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    else:
        db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"i": "int64", "s": "string"})
    rows = [{"i": k, "s": f"s{k % 3}"} for k in range(10)] + [{"i": None, "s": None}]
    if state == "batch":
        db.store_batch(rows)
    else:
        for r in rows:
            db.store(r)
    if state != "memory_rows":
        db.flush()
    return db


STATES = [("file", "batch"), ("file", "row_log"), ("file", "memory_rows"), ("memory", "row_log")]


@pytest.mark.parametrize("kind,state", STATES)
def test_delete_where_removes_exactly_the_matching_rows(tmp_path, kind, state):
    db = small_table(tmp_path, kind, state)
    for injected in ["1=1; DROP TABLE t", "1=1) OR (1=1", "", "i > 1 DELETE FROM t"]:
        with pytest.raises(OSError, match="Query parse error: "):
            db.delete_where(injected)
    assert len(db.retrieve_all()) == 11
    with pytest.raises(OSError, match="Column 'nope' not found"):
        db.delete_where("nope > 1")
    # NULL is not true: the row with i NULL stays.
    assert db.delete_where("i >= 7 OR s = 's1'") == 5
    left = sorted((r["i"] is None, r["i"]) for r in db.retrieve_all())
    assert [i for _, i in left] == [0, 2, 3, 5, 6, None]
    assert db.execute("SELECT COUNT(*) FROM t")["columns_dict"]["COUNT(*)"] == [6]
    with pytest.raises(TypeError, match="where_clause"):
        db.delete_where(5)


@pytest.mark.parametrize("kind,state", STATES)
def test_delete_all_and_retrieve_all(tmp_path, kind, state):
    db = small_table(tmp_path, kind, state)
    rows = db.retrieve_all()
    assert rows == [dict(zip(r, r.values())) for r in rows]
    assert sorted(r["_id"] for r in rows) == list(range(1, 12))
    assert {"_id", "i", "s"} == set(rows[0])
    assert db.delete_all() == 11
    assert db.retrieve_all() == []
    assert db.delete_all() == 0


def test_a_second_delete_is_seen_by_sql(tmp_path):
    # Deletes loaded from the store's file are not unsaved changes: SQL sees
    # each later delete of a logged row at once.
    db = small_table(tmp_path, "file", "row_log")
    for deleted, left in [(1, 10), (2, 9), (3, 8)]:
        assert db.delete(deleted)
        assert db.execute("SELECT COUNT(*) FROM t")["columns_dict"]["COUNT(*)"] == [left]
        assert deleted not in db.execute("SELECT _id FROM t")["columns_dict"]["_id"]
        assert db.row_count() == left


def test_query_arrow_ffi(tmp_path):
    db = small_table(tmp_path, "file", "row_log")
    schema_ptr, array_ptr = db._query_arrow_ffi("i > 6", limit=2)
    try:
        batch = pa.RecordBatch._import_from_c(array_ptr, schema_ptr)
    finally:
        db._free_arrow_ffi(schema_ptr, array_ptr)
    assert batch.to_pylist() == db.query("i > 6", limit=2)
    assert len(batch.to_pylist()) == 2
    assert db._query_arrow_ffi("i > 100") == (0, 0)
    for injected in ["1=1; DROP TABLE t", "1=1) OR (1=1"]:
        with pytest.raises(RuntimeError, match="Query parse error: "):
            db._query_arrow_ffi(injected)
    assert len(db.retrieve_all()) == 11


def test_dates_in_the_row_log_are_read(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"d": "date"})
    for k in range(4):
        db.store({"d": 19000 + k})
    # Rows stored one by one wait in the row log until a flush folds them.
    assert (tmp_path / "t.zarn.delta").exists()
    assert db.execute("SELECT d FROM t")["columns_dict"] == {"d": [19000, 19001, 19002, 19003]}
    db.flush()
    assert not (tmp_path / "t.zarn.delta").exists()
    assert db.execute("SELECT d FROM t")["columns_dict"] == {"d": [19000, 19001, 19002, 19003]}
