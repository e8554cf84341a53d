"""The fast roads of execute answer exactly as the executor does with them
switched off, wherever the table's rows are; the ones expected to answer do
(counted by the module), and with zarn_python_routes off none does."""
import pyarrow as pa
import pytest

from zarndb import _core
from route_checks import (WIDE, answer, assert_same_as_general, fill, open_db, routed_and_general, wide_replacement,
                          wide_rows, with_switch)

SCHEMA = {"k": "int64", "f": "float64", "s": "string", "ok": "bool"}


def row(i):
    return {"k": i * 3 - 50, "f": None if i % 9 == 0 else i / 8, "s": f"t{i % 6}" if i % 7 else None,
            "ok": i % 2 == 0}


def changed(n):
    return {"k": 1000 + n, "f": -1.5 * n, "s": "changed", "ok": None}


# (text, answered by a fast road in every state that has rows)
TEXTS = [
    ("SELECT * FROM t LIMIT 5", True),
    ("SELECT * FROM t LIMIT 4 OFFSET 30", True),
    ("SELECT * FROM t LIMIT 500", True),
    ("SELECT * FROM t LIMIT 3 OFFSET 100000", False),  # no rows: the executor shapes it
    ("SELECT * FROM t LIMIT 0", False),
    ("SELECT s, k FROM t LIMIT 6 OFFSET 2", True),
    ("SELECT f, _id, ok FROM t", True),
    ("SELECT k FROM t", True),
    ("SELECT t.k FROM t", False),          # qualified names are the executor's to check
    ("SELECT x.k FROM t", False),
    ("SELECT K FROM t", False),            # no such column
    ("SELECT k, k FROM t", False),
    ("SELECT * FROM T LIMIT 5", False),    # table names are case-sensitive: no table T
    ("SELECT * FROM missing LIMIT 5", False),
    ("SELECT * FROM t WHERE s = 't3'", True),
    ("SELECT * FROM t WHERE s = 't1' LIMIT 3 OFFSET 2", True),
    ("SELECT k, _id FROM t WHERE s = 't2'", True),
    ("SELECT ok, f FROM t WHERE s = 't5' LIMIT 2", True),
    ("SELECT * FROM t WHERE s = 'none such'", False),
    ("SELECT * FROM t WHERE s = 't1' LIMIT 3 OFFSET 500", False),
    ("SELECT * FROM t WHERE k = 'x'", False),
    ("SELECT * FROM t WHERE S = 't3'", False),
    ("SELECT * FROM t WHERE k > 10 LIMIT 20", True),
    ("SELECT * FROM t WHERE k >= -20 LIMIT 7 OFFSET 3", True),
    ("SELECT * FROM t WHERE k < 0 LIMIT 100", True),
    ("SELECT * FROM t WHERE k <= 1 LIMIT 100", True),
    ("SELECT * FROM t WHERE k = 7 LIMIT 5", True),
    ("SELECT s, k FROM t WHERE k > 40 LIMIT 4", True),
    ("SELECT * FROM t WHERE k > 2.5 LIMIT 10", False),  # the executor refuses a fraction
    ("SELECT * FROM t WHERE k = 7.0 LIMIT 5", True),
    ("SELECT * FROM t WHERE f > 3.5 LIMIT 100", True),
    ("SELECT * FROM t WHERE f < 0.3 LIMIT 100", True),
    ("SELECT * FROM t WHERE f >= 1 LIMIT 5 OFFSET 1", True),
    ("SELECT _id FROM t WHERE f = 2.375 LIMIT 5", True),
    ("SELECT * FROM t WHERE ok > 0 LIMIT 5", False),
    ("SELECT * FROM t WHERE k != 7 LIMIT 5", False),
    ("SELECT * FROM t WHERE k <> 7 LIMIT 5", False),
    ("SELECT * FROM t WHERE k > 1000000 LIMIT 5", False),
    ("SELECT COUNT(*), SUM(k) AS total, AVG(f), MIN(s), MAX(k) m FROM t WHERE s = 't3'", True),
    ("select count(*) as n, max(ok) from t where s = 't1'", True),
    ("SELECT COUNT(k), MIN(f), SUM(f) FROM t WHERE s = 'none such'", True),
    ("SELECT COUNT(1) FROM t WHERE s = 't1'", False),
    ("SELECT k, COUNT(*) FROM t WHERE s = 't1'", False),
    ("SELECT SUM(k) * 2 FROM t WHERE s = 't1'", False),
    ("SELECT COUNT(DISTINCT s) FROM t WHERE s = 't1'", False),
    ("SELECT SUM(nope) FROM t WHERE s = 't1'", False),
    ("SELECT SUM(K) FROM t WHERE s = 't1'", False),
    ("SELECT AVG(f) FROM t WHERE k = 't1'", False),
    ("SELECT SUM(\"k\") FROM t WHERE s = 't1'", False),
]

