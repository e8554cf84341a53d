"""TRUNCATE, SHOW and DESCRIBE through `execute`: a table emptied keeps its
schema and constraints, starts its ids again, and nothing brings the old rows
back, not a flush, a reopen or the write-ahead log."""

import os
import random
import re
import sqlite3

import pytest

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

KINDS = ["file", "memory"]

SCHEMA = ("CREATE TABLE t (id INT PRIMARY KEY, name TEXT NOT NULL, score DOUBLE DEFAULT 1.5, "
          "tag VARCHAR UNIQUE, flag BOOLEAN, day DATE, at TIMESTAMP, v F16_VECTOR, raw BLOB)")


def open_db(tmp_path, kind):
    if kind == "memory":
        return ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    return ZarnStorage(str(tmp_path / "db"))


def count(db, table="t"):
    return db.execute(f"SELECT COUNT(*) FROM {table}")["columns_dict"]["COUNT(*)"][0]


def describe(db, table="t"):
    res = db.execute(f"DESCRIBE {table}")["columns_dict"]
    return list(zip(res["column_name"], res["data_type"]))


def assert_refused(db, sql, message, snapshot):
    """The statement fails with the message and leaves `snapshot()` as it was."""
    before = snapshot()
    with pytest.raises(Exception) as err:
        db.execute(sql)
    assert message in str(err.value)
    assert snapshot() == before


@pytest.fixture(params=KINDS)
def db(request, tmp_path):
    db = open_db(tmp_path, request.param)
    db.execute(SCHEMA)
    db.execute("INSERT INTO t (id, name, tag, flag) VALUES (1, 'a', 'x', true), (2, 'b', 'y', false)")
    return db


def test_describe_and_show_columns(db):
    want = [("id", "Int32"), ("name", "String"), ("score", "Float64"), ("tag", "String"), ("flag", "Bool"),
            ("day", "Date"), ("at", "Timestamp"), ("v", "Float16Vector"), ("raw", "Blob")]
    assert describe(db) == want
    res = db.execute("SHOW COLUMNS FROM t")["columns_dict"]
    assert list(zip(res["column_name"], res["data_type"])) == want
    with pytest.raises(Exception, match="Table 'nope' does not exist"):
        db.execute("DESCRIBE nope")


