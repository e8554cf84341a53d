"""SELECT through `execute` and the Arrow result methods, checked against sqlite3
on the same rows: rows stored through the row API are seen by SQL at once,
whether they sit in memory, in the row log, in the table file or behind
pending updates and deletes."""

import math
import random
import sqlite3
from collections import Counter

import pyarrow as pa
import pytest

from zarndb._core import ZarnStorage

WORDS = ["apple", "banana", "cherry", "date", "elder", "fig", "grape"]
SCHEMA = {"i": "int64", "f": "float64", "s": "string", "b": "bool"}


def generate_rows(n=60, seed=7):
    rnd = random.Random(seed)
    # The first row has every column set; NULLs appear from then on.
    rows = [{"i": 1, "f": 0.5, "s": "apple", "b": True}]
    for _ in range(n - 1):
        rows.append({
            "i": None if rnd.random() < 0.15 else rnd.randint(-50, 50),
            "f": None if rnd.random() < 0.15 else round(rnd.uniform(-100, 100), 3),
            "s": None if rnd.random() < 0.15 else rnd.choice(WORDS),
            "b": None if rnd.random() < 0.15 else rnd.random() < 0.5,
        })
    return rows


class Pair:
    """One ZarnDB table and one sqlite3 table holding the same rows."""

    def __init__(self, db):
        self.db = db
        self.lite = sqlite3.connect(":memory:")
        self.lite.execute("CREATE TABLE t (_id INTEGER PRIMARY KEY, i INTEGER, f REAL, s TEXT, b INTEGER)")
        self.lite.execute("CREATE TABLE u (k INTEGER, w TEXT)")

    def add_lookup_table(self):
        """u: keys -12..12 by 3 (one per key) and a NULL key, for subqueries."""
        self.db.create_table("u", {"k": "int64", "w": "string"})
        for k in list(range(-12, 13, 3)) + [None]:
            self.db.store({"k": k, "w": f"w{k}"})
            self.lite.execute("INSERT INTO u VALUES (?, ?)", (k, f"w{k}"))
        self.db.use_table("t")

    def store(self, row):
        rid = self.db.store(row)
        self.lite.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", (rid, row["i"], row["f"], row["s"], row["b"]))
        return rid

    def replace(self, rid, row):
        self.db.replace(rid, row)
        self.lite.execute("UPDATE t SET i=?, f=?, s=?, b=? WHERE _id=?", (row["i"], row["f"], row["s"], row["b"], rid))

    def delete(self, rid):
        self.db.delete(rid)
        self.lite.execute("DELETE FROM t WHERE _id=?", (rid,))


def open_db(tmp_path, kind):
    if kind == "memory":
        return ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    return ZarnStorage(str(tmp_path / "db"))


# Where the rows are when the statements run.
STATES = ["memory", "row_log", "flushed", "pending_changes"]


@pytest.fixture(params=STATES)
def pair(request, tmp_path):
    db = open_db(tmp_path, "memory" if request.param == "memory" else "file")
    db.create_table("t", SCHEMA)
    p = Pair(db)
    p.add_lookup_table()
    rows = generate_rows()
    ids = [p.store(r) for r in rows]
    if request.param in ("flushed", "pending_changes"):
        db.flush()
    if request.param == "pending_changes":
        for rid in ids[3:12:3]:
            p.delete(rid)
        p.replace(ids[1], {"i": 99, "f": -1.25, "s": "zebra", "b": False})
        p.store({"i": 7, "f": 7.5, "s": "late", "b": True})
    yield p
    db.close()


def normalise(v):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, float):
        return round(v, 9)
    return v


def zarn_rows(db, sql):
    cols = db.execute(sql)["columns_dict"]
    names = list(cols)
    n = len(cols[names[0]]) if names else 0
    return [tuple(normalise(cols[c][k]) for c in names) for k in range(n)]


def lite_rows(lite, sql):
    return [tuple(normalise(v) for v in row) for row in lite.execute(sql).fetchall()]