# The _id lookups of execute, with the same switch: several ids come in table
# order, which is not id order once rows moved between memory, the row log
# and the file.
ID_TEXTS = ["SELECT * FROM t WHERE _id = 4", "SELECT k, s FROM t WHERE _id = 9",
            "SELECT _id, k FROM t WHERE _id IN (40, 5, 12, 3, 5)", "SELECT * FROM t WHERE _id IN (2, 1, 59, 60)"]


@pytest.fixture
def db(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", SCHEMA, [row(i) for i in range(60)], storage_state, replacement=changed)
    return db


@pytest.mark.parametrize("sql,answered", TEXTS)
def test_fast_roads_answer_as_the_executor(db, sql, answered):
    before = _core._python_fast_road_answers()
    routed, general = routed_and_general(db, sql, "python")
    took = _core._python_fast_road_answers() - before
    assert routed == general, sql
    assert routed == with_switch(db, "all", "off", lambda: answer(db, sql)), sql
    assert took == (1 if answered else 0), sql


@pytest.mark.parametrize("sql", ID_TEXTS)
def test_id_lookups_answer_as_the_executor(db, sql):
    routed, general = routed_and_general(db, sql, "python")
    assert routed == general == with_switch(db, "all", "off", lambda: answer(db, sql)), sql


@pytest.mark.parametrize("sql,answered", [
    ("SELECT * FROM t LIMIT 7 OFFSET 3", True), ("SELECT * FROM t LIMIT 3", True),
    # A stream shows types and their nullability, which the executor's
    # filters declare by the road they take: left to it.
    ("SELECT s, ok FROM t LIMIT 9", False), ("SELECT * FROM t WHERE s = 't2'", False),
    ("SELECT f, k FROM t WHERE k > 5 LIMIT 8", False)])
def test_arrow_stream_takes_the_head_road(db, sql, answered):
    """The stream's types too are the executor's."""
    before = _core._python_fast_road_answers()
    routed = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()
    assert _core._python_fast_road_answers() == before + answered
    general = with_switch(db, "python", "off", lambda: pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all())
    assert routed.schema == general.schema
    assert routed.equals(general)


def test_table_names_keep_their_case(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "Sales", SCHEMA, [row(i) for i in range(10)], "file")
    fill(db, "sales", SCHEMA, [changed(i) for i in range(4)], "file")
    for sql in ["SELECT * FROM Sales LIMIT 3", "SELECT * FROM sales LIMIT 3", 'SELECT k FROM "Sales"',
                "SELECT * FROM Sales WHERE s = 't3'", "SELECT * FROM SALES LIMIT 2"]:
        before = _core._python_fast_road_answers()
        assert_same_as_general(db, sql, "python")
        assert_same_as_general(db, sql, "all")
        assert _core._python_fast_road_answers() == before + (0 if "SALES" in sql else 2), sql  # two routed runs
    assert answer(db, "SELECT k FROM sales")["k"] == [1000, 1001, 1002, 1003]


def test_open_transaction_takes_the_executor_road(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(10)], "file")
    db.execute("BEGIN")
    db.execute("INSERT INTO t (k) VALUES (12345)")
    before = _core._python_fast_road_answers()
    assert 12345 in db.execute("SELECT k FROM t")["columns_dict"]["k"]
    assert _core._python_fast_road_answers() == before
    db.execute("ROLLBACK")
    assert 12345 not in db.execute("SELECT k FROM t")["columns_dict"]["k"]


def test_all_routes_switch_turns_the_roads_off(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(10)], "file")
    before = _core._python_fast_road_answers()
    assert_same_as_general(db, "SELECT * FROM t LIMIT 3", "all")
    assert _core._python_fast_road_answers() == before + 1  # the routed run only