def test_show_tables_lists_written_and_unwritten_tables(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE b (x INT)")
    db.execute("CREATE TABLE a (x INT)")
    db.execute("INSERT INTO a VALUES (1)")
    assert db.execute("SHOW TABLES")["columns_dict"]["table_name"] == ["a", "b"]
    db.execute("DROP TABLE b")
    assert db.execute("SHOW TABLES")["columns_dict"]["table_name"] == ["a"]
    (tmp_path / "sales").mkdir()
    (tmp_path / "sales" / "q1.zarn").write_bytes(b"")
    (tmp_path / "empty").mkdir()
    assert db.execute("SHOW DATABASES")["columns_dict"]["database_name"] == ["main", "sales"]


def test_truncate_keeps_schema_and_constraints(db):
    before = describe(db)
    assert db.execute("TRUNCATE TABLE t")["rows"] == [[0]]
    assert describe(db) == before
    assert count(db) == 0
    for sql, message in [("INSERT INTO t (id) VALUES (3)", "NOT NULL constraint violated"),
                         ("INSERT INTO t (id, name, tag) VALUES (3, 'c', 'z'), (4, 'd', 'z')", "UNIQUE constraint"),
                         ("INSERT INTO t (id, name) VALUES (5, 'e'), (5, 'f')", "PRIMARY KEY constraint")]:
        with pytest.raises(Exception, match=message):
            db.execute(sql)
    db.execute("INSERT INTO t (id, name, tag) VALUES (1, 'again', 'x')")  # old keys are gone
    res = db.execute("SELECT _id, id, name, score FROM t")["columns_dict"]
    assert res == {"_id": [1], "id": [1], "name": ["again"], "score": [1.5]}


def test_truncate_errors(db):
    with pytest.raises(Exception, match="Table does not exist"):
        db.execute("TRUNCATE TABLE nope")
    with pytest.raises(Exception, match="Invalid database name"):
        db.execute('TRUNCATE TABLE "..".t')
    assert count(db) == 2


def test_truncate_of_an_unwritten_table_creates_nothing(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE u (x INT)")
    assert db.execute("TRUNCATE TABLE u")["rows"] == [[0]]
    assert not (tmp_path / "u.zarn").exists()
    db.execute("INSERT INTO u VALUES (1)")
    assert rows_of(db, "SELECT x FROM u") == [(1,)]


def test_truncate_leaves_nothing_to_resurrect(tmp_path):
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability="safe")
    db.execute(SCHEMA)
    db.execute("INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b')")
    db.execute("UPDATE t SET score = 9 WHERE id = 1")
    db.execute("TRUNCATE TABLE t")
    for suffix in (".wal", ".delta", ".delta.meta", ".deltastore", ".deltastore.tmp"):
        assert not os.path.exists(str(tmp_path / "t.zarn") + suffix), suffix
    leftovers = [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
    assert leftovers == []
    before = describe(db)
    db.close()
    again = ZarnStorage(path)
    assert count(again) == 0
    assert describe(again) == before
    with pytest.raises(Exception, match="NOT NULL"):
        again.execute("INSERT INTO t (id) VALUES (1)")



@pytest.mark.parametrize("statement, fails", [
    ("TRUNCATE TABLE t", False),
    ("INSERT OVERWRITE TABLE t SELECT k AS id, 'n' AS name FROM src", False),
    ("INSERT OVERWRITE TABLE t SELECT k AS id, NULL AS name FROM src", True),
    ("INSERT OVERWRITE TABLE t SELECT 1 AS id, 'n' AS name FROM src", True),
])
def test_truncate_and_overwrite_leave_only_the_tables_own_files(tmp_path, statement, fails):
    db = ZarnStorage(str(tmp_path / "db"), durability="safe")
    db.execute(SCHEMA)
    db.execute("INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b')")
    db.execute("CREATE TABLE src (k INT)")
    db.execute("INSERT INTO src VALUES (5), (6)")
    db.execute("UPDATE t SET score = 9 WHERE id = 1")

    def files():
        return {n for n in os.listdir(tmp_path) if n.startswith("t.")}

    before = files()
    for _ in range(2):
        if fails:
            with pytest.raises(Exception):
                db.execute(statement)
        else:
            db.execute(statement)
    # A rewrite's temporary table file goes with its own side files.
    assert not [n for n in files() if re.search(r"\.zarn\.\d+\.\d+", n)], sorted(files())
    assert files() <= before | {f"t.zarn{suffix}" for suffix in (".stats", ".wal", ".wal.meta", ".lock")}, sorted(files())
    expected = [(1, "a"), (2, "b")] if fails else [] if statement.startswith("TRUNCATE") else [(5, "n"), (6, "n")]
    assert rows_of(db, "SELECT id, name FROM t ORDER BY id") == expected



def generations(body):
    """A child on the database of argv[1] (at "safe") running `body` once per
    generation g, counting from argv[2]."""
    return ('import sys\nfrom zarndb._core import ZarnStorage\n'
            'db = ZarnStorage(sys.argv[1], durability="safe")\n'
            'g = int(sys.argv[2])\nwhile True:\n    g += 1\n' + body)


REPLACER = generations("""
    db.execute(f"INSERT OVERWRITE TABLE t SELECT k, {g} AS g, NULL AS u FROM src")
    # Pending side data of every kind: logged rows, a delete, a cell update.
    db.execute(f"INSERT INTO t (k, g) VALUES (1000, {g}), (1001, {g})")
    db.execute("DELETE FROM t WHERE k = 1")
    db.execute(f"UPDATE t SET u = {g} WHERE k = 2")
    print(g, flush=True)
    db.execute("TRUNCATE TABLE t")
    db.execute(f"INSERT INTO t (k, g) VALUES (7, {g})")
    print(g, flush=True)
""")


def replacer_states(g, keys):
    """Every state the replacer's table passes through in generation g."""
    base = {(k, g, None) for k in keys}
    logged = base | {(1000, g, None), (1001, g, None)}
    deleted = logged - {(1, g, None)}
    updated = (deleted - {(2, g, None)}) | {(2, g, g)}
    return [base, logged, deleted, updated, set(), {(7, g, None)}]


@pytest.mark.quiet
def test_sigkill_during_truncate_and_overwrite_leaves_old_or_new(tmp_path):
    path = str(tmp_path / "db")
    db = ZarnStorage(path)
    db.execute("CREATE TABLE src (k INT)")
    keys = range(1, 41)
    db.execute("INSERT INTO src VALUES " + ", ".join(f"({k})" for k in keys))
    db.execute("CREATE TABLE t (k INT, g INT, u INT)")
    db.close()
    rng = random.Random(7)
    for trial in range(8):
        start = trial * 1000
        lines_before_kill(REPLACER, [path, start], rng.randint(1, 6))
        again = ZarnStorage(path)
        got = set(rows_of(again, "SELECT k, g, u FROM t"))
        again.close()
        gens = {g for _, g, _ in got} or {start + 1}
        assert len(gens) == 1, got
        g = gens.pop()
        assert any(got == state for state in replacer_states(g, keys)), sorted(got)



PARTITIONER = generations("""
    db.execute(f"INSERT OVERWRITE TABLE pt PARTITION (part = 'a') SELECT k, {g} AS g FROM src")
    print(g, flush=True)
""")


@pytest.mark.quiet
def test_sigkill_during_partition_overwrite_leaves_old_or_new(tmp_path):
    path = str(tmp_path / "db")
    db = ZarnStorage(path)
    db.execute("CREATE TABLE src (k INT)")
    db.execute("INSERT INTO src VALUES " + ", ".join(f"({k})" for k in range(1, 41)))
    db.execute("CREATE TABLE pt (k INT, g INT, part TEXT)")
    db.execute("INSERT INTO pt VALUES " + ", ".join(f"({k}, 0, '{p}')" for p in "ab" for k in range(1, 41)))
    db.close()
    rng = random.Random(11)
    for trial in range(6):
        lines_before_kill(PARTITIONER, [path, trial * 1000], rng.randint(1, 6), delay=rng.uniform(0, 0.01))
        again = ZarnStorage(path)
        got = rows_of(again, "SELECT part, k, g FROM pt")
        again.close()
        assert [r for r in got if r[0] == "b"] == [("b", k, 0) for k in range(1, 41)]
        a = [r for r in got if r[0] == "a"]
        assert sorted(k for _, k, _ in a) == list(range(1, 41)) and len({g for _, _, g in a}) == 1, a


# --- filling tables from queries ---------------------------------------------

def null_first(row):
    return [(v is not None, v if v is not None else 0) for v in row]


def rows_of(db, sql):
    res = db.execute(sql)["columns_dict"]
    names = [n for n in res if n != "_id"]
    rows = (tuple(res[n][i] for n in names) for i in range(len(res[names[0]]))) if names else []
    return sorted(rows, key=null_first)


def test_insert_select_takes_the_insert_road(db):
    db.execute("CREATE TABLE src (a INT, b TEXT, c INT)")
    db.execute("INSERT INTO src VALUES (10, 'p', 1), (11, 'q', 2)")
    assert db.execute("INSERT INTO t (id, name) SELECT a, b FROM src")["rows"] == [[2]]
    assert rows_of(db, "SELECT id, name, score FROM t WHERE id >= 10") == [(10, "p", 1.5), (11, "q", 1.5)]
    db.execute("INSERT INTO t (id, name) SELECT a + 100, b FROM src WHERE c = 5")  # no rows, no error
    assert count(db) == 4


# (statement, error text): each must fail and leave t, rows and schema, as it was.
FILL_FAILURES = [
    ("INSERT INTO t (id, name) SELECT a FROM src", "INSERT SELECT returns 1 columns but target has 2 columns"),
    ("INSERT INTO t SELECT a, b FROM src", "INSERT SELECT returns 2 columns but target has 9 columns"),
    ("INSERT INTO t (id, name) SELECT a, b FROM src UNION ALL SELECT 1, 'dup'", "PRIMARY KEY constraint violated"),
    ("INSERT INTO t (id, name) SELECT a, NULL FROM src", "NOT NULL constraint violated"),
    ("INSERT INTO t (id, name) SELECT b, b AS b2 FROM src", "Cannot store str value 'p' in column 'id' (int32)"),
    ("INSERT INTO t (id, name) SELECT a, b FROM nope", "does not exist"),
    ("INSERT OVERWRITE TABLE t SELECT a, b FROM src", "INSERT target column 'a' does not exist"),
    ("INSERT OVERWRITE TABLE t SELECT a AS id, NULL AS name FROM src", "NOT NULL constraint violated"),
    ("INSERT OVERWRITE TABLE t SELECT 1 AS id, b AS name FROM src", "PRIMARY KEY constraint violated"),
    ("INSERT OVERWRITE TABLE t SELECT b AS id, b AS name FROM src", "Cannot store str value 'p' in column 'id' (int32)"),
    ("CREATE TABLE t AS SELECT a FROM src", "Table 't' already exists"),
    ("ALTER TABLE t ADD COLUMN name TEXT", "Column 'name' already exists"),
    ("ALTER TABLE t DROP COLUMN nope", "Column 'nope' not found"),
    ("ALTER TABLE t RENAME COLUMN nope TO other", "Column 'nope' not found"),
    ("ALTER TABLE t RENAME COLUMN name TO tag", "already exists"),
    ("ALTER TABLE nope ADD COLUMN c INT", "Table 'nope' does not exist"),
    ('ALTER TABLE "..".t ADD COLUMN c INT', "Invalid database name"),
]


@pytest.mark.parametrize("sql,message", FILL_FAILURES, ids=[f[0][:50] for f in FILL_FAILURES])
def test_fill_and_alter_failures_leave_the_table_unchanged(db, sql, message):
    db.execute("CREATE TABLE src (a INT, b TEXT)")
    db.execute("INSERT INTO src VALUES (10, 'p'), (11, 'q')")
    assert_refused(db, sql, message, lambda: (describe(db), rows_of(db, "SELECT * FROM t")))


def test_insert_overwrite_replaces_rows_and_keeps_schema(db):
    before = describe(db)
    db.execute("CREATE TABLE src (a INT, b TEXT)")
    db.execute("INSERT INTO src VALUES (10, 'p'), (11, 'q'), (12, 'r')")
    res = db.execute("INSERT OVERWRITE TABLE t SELECT a AS id, b AS name FROM src WHERE a > 10")
    assert res["rows"] == [[2]]
    assert rows_of(db, "SELECT id, name, score FROM t") == [(11, "q", 1.5), (12, "r", 1.5)]
    assert describe(db) == before
    with pytest.raises(Exception, match="PRIMARY KEY"):
        db.execute("INSERT INTO t (id, name) VALUES (11, 'again')")
    db.execute("INSERT INTO t (id, name) VALUES (1, 'old key free again')")


def test_insert_overwrite_creates_and_fills_partitions(db):
    db.execute("CREATE TABLE src (a INT, b TEXT, f DOUBLE, ok BOOLEAN)")
    db.execute("INSERT INTO src VALUES (1, 'p', 0.5, true), (2, 'q', 1.5, false)")
    db.execute("INSERT OVERWRITE TABLE fresh SELECT a, b, f, ok FROM src")
    assert describe(db, "fresh") == [("a", "Int64"), ("b", "String"), ("f", "Float64"), ("ok", "Bool")]
    db.execute("INSERT OVERWRITE TABLE parts PARTITION (day = '2024-01-01') SELECT a, b FROM src")
    db.execute("INSERT OVERWRITE TABLE parts PARTITION (day = '2024-01-02') SELECT a, b FROM src WHERE a = 1")
    db.execute("INSERT OVERWRITE TABLE parts PARTITION (day = '2024-01-01') SELECT a + 10 AS a, b FROM src WHERE a = 2")
    assert rows_of(db, "SELECT * FROM parts") == [(1, "p", "2024-01-02"), (12, "q", "2024-01-01")]


def test_temporary_tables(db, tmp_path):
    db.execute("CREATE TEMP TABLE scratch (a INT)")
    db.execute("INSERT INTO scratch VALUES (5)")
    assert db.execute("CREATE TEMP TABLE picked AS SELECT id, name FROM t WHERE id > 1")["rows"] == [[1]]
    db.execute("CREATE TEMPORARY TABLE none_yet AS SELECT id FROM t WHERE id > 100")
    assert rows_of(db, "SELECT * FROM scratch") == [(5,)]
    assert rows_of(db, "SELECT * FROM picked") == [(2, "b")]
    assert rows_of(db, "SELECT * FROM none_yet") == []
    # Not tables of the database: not listed, and not in its directory.
    assert "picked" not in db.execute("SHOW TABLES")["columns_dict"]["table_name"]
    assert not (tmp_path / "db" / "picked.zarn").exists() and not (tmp_path / "picked.zarn").exists()
    db.execute("DROP TABLE picked")
    with pytest.raises(Exception, match="does not exist"):
        db.execute("SELECT * FROM picked")


def test_pragmas(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"), durability="safe")
    db.execute("CREATE TABLE p (a INT, s TEXT)")
    db.execute("INSERT INTO p VALUES (1, 'x'), (2, 'y')")
    assert db.execute("PRAGMA VERSION")["columns_dict"] == {"version": ["ZarnDB 1.0"]}
    assert db.execute("PRAGMA table_info(p)")["columns_dict"] == {"cid": [0, 1], "name": ["a", "s"],
                                                                  "type": ["Int64", "String"]}
    assert db.execute("PRAGMA stats(p)")["rows"] == [[0]]  # never analysed
    db.execute("ANALYZE TABLE p")
    got = db.execute("PRAGMA stats = p")["columns_dict"]
    assert (got["table"], got["row_count"]) == (["p"], [2])
    check = db.execute("PRAGMA integrity_check(p)")["columns_dict"]
    assert check["check"] == ["file_exists", "header_valid", "storage_open", "schema_valid", "row_count",
                              "data_readable", "wal_valid", "indexes"]
    assert all(s.startswith("ok") for s in check["status"]), check["status"]
    (tmp_path / "short.zarn").write_bytes(b"x" * 100)
    assert db.execute("PRAGMA integrity_check(short)")["columns_dict"]["status"] == [
        "ok", "FAIL: File too small (100 bytes, minimum 128)"]
    for sql, message in [("PRAGMA foo", "Unknown PRAGMA: foo. Supported: integrity_check, table_info, version, stats"),
                         ("PRAGMA table_info", "PRAGMA table_info requires a table name argument"),
                         ("PRAGMA table_info(nope)", "Table 'nope' does not exist")]:
        with pytest.raises(Exception, match=re.escape(message)):
            db.execute(sql)


def test_partition_overwrite_checks_keys_against_the_rows_that_stay(db):
    db.execute("CREATE TABLE keyed (k INT UNIQUE, day TEXT)")
    db.execute("INSERT INTO keyed VALUES (1, 'd1'), (2, 'd2'), (3, 'd1')")
    assert_refused(db, "INSERT OVERWRITE TABLE keyed PARTITION (day = 'd1') SELECT 2 AS k",
                   "UNIQUE constraint violated", lambda: rows_of(db, "SELECT * FROM keyed"))
    # A key of a row the overwrite removes is free for the new rows.
    db.execute("INSERT OVERWRITE TABLE keyed PARTITION (day = 'd1') SELECT 3 AS k")
    assert rows_of(db, "SELECT * FROM keyed") == [(2, "d2"), (3, "d1")]


def test_create_table_as(db):
    db.execute("CREATE TABLE src (a INT, b TEXT, f DOUBLE)")
    db.execute("INSERT INTO src VALUES (1, 'p', 0.5), (2, 'q', 1.5)")
    assert db.execute("CREATE TABLE c AS SELECT a, b, f * 2 AS g FROM src")["rows"] == [[2]]
    assert describe(db, "c") == [("a", "Int64"), ("b", "String"), ("g", "Float64")]
    assert rows_of(db, "SELECT * FROM c") == [(1, "p", 1.0), (2, "q", 3.0)]
    assert db.execute("CREATE TABLE IF NOT EXISTS c AS SELECT a FROM src")["rows"] == [[0]]
    assert db.execute("SELECT _id FROM c")["columns_dict"]["_id"] == [1, 2]
    db.execute("CREATE TABLE e AS SELECT a FROM src WHERE a > 100")
    assert describe(db, "e") == [("a", "Int64")]


# --- INSERT SELECT, INSERT OVERWRITE and ON CONFLICT against sqlite3 ------------

def rounded(rows):
    return [tuple(round(v, 6) if isinstance(v, float) else v for v in row) for row in rows]


def against_sqlite(tmp_path, kind, ddl):
    """A ZarnDB database of `kind` and a sqlite3 one, both given `ddl`."""
    db = open_db(tmp_path, kind)
    lite = sqlite3.connect(":memory:")
    for sql in ddl:
        db.execute(sql)
        lite.execute(sql)
    return db, lite


def same_as_sqlite(db, lite, sql, tables):
    assert db.execute(sql)["rows"][0][0] == lite.execute(sql).rowcount, sql
    for table in tables:
        want = sorted(lite.execute(f"SELECT * FROM {table}").fetchall(), key=null_first)
        assert rounded(rows_of(db, f"SELECT * FROM {table}")) == rounded(want), sql

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(3))
def test_fills_match_sqlite(tmp_path, kind, seed):
    rnd = random.Random(seed)
    db, lite = against_sqlite(tmp_path, kind, ["CREATE TABLE s (k INT, f DOUBLE, w TEXT)",
                                               "CREATE TABLE d (k INT, f DOUBLE, w TEXT)"])
    words = ["ant", "bee", "cat"]
    for step in range(40):
        pick = rnd.random()
        if pick < 0.4:
            vals = ", ".join(f"({rnd.randint(0, 50)}, {rnd.uniform(-5, 5):.3f}, '{rnd.choice(words)}')"
                             for _ in range(rnd.randint(1, 4)))
            sql = f"INSERT INTO s VALUES {vals}"
        elif pick < 0.7:
            sql = (f"INSERT INTO d (k, f, w) SELECT k + {rnd.randint(0, 9)}, f * 2, w FROM s "
                   f"WHERE k < {rnd.randint(0, 50)}")
        elif pick < 0.85:
            sql = f"DELETE FROM d WHERE w = '{rnd.choice(words)}'"
        else:
            sql = f"UPDATE s SET f = f + 1 WHERE k > {rnd.randint(0, 50)}"
        same_as_sqlite(db, lite, sql, ("s", "d"))
    # Overwrite: sqlite has no such statement, so its rows are replaced by hand.
    db.execute("INSERT OVERWRITE TABLE d SELECT k, f, w FROM s WHERE k > 20")
    lite.execute("DELETE FROM d")
    lite.execute("INSERT INTO d SELECT k, f, w FROM s WHERE k > 20")
    assert rounded(rows_of(db, "SELECT * FROM d")) == rounded(sorted(lite.execute("SELECT * FROM d").fetchall()))


# --- ALTER TABLE -------------------------------------------------------------

def test_alter_add_drop_rename(db):
    db.execute("UPDATE t SET score = 7 WHERE id = 2")  # a pending cell update is folded, not lost
    assert db.execute("ALTER TABLE t ADD COLUMN extra INT")["rows"] == [[0]]
    assert db.execute("SELECT id, extra FROM t")["columns_dict"] == {"id": [1, 2], "extra": [None, None]}
    db.execute("ALTER TABLE t RENAME COLUMN score TO points")
    db.execute("ALTER TABLE t DROP COLUMN raw")
    cols = [c for c, _ in describe(db)]
    assert cols == ["id", "name", "points", "tag", "flag", "day", "at", "v", "extra"]
    assert rows_of(db, "SELECT id, points FROM t") == [(1, 1.5), (2, 7.0)]
    db.execute("INSERT INTO t (id, name, extra) VALUES (3, 'c', 5)")
    assert rows_of(db, "SELECT id, points, extra FROM t WHERE id = 3") == [(3, 1.5, 5)]


def test_alter_of_an_unwritten_table(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE u (x INT NOT NULL)")
    db.execute("ALTER TABLE u ADD COLUMN y TEXT")
    db.execute("INSERT INTO u VALUES (1, 'a')")
    assert describe(db, "u") == [("x", "Int32"), ("y", "String")]
    with pytest.raises(Exception, match="NOT NULL"):
        db.execute("INSERT INTO u (y) VALUES ('b')")


# --- CHECK and FOREIGN KEY ---------------------------------------------------

@pytest.fixture(params=KINDS)
def keyed(request, tmp_path):
    db = open_db(tmp_path, request.param)
    db.execute("CREATE TABLE parent (pid INT PRIMARY KEY, label TEXT)")
    db.execute("CREATE TABLE child (cid INT, pid INT REFERENCES parent(pid), qty INT CHECK (qty > 0))")
    db.execute("INSERT INTO parent VALUES (1, 'one'), (2, 'two'), (3, 'three')")
    db.execute("INSERT INTO child VALUES (10, 1, 5), (11, NULL, 1), (12, 2, NULL)")
    return db


KEY_FAILURES = [
    ("INSERT INTO child VALUES (13, 3, 0)", "CHECK constraint violated: qty > 0 (column 'qty', row 1)"),
    ("INSERT INTO child VALUES (13, 3, 1), (14, 3, -2)", "CHECK constraint violated: qty > 0 (column 'qty', row 2)"),
    ("UPDATE child SET qty = qty - 5", "CHECK constraint violated: qty > 0"),
    ("INSERT INTO child VALUES (13, 9, 1)",
     "FOREIGN KEY constraint violated: value in column 'pid' not found in parent.pid (row 1)"),
    ("UPDATE child SET pid = 7 WHERE cid = 11", "FOREIGN KEY constraint violated: value in column 'pid' not found"),
    ("INSERT INTO child SELECT 13, 8, 1", "FOREIGN KEY constraint violated"),
    ("DELETE FROM parent WHERE pid = 1",
     "FOREIGN KEY constraint violated: cannot delete from 'parent' \u2014 value referenced by 'child.pid'"),
    ("DELETE FROM parent", "cannot delete from 'parent'"),
]


@pytest.mark.parametrize("sql,message", KEY_FAILURES, ids=[f[0][:50] for f in KEY_FAILURES])
def test_key_and_check_failures_change_nothing(keyed, sql, message):
    assert_refused(keyed, sql, message,
                   lambda: (rows_of(keyed, "SELECT * FROM parent"), rows_of(keyed, "SELECT * FROM child")))


def test_keys_and_checks_that_pass(keyed):
    keyed.execute("INSERT INTO child (cid, pid) VALUES (13, 3)")  # an absent CHECK column passes
    with pytest.raises(Exception, match="cannot delete from 'parent'"):
        keyed.execute("DELETE FROM parent WHERE pid = 3")
    keyed.execute("DELETE FROM child WHERE pid = 3")
    assert keyed.execute("DELETE FROM parent WHERE pid = 3")["rows"] == [[1]]  # no longer referenced
    assert keyed.execute("UPDATE child SET qty = 2 WHERE cid = 10")["rows"] == [[1]]
    keyed.execute("CREATE TABLE orphan (x INT REFERENCES nope(id))")
    with pytest.raises(Exception, match="FOREIGN KEY: referenced table 'nope' does not exist"):
        keyed.execute("INSERT INTO orphan VALUES (1)")


# --- ON CONFLICT against sqlite3 ---------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(3))
def test_on_conflict_matches_sqlite(tmp_path, kind, seed):
    rnd = random.Random(seed)
    db, lite = against_sqlite(tmp_path, kind, ["CREATE TABLE u (k INT UNIQUE, n INT, w TEXT)"])
    for step in range(30):
        # Keys repeat within a statement: later rows see the earlier ones.
        # A NULL key never conflicts.
        vals = ", ".join(f"({rnd.choice([*range(9), 'NULL'])}, {rnd.randint(0, 99)}, '{rnd.choice('abc')}')"
                         for _ in range(rnd.randint(1, 5)))
        action = rnd.choice(["DO NOTHING", "DO UPDATE SET n = excluded.n", "DO UPDATE SET n = n + excluded.n, w = 'z'"])
        sql = f"INSERT INTO u (k, n, w) VALUES {vals} ON CONFLICT (k) {action}"
        same_as_sqlite(db, lite, sql, ("u",))


def test_on_conflict_errors_and_defaults(db):
    with pytest.raises(Exception, match="ON CONFLICT column 'nope' does not exist"):
        db.execute("INSERT INTO t (id, name) VALUES (5, 'e') ON CONFLICT (nope) DO NOTHING")
    res = db.execute("INSERT INTO t (id, name) VALUES (1, 'a2'), (5, 'e'), (5, 'e2') "
                     "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name")
    assert res["rows"] == [[3]]
    assert rows_of(db, "SELECT id, name FROM t") == [(1, "a2"), (2, "b"), (5, "e2")]
    assert db.execute("INSERT INTO t (id, name) VALUES (1, 'x'), (2, 'y') ON CONFLICT (id) DO NOTHING")["rows"] == [[0]]