# (ZarnDB text, sqlite text when it differs, ordered?)
CASES = [
    ("SELECT * FROM t", None, False),
    ("SELECT i, s FROM t", None, False),
    ("SELECT t.i, s AS name FROM t", None, False),
    ("SELECT i * 2 + 1 AS a, f - i AS d, -f AS n FROM t", None, False),
    ("SELECT s, CASE WHEN i > 10 THEN 'big' WHEN i < -10 THEN 'small' ELSE 'mid' END FROM t", None, False),
    ("SELECT CAST(i AS DOUBLE) FROM t", "SELECT CAST(i AS REAL) FROM t", False),
    ("SELECT _id, CAST(f AS BIGINT) AS n, CAST(i AS TEXT) AS t FROM t", "SELECT _id, CAST(f AS INTEGER) AS n, "
     "CAST(i AS TEXT) AS t FROM t", False),
    ("SELECT _id, CAST(i AS TEXT) t FROM t ORDER BY t NULLS FIRST, _id", None, True),
    ("SELECT _id, (i IN (SELECT k FROM u WHERE k IS NOT NULL)) AS m FROM t", None, False),
    ("SELECT _id, (i NOT IN (SELECT k FROM u)) AS m FROM t", None, False),
    ("SELECT _id, (i IN (SELECT k FROM u WHERE k > 1000000)) AS m FROM t", None, False),
    ("SELECT _id FROM t WHERE i NOT IN (SELECT k FROM u)", None, False),
    ("SELECT _id, (i IN (SELECT k FROM u WHERE k IS NOT NULL)) AS m FROM t WHERE i IS NOT NULL", None, False),
    # Values too far apart for a bitmap of their range.
    ("SELECT _id, (i IN (SELECT k * 1000000000000 FROM u)) AS m FROM t", None, False),
    ("SELECT _id, i FROM t ORDER BY (i * 2) DESC NULLS LAST, _id", None, True),
    ("SELECT _id FROM t WHERE i > 5 AND f < 20", None, False),
    ("SELECT _id FROM t WHERE i > 40 OR s = 'fig'", None, False),
    ("SELECT _id FROM t WHERE NOT (i > 0)", None, False),
    ("SELECT _id FROM t WHERE s IN ('apple', 'date')", None, False),
    ("SELECT _id FROM t WHERE i IN (1, 2, NULL)", None, False),
    ("SELECT _id FROM t WHERE s NOT IN ('apple', 'date')", None, False),
    ("SELECT _id FROM t WHERE i BETWEEN -5 AND 5", None, False),
    ("SELECT _id FROM t WHERE f NOT BETWEEN -5 AND 5", None, False),
    ("SELECT _id FROM t WHERE s LIKE '%an%'", None, False),
    ("SELECT _id FROM t WHERE s NOT LIKE 'a%'", None, False),
    ("SELECT _id, s FROM t WHERE i IS NULL", None, False),
    ("SELECT _id FROM t WHERE f IS NOT NULL AND b", None, False),
    ("SELECT _id, i FROM t ORDER BY i NULLS FIRST, _id", None, True),
    ("SELECT _id, i FROM t ORDER BY i NULLS LAST, _id", None, True),
    ("SELECT _id, f FROM t ORDER BY f DESC, _id", "SELECT _id, f FROM t ORDER BY f DESC NULLS FIRST, _id", True),
    ("SELECT _id, f FROM t ORDER BY f, _id", "SELECT _id, f FROM t ORDER BY f NULLS LAST, _id", True),
    ("SELECT _id, s FROM t ORDER BY s DESC NULLS LAST, _id DESC", None, True),
    ("SELECT s AS name, _id FROM t ORDER BY name NULLS LAST, _id LIMIT 7", None, True),
    ("SELECT _id, i FROM t ORDER BY (i * -1) NULLS LAST, _id LIMIT 5 OFFSET 3", None, True),
    ("SELECT _id FROM t ORDER BY _id LIMIT 4 OFFSET 10", None, True),
    ("SELECT _id FROM t WHERE i > 0 ORDER BY f NULLS FIRST, _id LIMIT 3", None, True),
    ("SELECT _id FROM t ORDER BY _id LIMIT 0", None, True),
    ("SELECT _id FROM t ORDER BY _id LIMIT 5 OFFSET 1000", None, True),
    ("SELECT i FROM t LIMIT 5", None, None),
    ("SELECT _id FROM t WHERE i > 1000", None, False),
    ("SELECT 1 + 2", None, False),
    # Subqueries, uncorrelated and correlated.
    ("SELECT _id FROM t WHERE i IN (SELECT k FROM u)", None, False),
    # IN over any expression, by the same three-valued rule.
    ("SELECT _id, ((i + 1) IN (SELECT k FROM u)) AS m FROM t", None, False),
    ("SELECT _id, (i * 2 NOT IN (SELECT k FROM u WHERE k IS NOT NULL)) AS m FROM t", None, False),
    ("SELECT _id FROM t WHERE i - 1 IN (SELECT k FROM u) OR f * 0 NOT IN (SELECT k FROM u)", None, False),
    ("SELECT 3 IN (SELECT k FROM u), NULL NOT IN (SELECT k FROM u WHERE k > 1000000)", None, False),
    ("SELECT _id FROM t WHERE i IS NOT NULL AND i NOT IN (SELECT k FROM u WHERE k IS NOT NULL)", None, False),
    ("SELECT _id FROM t WHERE i IN (SELECT k FROM u WHERE u.k = t.i AND u.w <> 'w3')", None, False),
    ("SELECT _id FROM t WHERE EXISTS (SELECT k FROM u WHERE u.k = t.i)", None, False),
    ("SELECT _id FROM t WHERE NOT EXISTS (SELECT k FROM u WHERE u.k = t.i)", None, False),
    ("SELECT _id FROM t WHERE EXISTS (SELECT k FROM u WHERE u.k BETWEEN t.i - 1 AND t.i AND u.w <> 'w0')", None,
     False),
    ("SELECT _id FROM t WHERE EXISTS (SELECT k FROM u WHERE k > 100)", None, False),
    ("SELECT _id FROM t WHERE i > (SELECT k FROM u WHERE w = 'w3')", None, False),
    ("SELECT _id, (SELECT w FROM u WHERE u.k = t.i) AS w FROM t", None, False),
    ("SELECT _id, (SELECT COUNT(*) FROM u) AS n FROM t", None, False),
    ("SELECT _id FROM t WHERE (SELECT w FROM u WHERE u.k = t.i) = 'w6'", None, False),
    ("SELECT COUNT(*) FROM t", None, False),
]