def imported(db, pair):
    schema, array = pair
    try:
        return pa.RecordBatch._import_from_c(array, schema).to_pydict()
    finally:
        db._free_arrow_ffi(schema, array)


@pytest.mark.parametrize("sql", [
    "SELECT * FROM t WHERE s LIKE 't%'",
    "SELECT * FROM t WHERE s LIKE '%4'",
    "SELECT * FROM t WHERE s LIKE 't_'",
    "SELECT * FROM t WHERE s LIKE 'changed'",
])
def test_like_export_answers_as_the_select(db, sql):
    expected = with_switch(db, "all", "off", lambda: answer(db, sql))
    got = db._execute_like_ffi(sql)
    if not expected["_id"]:
        assert got == (0, 0)
    else:
        assert imported(db, got) == expected


@pytest.mark.parametrize("sql", [
    "SELECT * FROM t WHERE s LIKE 'none%'",      # no row
    "SELECT * FROM t WHERE s NOT LIKE 't%'",
    "SELECT k FROM t WHERE s LIKE 't%'",
    "SELECT * FROM t WHERE s LIKE 't%' LIMIT 2",
    "SELECT * FROM t WHERE k = 3",
    "SELECT * FROM missing WHERE s LIKE 't%'",
    "not sql at all",
])
def test_like_export_of_other_texts_is_empty(tmp_path, sql):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(20)], "file")
    assert db._execute_like_ffi(sql) == (0, 0)


def test_filters_over_indexed_tables_are_left_to_the_planner(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(30)], "file")
    db.execute("CREATE INDEX t_s ON t (s)")
    db.execute("CREATE INDEX t_fk ON t (f, k)")
    for sql in ["SELECT * FROM t WHERE s = 't3'", "SELECT k FROM t WHERE f > 3 LIMIT 4"]:
        before = _core._python_fast_road_answers()
        assert_same_as_general(db, sql, "all")
        assert _core._python_fast_road_answers() == before, sql
    for sql in ["SELECT * FROM t LIMIT 3", "SELECT * FROM t WHERE k > 3 LIMIT 4"]:  # no index leads with k
        before = _core._python_fast_road_answers()
        assert_same_as_general(db, sql, "all")
        assert _core._python_fast_road_answers() == before + 1, sql


def test_roads_see_writes_of_other_objects_and_processes(tmp_path):
    import subprocess
    import sys
    path = str(tmp_path / "db")
    a = _core.ZarnStorage(path)
    a.create_table("t", {"k": "int64", "s": "string"})
    for i in range(5):
        a.store({"k": i, "s": "x"})
    a.flush()
    texts = ["SELECT k FROM t", "SELECT * FROM t WHERE s = 'x'", "SELECT * FROM t LIMIT 10 OFFSET 1",
             "SELECT k FROM t WHERE k >= 1 LIMIT 10"]
    for sql in texts:
        answer(a, sql)  # the roads' handles are cached now
    b = _core.ZarnStorage(path)
    b.execute("INSERT INTO t (k, s) VALUES (100, 'x')")
    b.execute("DELETE FROM t WHERE k = 0")
    for sql in texts:
        assert_same_as_general(a, sql, "python")
    assert answer(a, "SELECT k FROM t") == {"k": [1, 2, 3, 4, 100]}
    subprocess.run([sys.executable, "-c", "from zarndb._core import ZarnStorage\n"
                    f"c = ZarnStorage({path!r})\nc.use_table('t')\n"
                    "c.execute(\"INSERT INTO t (k, s) VALUES (200, 'x')\")\n"
                    "c.execute('DELETE FROM t WHERE k = 1')\n"
                    "c.flush()\n"], check=True)
    for sql in texts:
        assert_same_as_general(a, sql, "python")
    assert sorted(answer(a, "SELECT k FROM t")["k"]) == [2, 3, 4, 100, 200]