@pytest.mark.parametrize("sql,lite_sql,ordered", CASES,
                         ids=[(c.values if hasattr(c, "values") else c)[0] for c in CASES])
def test_select_matches_sqlite(pair, sql, lite_sql, ordered):
    got = zarn_rows(pair.db, sql)
    want = lite_rows(pair.lite, lite_sql or sql)
    if ordered is None:
        # LIMIT without ORDER BY: some rows of the table, as many as asked.
        everything = Counter(lite_rows(pair.lite, sql.split(" LIMIT")[0]))
        assert len(got) == len(want) and not Counter(got) - everything
    elif ordered:
        assert got == want
    else:
        assert Counter(got) == Counter(want)


def test_result_methods_agree(pair):
    sql = "SELECT _id, i, f, s, b FROM t WHERE i > 0 ORDER BY _id"
    want = pair.db.execute(sql)["columns_dict"]
    assert pair.db._execute_pylist(sql) == want
    schema_ptr, array_ptr = pair.db._execute_arrow_ffi(sql)
    try:
        batch = pa.RecordBatch._import_from_c(array_ptr, schema_ptr)
    finally:
        pair.db._free_arrow_ffi(schema_ptr, array_ptr)
    assert batch.to_pydict() == want
    assert batch.schema.types == [pa.int64(), pa.int64(), pa.float64(), pa.string(), pa.bool_()]
    table = pa.ipc.open_stream(pair.db._execute_arrow_ipc(sql)).read_all()
    assert table.to_pydict() == want