# Some direct reads hand vector and blob cells back otherwise than the
# executor: tables holding them take those reads only where they agree.
@pytest.mark.parametrize("sql", [
    "SELECT * FROM t WHERE s = 'a'",
    "SELECT * FROM t WHERE s = 'a' LIMIT 2 OFFSET 1",
    "SELECT n, b FROM t WHERE s = 'b' LIMIT 3",
    "SELECT n, ts, bn FROM t WHERE s = 'b'",
    "SELECT * FROM t WHERE n > 3 LIMIT 4",
    "SELECT v, b, bn FROM t WHERE d >= 2 LIMIT 3",
    "SELECT * FROM t WHERE _id = 3",
    "SELECT * FROM t LIMIT 3 OFFSET 4",
    "SELECT b, v FROM t",
])
def test_tables_with_vector_and_blob_cells(tmp_path, storage_state, sql):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", WIDE, wide_rows(), storage_state, wide_replacement)
    assert_same_as_general(db, sql, "python")


# Sums of floats that no binary fraction holds depend on the order of the
# additions: the aggregate road must add as the executor does.
def test_string_equality_aggregates_of_inexact_floats(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", {"s": "string", "f": "float64", "k": "int64"},
         [{"s": f"g{i % 3}", "f": i * 0.1 + 1 / 3, "k": i * 7919 % 1000} for i in range(3000)], storage_state,
         replacement=lambda n: {"s": "g1", "f": n / 7, "k": -n})
    for sql in ["SELECT SUM(f), AVG(f), COUNT(*), MIN(k), MAX(f) FROM t WHERE s = 'g1'",
                "SELECT AVG(k) AS a, SUM(k) FROM t WHERE s = 'g2'"]:
        before = _core._python_fast_road_answers()
        routed, general = routed_and_general(db, sql, "python")
        assert _core._python_fast_road_answers() == before + 1
        assert routed == general == with_switch(db, "all", "off", lambda: answer(db, sql)), sql


# Many matching rows are folded by the executor's scan over the statement
# the road builds, a few read first: both answer as the parsed statement.
def test_aggregates_over_many_or_few_matching_rows(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", {"s": "string", "f": "float64"})
    db.store_columnar({"s": ["a"] * 9000 + ["b"] * 10, "f": [i * 0.1 for i in range(9010)]})
    db.flush()
    for sql in ["SELECT COUNT(*), SUM(f) FROM t WHERE s = 'a'", "SELECT COUNT(*), AVG(f) FROM t WHERE s = 'b'"]:
        before = _core._python_fast_road_answers()
        routed, general = routed_and_general(db, sql, "python")
        assert _core._python_fast_road_answers() == before + 1, sql
        assert routed == general, sql


# Equalities on one key a single-column index holds: a key under one row is
# answered from the row the table file holds, the others are left to the
# executor. Compared as `repr`, so that the kinds of the values count too.
KEY_TEXTS = [
    "SELECT * FROM t WHERE code = 70",
    "SELECT s, k, _id FROM t WHERE code = 70",
    "SELECT f FROM t WHERE code = 30",
    "SELECT k FROM t WHERE s = 'u7'",
    "SELECT * FROM t WHERE s = 'u7'",
    "SELECT * FROM t WHERE s = 'dup'",   # several rows
    "SELECT * FROM t WHERE code = 71",   # none
    "SELECT * FROM t WHERE code = -5",   # several rows
    "SELECT k, k FROM t WHERE code = 70",
    "SELECT K FROM t WHERE code = 70",
]


def raw_answer(db, sql):
    try:
        return repr(db.execute(sql))
    except RuntimeError as e:
        return ("error", str(e))


def test_key_lookups_through_an_index_answer_as_the_executor(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    rows = [{"k": i, "code": i * 10 if i % 4 else -5, "s": f"u{i}" if i % 5 else "dup",
             "f": None if i % 3 == 0 else i / 4} for i in range(40)]
    fill(db, "t", {"k": "int64", "code": "int64", "s": "string", "f": "float64"}, rows, storage_state,
         replacement=lambda n: {"k": 500 + n, "code": 5000 + n, "s": f"r{n}", "f": -1.0})
    db.execute("CREATE INDEX t_code ON t (code)")
    db.execute("CREATE INDEX t_s ON t (s)")
    for sql in KEY_TEXTS:
        routed = raw_answer(db, sql)
        assert routed == with_switch(db, "python", "off", lambda: raw_answer(db, sql)), sql
        assert routed == with_switch(db, "all", "off", lambda: raw_answer(db, sql)), sql