def test_empty_results_keep_their_columns(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.store({"i": 1, "f": 1.0, "s": "a", "b": True})
    assert db.execute("SELECT s, i + 1 AS j FROM t WHERE i > 5") == {"columns_dict": {"s": [], "j": []},
                                                                      "rows_affected": 0}
    schema_ptr, array_ptr = db._execute_arrow_ffi("SELECT s FROM t WHERE i > 5")
    batch = pa.RecordBatch._import_from_c(array_ptr, schema_ptr)
    db._free_arrow_ffi(schema_ptr, array_ptr)
    assert batch.num_rows == 0 and batch.schema.names == ["s"]


def test_every_column_kind_comes_back_with_its_value(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("k", {"i8": "int8", "u32": "uint32", "f4": "float32", "d": "date", "ts": "timestamp",
                          "bin": "binary", "v": "float32_vector"})
    row = {"i8": -3, "u32": 4000000000, "f4": 1.5, "d": 19000, "ts": 1700000000000000, "bin": b"\x00\x01",
           "v": [1.0, 2.0]}
    rid = db.store(row)
    db.store({"i8": None, "u32": None, "f4": None, "d": None, "ts": None, "bin": None, "v": [0.5, 0.5]})
    got = db.execute("SELECT * FROM k ORDER BY _id")["columns_dict"]
    for name, value in row.items():
        assert got[name][0] == value, name
        if name != "v":
            assert got[name][1] is None, name
    assert got["_id"] == [rid, rid + 1]


@pytest.mark.parametrize("values,expected", [
    (pa.array([1, None, -3], pa.int8()), [1, None, -3]),
    (pa.array([1, None, 3], pa.int16()), [1, None, 3]),
    (pa.array([1, None, 3], pa.int32()), [1, None, 3]),
    (pa.array([1, None, 255], pa.uint8()), [1, None, 255]),
    (pa.array([1, None, 65535], pa.uint16()), [1, None, 65535]),
    (pa.array([1, None, 4294967295], pa.uint32()), [1, None, 4294967295]),
    (pa.array([0.5, None], pa.float16()), [0.5, None]),
    (pa.array([0.25, None], pa.float32()), [0.25, None]),
    (pa.array(["x", None], pa.large_string()), ["x", None]),
    (pa.array([19000, None], pa.date32()), [19000, None]),
    (pa.array([1700000000, None], pa.timestamp("s")), [1700000000, None]),
    (pa.array([[1.0, 2.0], None], pa.list_(pa.float32(), 2)), [[1.0, 2.0], None]),
    (pa.array([[1, 2, 3], []], pa.list_(pa.int64())), [[1, 2, 3], []]),
    (pa.array(["a", None, "a"]).dictionary_encode(), ["a", None, "a"]),
])
def test_result_cells_of_every_kind(values, expected):
    from zarndb import _core
    sink = pa.BufferOutputStream()
    batch = pa.record_batch([values], names=["c"])
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    assert _core._ipc_to_pylists(sink.getvalue().to_pybytes()) == {"c": expected}


ERRORS = [
    ("SELEC * FROM t", "Query parse error: Syntax error at 1:1 (pos 0): Expected SQL statement (did you mean SELECT?)"),
    ("SELECT * FROM t WHERE", "Query parse error: "),
    ("SELECT * FROM nope", "Table 'nope' does not exist"),
    ("SELECT nope FROM t", "Projected column 'nope' does not exist"),
    ("SELECT i FROM t WHERE nope > 1", "Column 'nope' not found"),
    ("", "No statement to execute"),
    ("SELECT s, COUNT(*) FROM t GROUP BY nosuch", "Group column 'nosuch' not found"),
    ("SELECT SUM(s) FROM t", "SUM requires numeric column"),
    ("TRUNCATE TABLE nope", "Table does not exist"),
    ("ALTER TABLE t ADD COLUMN s INT", "Column 's' already exists"),
    ("SELECT i FROM t WHERE i = (SELECT i FROM t)", "Scalar subquery returned more than one row"),
    ("SELECT i FROM t WHERE nope IN (SELECT i FROM t)", "Column: nope"),
    ("SELECT i FROM t WHERE i + 1 IN (SELECT i, f FROM t)", "subquery has too many columns"),
    ("SELECT 1 IN (SELECT * FROM t)", "subquery has too many columns"),
]


@pytest.mark.parametrize("sql,message", ERRORS, ids=[e[0] or "empty" for e in ERRORS])
def test_errors_reach_python_and_change_nothing(tmp_path, sql, message):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.store({"i": 1, "f": 1.0, "s": "a", "b": True})
    db.store({"i": 2, "f": 2.0, "s": "b", "b": False})
    with pytest.raises(RuntimeError) as err:
        db.execute(sql)
    assert str(err.value).startswith(message)
    assert db.execute("SELECT COUNT(*) FROM t")["columns_dict"] == {"COUNT(*)": [2]}


def test_in_over_select_star_tests_the_tables_own_column(tmp_path):
    # `SELECT *` leads with the row ids; IN tests the one column of the table.
    db = open_db(tmp_path, "file")
    db.execute("CREATE TABLE one (x BIGINT)")
    db.execute("INSERT INTO one VALUES (10), (20), (NULL)")
    got = db.execute("SELECT 1 IN (SELECT * FROM one) AS a, 20 IN (SELECT * FROM one) AS b, "
                     "(5 + 5) NOT IN (SELECT * FROM one) AS c")["columns_dict"]
    assert got == {"a": [None], "b": [True], "c": [False]}


# `execute` keeps the session's transaction and answers COMMIT itself; the
# statement dispatcher, reached by the other SQL methods, refuses it.
@pytest.mark.parametrize("sql,message", [
    ("COMMIT", "COMMIT requires txn_id context - use execute_commit_txn()"),
    ("ROLLBACK", "ROLLBACK requires txn_id context - use execute_rollback_txn()"),
])
def test_transaction_ends_outside_execute_are_refused(tmp_path, sql, message):
    db = open_db(tmp_path, "file")
    with pytest.raises(RuntimeError) as err:
        db._execute_pylist(sql)
    assert str(err.value).startswith(message)
    assert db.execute(sql) == {"columns": [], "rows": [], "rows_affected": 0}


def test_free_arrow_ffi_refuses_addresses_it_did_not_hand_out(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.store({"i": 1, "f": 1.0, "s": "a", "b": True})
    schema_ptr, array_ptr = db._execute_arrow_ffi("SELECT i FROM t")
    with pytest.raises(ValueError):
        db._free_arrow_ffi(schema_ptr + 8, 0)
    with pytest.raises(ValueError):
        db._free_arrow_ffi(array_ptr, schema_ptr)  # swapped kinds
    db._free_arrow_ffi(schema_ptr, array_ptr)
    for twice in [(schema_ptr, 0), (0, array_ptr)]:
        with pytest.raises(ValueError):
            db._free_arrow_ffi(*twice)
    assert db._free_arrow_ffi(0, 0) is None


def test_session_variables_live_with_the_storage_object(tmp_path):
    a = open_db(tmp_path, "file")
    a.create_table("t", SCHEMA)
    a.store({"i": 1, "f": 1.0, "s": "a", "b": True})
    a.store({"i": 5, "f": 1.0, "s": "a", "b": True})
    b = ZarnStorage(str(tmp_path / "db"))
    b.use_table("t")
    a.execute("SET VARIABLE lim = 3")
    assert a.execute("SELECT i FROM t WHERE i < $lim")["columns_dict"] == {"i": [1]}
    # The same thread serving another object does not see a's variable.
    assert b.execute("SELECT i FROM t WHERE i < $lim")["columns_dict"] == {"i": []}
    b.execute("SET VARIABLE lim = 10")
    assert a.execute("SELECT i FROM t WHERE i < $LIM")["columns_dict"] == {"i": [1]}
    a.execute("RESET VARIABLE LIM")
    assert a.execute("SELECT i FROM t WHERE i < $lim")["columns_dict"] == {"i": []}


def test_nan_sorts_above_every_number(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    for f in [1.0, math.nan, None, -2.0]:
        db.store({"i": 1, "f": f, "s": "a", "b": True})
    asc = db.execute("SELECT _id FROM t ORDER BY f")["columns_dict"]["_id"]
    desc = db.execute("SELECT _id FROM t ORDER BY f DESC")["columns_dict"]["_id"]
    assert asc == [4, 1, 2, 3]
    assert desc == [3, 2, 1, 4]


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_query_takes_one_condition_and_nothing_more(tmp_path, kind):
    db = open_db(tmp_path, kind)
    db.create_table("t", SCHEMA)
    for k in range(5):
        db.store({"i": k, "f": k / 2, "s": f"s{k}", "b": k % 2 == 0})
    rows = db.query("i >= 3")
    assert sorted(r["i"] for r in rows) == [3, 4]
    assert set(rows[0]) == {"_id", "i", "f", "s", "b"}
    assert len(db.query("i < 4", limit=2)) == 2
    assert len(db.query("1=1")) == 5
    for injected in ["1=1; DROP TABLE t", "1=1) OR (1=1", "", "i = 1 UNION SELECT * FROM t"]:
        with pytest.raises(RuntimeError, match="Query parse error: "):
            db.query(injected)
    assert len(db.query("1=1")) == 5
    with pytest.raises(TypeError, match="limit"):
        db.query("1=1", limit="5")


def test_execute_batch_runs_every_text(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    for k in range(4):
        db.store({"i": k, "f": 0.0, "s": "x", "b": True})
    texts = ["SELECT i FROM t ORDER BY i DESC LIMIT 2", "SELECT COUNT(*) FROM t", "SET VARIABLE v = 1"]
    streams = db.execute_batch(texts)
    tables = [pa.ipc.open_stream(s).read_all().to_pydict() for s in streams]
    assert tables == [{"i": [3, 2]}, {"COUNT(*)": [4]}, {"result": [0]}]
    assert db.execute_batch([]) == []
    with pytest.raises(RuntimeError, match="Query parse error"):
        db.execute_batch(["SELECT i FROM t", "SELEC", "SELECT nope FROM t"])
    with pytest.raises(TypeError, match="queries"):
        db.execute_batch("SELECT 1")


def test_statement_nested_too_deeply_is_refused_not_a_crash(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64"})
    db.store({"k": 3})
    chain = " OR ".join(f"k = {i}" for i in range(3000))
    assert db.execute(f"SELECT k FROM t WHERE {chain}")["columns_dict"] == {"k": [3]}
    with pytest.raises(RuntimeError, match="nests too deeply"):
        db.execute("SELECT k FROM t WHERE " + " OR ".join(f"k = {i}" for i in range(19000)))
    db.close()


def test_subqueries_find_their_tables_with_no_table_selected(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE x (id INT, s TEXT)")
    db.execute("CREATE TABLE z (k INT, s TEXT)")
    db.execute("INSERT INTO x VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    db.execute("INSERT INTO z VALUES (10, 'a'), (20, 'c')")
    for sql in ["SELECT id FROM (SELECT id, s FROM x) q WHERE s IN (SELECT s FROM z) ORDER BY id",
                "SELECT id FROM x WHERE s IN (SELECT s FROM z) ORDER BY id"]:
        assert db.execute(sql)["columns_dict"] == {"id": [1, 3]}, sql
    db.close()


def test_bare_outer_columns_in_a_subquery_are_correlated(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE o (o_key INT, o_p TEXT, shared INT)")
    db.execute("CREATE TABLE l (l_key INT, l_a INT, l_b INT, shared INT)")
    db.execute("INSERT INTO o VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)")
    db.execute("INSERT INTO l VALUES (1, 1, 2, 9), (1, 3, 2, 9), (3, 5, 6, 2), (2, 7, 1, 9)")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE o (o_key INT, o_p TEXT, shared INT)")
    lite.execute("CREATE TABLE l (l_key INT, l_a INT, l_b INT, shared INT)")
    lite.execute("INSERT INTO o VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)")
    lite.execute("INSERT INTO l VALUES (1, 1, 2, 9), (1, 3, 2, 9), (3, 5, 6, 2), (2, 7, 1, 9)")
    for sql in [
        "SELECT o_p FROM o WHERE EXISTS (SELECT * FROM l WHERE l_key = o_key AND l_a < l_b) ORDER BY o_p",
        "SELECT o_p FROM o WHERE NOT EXISTS (SELECT * FROM l WHERE l_key = o_key) ORDER BY o_p",
        # A name both tables have is the subquery's own column.
        "SELECT o_p FROM o WHERE EXISTS (SELECT * FROM l WHERE shared = 2) ORDER BY o_p",
        "SELECT o_p, (SELECT MAX(l_a) FROM l WHERE l_key = o_key) AS m FROM o ORDER BY o_p",
    ]:
        want = lite.execute(sql).fetchall()
        got = db.execute(sql)["columns_dict"]
        assert list(zip(*got.values())) == want, sql
    db.close()


# --- random statements against sqlite3 ---------------------------------------------
# Each statement runs on ZarnDB and on sqlite3 over the same rows; the
# dialect differences are written out on both sides, never papered over:
# NULL placement is always spelled (NULLS FIRST/LAST), `_id` is a column of
# both tables, Booleans come back as 0/1 and floats are compared rounded.

INT_EXPRS = ["i", "-i", "i + 1", "i / 7", "i * 2 - 3", "7", "ABS(i)", "LENGTH(s)", "i % 7", "-i % 4 * 2"]
ANY_EXPRS = INT_EXPRS + ["f", "s", "f * 2", "UPPER(s)", "b"]
CONDS = ["i > 0", "i < 10", "f > 0", "s < 'd'", "i IS NULL", "s IS NOT NULL", "i BETWEEN -20 AND 20",
         "b = TRUE", "b = FALSE", "i IN (1, 2, 3, 4)", "s LIKE '%a%'"]
BOUNDS = ["NULL", "-10", "10", "i", "0", "f"]


class Statements:
    def __init__(self, seed):
        self.rnd = random.Random(seed)

    def pick(self, options):
        return self.rnd.choice(options)

    def where(self):
        r = self.rnd.random()
        if r < 0.4:
            return ""
        if r < 0.8:
            return " WHERE " + self.pick(CONDS)
        return f" WHERE {self.pick(CONDS)} {self.pick(['AND', 'OR'])} {self.pick(CONDS)}"

    def order(self, n):
        """ORDER BY positions over n items, the last one (`_id`) closing ties."""
        keys = self.rnd.sample(range(1, n), self.rnd.randint(0, min(2, n - 1)))
        parts = [f"{k} {self.pick(['ASC', 'DESC'])} NULLS {self.pick(['FIRST', 'LAST'])}" for k in keys]
        return " ORDER BY " + ", ".join(parts + [str(n)])

    def guarded(self):
        return self.pick([
            "CASE WHEN i = 0 THEN NULL ELSE 100 / i END",
            "CASE WHEN i <> 0 THEN 77 / i ELSE -1 END",
            "CASE i WHEN 0 THEN 0 ELSE 1000 / i END",
            "COALESCE(CASE WHEN i = 0 THEN 0 END, 60 / i)",
            "CASE WHEN i IS NULL OR i = 0 THEN 1 WHEN 50 / i > 3 THEN 2 ELSE 3 END",
            "CASE WHEN i <> 0 THEN 77 % i ELSE -1 END",
        ])

    def between(self):
        neg = self.pick(["", "NOT "])
        return f"({self.pick(['i', 'f', '5'])} {neg}BETWEEN {self.pick(BOUNDS)} AND {self.pick(BOUNDS)})"

    def statement(self):
        """(ZarnDB text, sqlite text, ordered, expected result width)"""
        shape = self.rnd.random()
        if shape < 0.25:
            # Positions, repeated output names, guarded errors, BETWEEN with
            # NULL bounds in the select list.
            items = []
            for _ in range(self.rnd.randint(1, 4)):
                kind = self.rnd.random()
                item = (self.guarded() if kind < 0.25 else self.between() if kind < 0.45
                        else self.pick(ANY_EXPRS))
                if self.rnd.random() < 0.3:
                    item += " AS c"  # several items may share it
                items.append(item)
            items.append("_id")
            sql = f"SELECT {', '.join(items)} FROM t{self.where()}{self.order(len(items))}"
            if self.rnd.random() < 0.3:
                sql += f" LIMIT {self.rnd.randint(0, 10)}"
            return sql, sql, True, len(items)
        if shape < 0.4:
            # Grouped with DISTINCT aggregates over expressions, ordered by position.
            key = self.pick(["s", "b", "LENGTH(s)", "UPPER(s)", "i % 3", "i + 1"])
            aggs = [f"{self.pick(['COUNT', 'SUM', 'MIN', 'MAX'])}(DISTINCT {self.pick(INT_EXPRS)})"
                    for _ in range(self.rnd.randint(1, 3))] + ["COUNT(*)"]
            having = f" HAVING COUNT(*) > {self.rnd.randint(0, 5)}" if self.rnd.random() < 0.3 else ""
            sql = (f"SELECT {key}, {', '.join(aggs)} FROM t{self.where()} GROUP BY {key}{having}"
                   f" ORDER BY 1 NULLS FIRST")
            return sql, sql, True, len(aggs) + 1
        if shape < 0.5:
            # Aggregates over the whole table, DISTINCT over expressions.
            aggs = [f"{self.pick(['COUNT', 'SUM', 'AVG', 'MIN', 'MAX'])}(DISTINCT {self.pick(INT_EXPRS)})"
                    for _ in range(self.rnd.randint(1, 4))]
            sql = f"SELECT {', '.join(aggs)} FROM t{self.where()}"
            return sql, sql, True, len(aggs)
        if shape < 0.58:
            col = self.pick(["s", "i / 15", "b", "(i > 0)", "LENGTH(s)", "i % 4"])
            sql = f"SELECT DISTINCT {col} FROM t{self.where()} ORDER BY 1 {self.pick(['ASC', 'DESC'])} NULLS FIRST"
            return sql, sql, True, 1
        if shape < 0.7:
            # Self-joins: each alias is an instance of its own.
            on = self.pick(["a.i = b.i", "a.s = b.s AND a._id < b._id", "a.i = b.i + 1", "a.i < b.i AND a.s = b.s"])
            join = self.pick(["JOIN", "LEFT JOIN"])
            where = self.pick(["", " WHERE a.i > 0", " WHERE b.s IS NULL", " WHERE a.f < b.f"])
            sql = f"SELECT a._id, b._id, a.i, b.s FROM t a {join} t b ON {on}{where}"
            return sql, sql, False, 4
        if shape < 0.8:
            # Correlated subqueries over another alias of the outer table.
            agg = self.pick(["AVG(t2.i)", "MAX(t2.f)", "MIN(t2.i)", "COUNT(*)"])
            link = self.pick(["t2.s = t.s", "t2.i < t.i", "t2.b = t.b", "t2.s = t.s AND t2._id <> t._id"])
            if self.rnd.random() < 0.5:
                sql = f"SELECT _id, (SELECT {agg} FROM t t2 WHERE {link}) FROM t{self.where()}"
            else:
                col = "f" if "f" in agg else "i"
                sql = f"SELECT _id FROM t WHERE {col} > (SELECT {agg} FROM t t2 WHERE {link})"
            return sql, sql, False, None
        if shape < 0.9:
            # Set operations ordered by position.
            a, b = self.pick(INT_EXPRS), self.pick(["k", "-k", "k + 1", "k / 7", "7", "ABS(k)"])
            op = self.pick(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
            sql = (f"SELECT {a}, s FROM t{self.where()} {op} SELECT {b}, w FROM u"
                   f" ORDER BY 2 NULLS FIRST, 1 {self.pick(['ASC', 'DESC'])} NULLS LAST")
            return sql, sql, True, 2
        # SELECT without FROM.
        items = [self.pick(["1 + 2", "COUNT(*)", "5 BETWEEN NULL AND 3", "2 NOT BETWEEN NULL AND 3",
                            "CASE WHEN 1 = 0 THEN 1 / 0 ELSE 2 END", "COALESCE(NULL, 4)", "SUM(DISTINCT 3)",
                            "COUNT(DISTINCT 7)", "'x'", "ABS(-4)"]) for _ in range(self.rnd.randint(1, 3))]
        sql = f"SELECT {', '.join(items)}"
        return sql, sql, True, len(items)


@pytest.mark.parametrize("seed", [31, 32])
def test_random_statements_agree_with_sqlite(pair, seed):
    gen = Statements(seed)
    for _ in range(500):
        sql, lite_sql, ordered, width = gen.statement()
        want = lite_rows(pair.lite, lite_sql)
        cols = pair.db.execute(sql)["columns_dict"]
        if width is not None:
            # Output columns that share a name are all kept.
            assert len(cols) == width, (sql, list(cols))
        n = len(next(iter(cols.values()))) if cols else 0
        got = [tuple(normalise(v[k]) for v in cols.values()) for k in range(n)]
        if ordered:
            assert got == want, sql
        else:
            assert Counter(got) == Counter(want), sql
