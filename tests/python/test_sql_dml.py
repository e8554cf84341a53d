"""CREATE TABLE, DROP TABLE, INSERT VALUES, UPDATE and DELETE through `execute`:
their errors leave the table as it was, random statement sequences leave the
same rows as sqlite3, and SQL writes and the row API see each other's rows,
also after a flush and in a new process."""

import os
import random
import sqlite3
import subprocess
import sys

import pytest

from zarndb._core import ZarnStorage

KINDS = ["file", "memory"]


def open_db(tmp_path, kind):
    if kind == "memory":
        return ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    return ZarnStorage(str(tmp_path / "db"))


def rows_of(db, table="t"):
    res = db.execute(f"SELECT * FROM {table}")["columns_dict"]
    names = [n for n in res if n != "_id"]
    return sorted(tuple(res[n][i] for n in names) for i in range(len(res["_id"])))


@pytest.fixture(params=KINDS)
def db(request, tmp_path):
    db = open_db(tmp_path, request.param)
    db.execute("CREATE TABLE t (id INT PRIMARY KEY, name TEXT NOT NULL, score DOUBLE DEFAULT 1.5, "
               "tag VARCHAR UNIQUE, flag BOOLEAN, day DATE)")
    db.execute("INSERT INTO t (id, name, tag, flag, day) VALUES (1, 'a', 'x', true, '2024-05-01'), "
               "(2, 'b', 'y', false, NULL)")
    return db


# (statement, error text): each must fail and leave t unchanged.
FAILURES = [
    ("CREATE TABLE t (a INT)", "Table 't' already exists"),
    ("CREATE TABLE u (a INT, a TEXT)", "Column 'a' already exists"),
    ("CREATE TABLE u (a INT CHECK (a >))", "CHECK constraint of column 'a' is not a valid condition"),
    ("DROP TABLE nope", "Table 'nope' does not exist"),
    ("INSERT INTO nope VALUES (1)", "table 'nope' does not exist"),
    ("INSERT INTO t (id, nope) VALUES (3, 1)", "INSERT target column 'nope' does not exist"),
    ("INSERT INTO t (_id) VALUES (3)", "INSERT target column '_id' does not exist"),
    ("INSERT INTO t (id, id) VALUES (3, 3)", "INSERT target column 'id' is specified more than once"),
    ("INSERT INTO t (id, name) VALUES (3, 'c'), (4)", "INSERT row 2 has 1 values but 2 target columns"),
    ("INSERT INTO t (id, name) VALUES (3, NULL)", "NOT NULL constraint violated: column 'name' cannot be NULL (row 1)"),
    ("INSERT INTO t (id) VALUES (3)", "NOT NULL constraint violated: column 'name' has no value and no DEFAULT"),
    ("INSERT INTO t (id, name) VALUES (3, 'c'), (1, 'd')", "PRIMARY KEY constraint violated: duplicate value in column 'id'"),
    ("INSERT INTO t (id, name, tag) VALUES (3, 'c', 'z'), (4, 'd', 'z')", "UNIQUE constraint violated: duplicate value in column 'tag'"),
    ("INSERT INTO t (id, name) VALUES (3, 'c'), ('four', 'd')", "Cannot store str value 'four' in column 'id' (int32) at row 2"),
    ("INSERT INTO t (id, name) VALUES (2.5, 'c')", "Cannot store float value 2.5 in column 'id' (int32) at row 1"),
    ("INSERT INTO t (id, name, flag) VALUES (3, 'c', 1)", "Cannot store int value 1 in column 'flag' (bool) at row 1"),
    ("INSERT INTO t (id, name, day) VALUES (3, 'c', 'not a day')", "in column 'day' (date) at row 1"),
    ("INSERT INTO t (id, name, score) VALUES (3, 'c', 'high')", "Cannot store str value 'high' in column 'score' (float64)"),
    ("UPDATE t SET _id = 5", "UPDATE cannot assign to internal _id"),
    ("UPDATE t SET nope = 5", "UPDATE column 'nope' does not exist"),
    ("UPDATE t SET name = NULL WHERE id = 2", "NOT NULL constraint violated: column 'name' cannot be NULL"),
    ("UPDATE t SET id = 1 WHERE id = 2", "PRIMARY KEY constraint violated: duplicate value in column 'id'"),
    ("UPDATE t SET tag = 'same'", "UNIQUE constraint violated: duplicate value in column 'tag'"),
    ("UPDATE t SET score = 0.5, id = name", "Cannot store str value 'a' in column 'id' (int32) at row 1"),
    ("UPDATE t SET flag = 1", "Cannot store int value 1 in column 'flag' (bool)"),
    ("UPDATE nope SET a = 1", "table 'nope' does not exist"),
    ("DELETE FROM nope", "table 'nope' does not exist"),
    ('CREATE TABLE "..".x (a INT)', "Invalid database name"),
    ('CREATE TABLE "/etc/x".t (a INT)', "Invalid database name '/etc/x'"),
    ('INSERT INTO "..".t VALUES (1)', "Invalid database name"),
    ('DROP TABLE "/tmp".t', "Invalid database name '/tmp'"),
    ('CREATE TABLE "a/b" (a INT)', "Invalid table name 'a/b'"),
    ('DELETE FROM ".."', "must not be '.' or '..'"),
]


@pytest.mark.parametrize("sql,message", FAILURES, ids=[f[0][:40] for f in FAILURES])
def test_failures_leave_the_table_unchanged(db, sql, message):
    before = rows_of(db)
    with pytest.raises(Exception, match=None) as err:
        db.execute(sql)
    assert message in str(err.value)
    assert rows_of(db) == before


def test_nul_in_a_name_is_refused(db, tmp_path):
    with pytest.raises(Exception, match="NUL"):
        db.execute('CREATE TABLE "a\x00b" (a INT)')


def test_hostile_names_create_nothing_outside_the_root(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    outside_before = sorted(os.listdir(tmp_path))
    db = ZarnStorage(str(root / "db"))
    for sql in ['CREATE TABLE "..".x (a INT)', f'CREATE TABLE "{tmp_path}".x (a INT)',
                'CREATE TABLE "a/../../x" (a INT)', 'DROP TABLE IF EXISTS "..".x']:
        with pytest.raises(Exception, match="Invalid (database|table) name"):
            db.execute(sql)
    assert sorted(os.listdir(tmp_path)) == outside_before
    assert not (tmp_path / "x.zarn").exists()


def test_create_defaults_types_and_drop(db):
    db.execute("CREATE TABLE IF NOT EXISTS t (z INT)")  # left unchanged
    assert db.execute("INSERT INTO t (id, name, tag) VALUES (3, 'c', NULL), (4, 'd', NULL)")["rows"] == [[2]]
    assert rows_of(db) == [
        (1, "a", 1.5, "x", True, rows_of(db)[0][5]),
        (2, "b", 1.5, "y", False, None),
        (3, "c", 1.5, None, None, None),
        (4, "d", 1.5, None, None, None),
    ]
    db.execute("CREATE TABLE u (n INT, f FLOAT, big UBIGINT, s TEXT DEFAULT 'x' DEFAULT 'y', d DATE)")
    db.execute("INSERT INTO u VALUES (7, 2, 9223372036854775807, DEFAULT, '2024-05-01')")
    assert db.execute("SELECT n, f, big, s FROM u")["columns_dict"] == {
        "n": [7], "f": [2.0], "big": [9223372036854775807], "s": ["x"]}
    db.execute("DROP TABLE u")
    with pytest.raises(Exception, match="does not exist"):
        db.execute("SELECT * FROM u")
    db.execute("DROP TABLE IF EXISTS u")
    db.execute("CREATE TABLE u (n INT)")  # a dropped table's rows never come back
    assert rows_of(db, "u") == []


def test_update_and_delete_answers(db):
    assert db.execute("UPDATE t SET score = score * 2 + id, name = name WHERE id = 2")["rows"] == [[1]]
    assert db.execute("UPDATE t SET tag = NULL WHERE id > 100")["rows"] == [[0]]
    assert db.execute("UPDATE t SET id = id + 10")["rows"] == [[2]]  # keys moved together, no collision
    assert [r[:3] for r in rows_of(db)] == [(11, "a", 1.5), (12, "b", 5.0)]
    assert db.execute("DELETE FROM t WHERE flag = true")["rows"] == [[1]]
    assert db.execute("DELETE FROM t WHERE id = 999")["rows"] == [[0]]
    assert db.execute("DELETE FROM t")["rows"] == [[1]]
    assert rows_of(db) == []


def test_orphan_table_file_is_replaced_not_adopted(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (a INT)")
    db.execute("INSERT INTO t VALUES (1), (2)")
    db.use_table("t")
    db.flush()
    # Unregister t behind the table's back: its file stays, as after a crash
    # between the catalog change and the file removal.
    data = (tmp_path / "t.zarn").read_bytes()
    db.execute("DROP TABLE t")
    (tmp_path / "t.zarn").write_bytes(data)
    db.execute("CREATE TABLE t (b TEXT)")
    assert db.execute("SELECT * FROM t")["columns_dict"] == {"_id": [], "b": []}


# --- random statements against sqlite3 -------------------------------------

WORDS = ["ant", "bee", "cat", "dog", None]


def random_statement(rnd, next_id):
    pick = rnd.random()
    def where():
        return rnd.choice([
            f"k < {rnd.randint(0, 40)}", f"s = '{rnd.choice(WORDS[:-1])}'", "s IS NULL", f"f > {rnd.uniform(-5, 5):.2f}",
            f"k BETWEEN {rnd.randint(0, 20)} AND {rnd.randint(20, 40)}", "b = true", "b = false", f"k * 3 < {rnd.randint(0, 60)}",
        ])
    def lit(v):
        return "NULL" if v is None else f"'{v}'"
    if pick < 0.45:
        rows = []
        for _ in range(rnd.randint(1, 4)):
            rows.append(f"({next_id[0]}, {rnd.uniform(-9, 9):.3f}, {lit(rnd.choice(WORDS))}, "
                        f"{rnd.choice(['true', 'false', 'NULL'])})")
            next_id[0] += 1
        return "INSERT INTO t (k, f, s, b) VALUES " + ", ".join(rows)
    if pick < 0.8:
        sets = rnd.choice([
            f"f = f + {rnd.randint(1, 5)}", f"s = {lit(rnd.choice(WORDS))}", "b = (b = false)", "f = k * 2, s = 'x'",
            f"k = k + 1000", "s = NULL, f = NULL",
        ])
        return f"UPDATE t SET {sets}" + (f" WHERE {where()}" if rnd.random() < 0.8 else "")
    return "DELETE FROM t" + (f" WHERE {where()}" if rnd.random() < 0.9 else "")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(4))
def test_random_writes_match_sqlite(tmp_path, kind, seed):
    rnd = random.Random(seed)
    db = open_db(tmp_path, kind)
    lite = sqlite3.connect(":memory:")
    ddl = "CREATE TABLE t (k INT, f DOUBLE, s TEXT, b BOOLEAN)"
    db.execute(ddl)
    lite.execute(ddl)
    next_id = [0]
    for step in range(60):
        sql = random_statement(rnd, next_id)
        got = db.execute(sql)["rows"][0][0]
        want = lite.execute(sql).rowcount
        assert got == want, sql
        if step % 15 == 14 and kind == "file":
            db.use_table("t")
            db.flush()
    mine = [(k, None if f is None else round(f, 6), s, b) for k, f, s, b in rows_of(db)]
    theirs = sorted(((k, None if f is None else round(f, 6), s, None if b is None else bool(b))
                     for k, f, s, b in lite.execute("SELECT k, f, s, b FROM t")),
                    key=lambda r: tuple((x is None, x) for x in r))
    mine.sort(key=lambda r: tuple((x is None, x) for x in r))
    assert mine == theirs


# --- SQL writes and the row API on one table -------------------------------

REOPEN = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("t")
res = db.execute("SELECT * FROM t")["columns_dict"]
print(sorted(zip(res["k"], res["s"])), db.row_count())
"""


def test_sql_and_row_api_agree_across_flush_and_processes(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (k INT, s TEXT)")
    db.use_table("t")
    ids = [db.store({"k": i, "s": f"r{i}"}) for i in range(5)]
    assert db.execute("UPDATE t SET s = 'up' WHERE k >= 3")["rows"] == [[2]]
    assert db.retrieve(ids[3])["s"] == "up"
    db.execute("INSERT INTO t VALUES (10, 'sql')")
    db.delete(ids[0])
    db.replace(ids[1], {"k": 1, "s": "replaced"})
    assert db.execute("DELETE FROM t WHERE k = 2")["rows"] == [[1]]
    assert db.row_count() == 4
    expected = [(1, "replaced"), (3, "up"), (4, "up"), (10, "sql")]
    assert sorted((r[0], r[1]) for r in rows_of(db)) == expected
    db.flush()
    assert db.execute("UPDATE t SET k = k + 1 WHERE s = 'up'")["rows"] == [[2]]
    expected = [(1, "replaced"), (4, "up"), (5, "up"), (10, "sql")]
    assert sorted((r[0], r[1]) for r in rows_of(db)) == expected
    db.flush()
    out = subprocess.run([sys.executable, "-c", REOPEN, str(tmp_path / "db")], capture_output=True, text=True,
                         env={**os.environ}, check=True).stdout
    assert out.strip() == f"{expected} 4"
    again = ZarnStorage(str(tmp_path / "db"))
    again.use_table("t")
    assert again.execute("DELETE FROM t WHERE k = 10")["rows"] == [[1]]
    assert again.row_count() == 3


# Pending cell updates of dates and timestamps are shown by every read: the
# plain scan, a filtered read and a grouped scan; an in-memory table keeps
# them too.
@pytest.mark.parametrize("kind", ["file", "memory"])
def test_updated_dates_and_timestamps_reach_every_read(tmp_path, kind):
    db = open_db(tmp_path, kind)
    db.execute("CREATE TABLE k (i INT, d DATE, ts TIMESTAMP)")
    db.execute("INSERT INTO k VALUES (1, '2024-01-02', '2024-01-02 03:04:05'), (2, '2024-01-03', NULL)")
    before = db.execute("SELECT d, ts FROM k WHERE i = 1")["columns_dict"]
    db.execute("UPDATE k SET d = '2025-05-05', ts = '2025-01-01 00:00:00' WHERE i = 1")
    after = db.execute("SELECT d, ts FROM k WHERE i = 1")["columns_dict"]
    assert after["d"] != before["d"] and after["ts"] != before["ts"]
    assert db.execute("SELECT * FROM k")["columns_dict"]["d"][0] == after["d"][0]
    for grouping in ["SELECT d, COUNT(*) FROM k GROUP BY d", "SELECT d, COUNT(*) FROM k WHERE i > 0 GROUP BY d"]:
        assert after["d"][0] in db.execute(grouping)["columns_dict"]["d"], grouping



@pytest.mark.parametrize("kind", ["file", "memory"])
@pytest.mark.parametrize("flushed", [False, True])
def test_an_updated_vector_reaches_every_read(tmp_path, flushed, kind):
    db = open_db(tmp_path, kind)
    db.create_table("v")
    db.use_table("v")
    db.store_batch([{"k": 1, "v": [0.0, 0.0, 0.0, 0.0]}, {"k": 2, "v": [1.0, 1.0, 1.0, 1.0]}])
    if flushed:
        db.flush()
    db.execute("UPDATE v SET v = '[1,2,3,4]' WHERE k = 1")
    for sql in ["SELECT k, v FROM v", "SELECT k, v FROM v WHERE k > 0", "SELECT k, v FROM v WHERE k = 1"]:
        got = db.execute(sql)["columns_dict"]
        by_key = dict(zip(got["k"], got["v"]))
        assert by_key[1] == [1.0, 2.0, 3.0, 4.0], sql

# Changes that write the table file anew while SQL updates of vectors, dates
# and timestamps wait beside it, which the new rows do not take as they are.
REWRITES = {
    "replace": lambda db, ids: db.replace(ids[0], {"k": 0, "x": 7, "v": [5.0, 5.0]}),
    "replace_twice": lambda db, ids: [db.replace(ids[0], {"k": 0, "x": n, "v": [5.0, 5.0]}) for n in (7, 8)],
    "add_column": lambda db, ids: db.add_column("y", "int"),
    "drop_column": lambda db, ids: db.drop_column("x"),
    "alter_table_drop_column": lambda db, ids: db.execute("ALTER TABLE t DROP COLUMN x"),
    "mostly_dead": lambda db, ids: (db.execute("DELETE FROM t WHERE k > 1"), db.flush()),
}


@pytest.mark.parametrize("rewrite", sorted(REWRITES))
def test_pending_vector_date_and_timestamp_updates_outlive_a_rewrite(tmp_path, rewrite):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (k INT, x INT, v FLOAT32_VECTOR, d DATE, ts TIMESTAMP)")
    db.use_table("t")
    ids = db.store_batch([{"k": k, "x": k, "v": [0.0, float(k)]} for k in range(8)])
    db.flush()
    db.execute("UPDATE t SET v = '[9, 9]', d = '2020-02-02', ts = '2020-02-02 01:02:03' WHERE k = 1")
    sql = "SELECT k, v, d, ts FROM t WHERE k = 1"
    want = db.execute(sql)["columns_dict"]
    assert want["v"] == [[9.0, 9.0]] and want["d"][0] is not None and want["ts"][0] is not None
    REWRITES[rewrite](db, ids)
    assert db.execute(sql)["columns_dict"] == want
    db.flush()
    db.close()
    again = ZarnStorage(str(tmp_path / "db"))
    assert again.execute(sql)["columns_dict"] == want
    again.close()


@pytest.mark.parametrize("assignment", ["s = NULL", "n = NULL", "d = '2021-03-04'", "ts = '2021-03-04 05:06:07'"])
def test_updated_cells_are_folded_by_a_rewrite(tmp_path, assignment):
    # A NULL, a date or a timestamp written over a stored cell used to stay
    # pending beside the rewritten file, and TRUNCATE then failed.
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (k INT, s TEXT, n BIGINT, d DATE, ts TIMESTAMP)")
    db.use_table("t")
    db.store_batch([{"k": k, "s": f"s{k}", "n": k} for k in range(8)])
    db.flush()
    db.execute(f"UPDATE t SET {assignment} WHERE k = 3")
    sql = "SELECT * FROM t ORDER BY k"
    want = db.execute(sql)["columns_dict"]
    db.add_column("extra", "int")
    got = db.execute(sql)["columns_dict"]
    assert got.pop("extra") == [None] * 8 and got == want
    db.close()
    again = ZarnStorage(str(tmp_path / "db"))
    again.use_table("t")
    got = again.execute(sql)["columns_dict"]
    assert got.pop("extra") == [None] * 8 and got == want
    again.execute("TRUNCATE TABLE t")
    assert again.execute("SELECT COUNT(*) AS n FROM t")["columns_dict"]["n"] == [0]
    again.close()


WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[3])
p = int(sys.argv[2])
for i in range(25):
    db.execute("UPDATE t SET v = v + 1")
    db.execute(f"DELETE FROM t WHERE k = {p * 100 + i}")
"""


@pytest.mark.quiet
@pytest.mark.parametrize("durability", ["fast", "safe"])
def test_two_processes_updating_and_deleting_lose_nothing(tmp_path, durability):
    db = ZarnStorage(str(tmp_path / "db"), durability=durability)
    db.execute("CREATE TABLE t (k INT, v INT)")
    db.execute("INSERT INTO t (k, v) VALUES " + ", ".join(f"({k}, 0)" for k in range(300)))
    db.close()
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(tmp_path / "db"), str(p), durability])
             for p in range(2)]
    assert [p.wait() for p in procs] == [0, 0]
    # Every increment of both processes reached every row that stayed.
    gone = {p * 100 + i for p in range(2) for i in range(25)}
    again = ZarnStorage(str(tmp_path / "db"), durability=durability)
    assert rows_of(again) == [(k, 50) for k in range(300) if k not in gone]


# (SQL column type, SQL literal, the same value in Python): values the column
# cannot hold.
UNHOLDABLE = [("BIGINT", "2.5", 2.5), ("BIGINT", "true", True), ("DOUBLE", "'x'", "x"),
              ("DOUBLE", "9007199254740993", 2**53 + 1), ("BOOLEAN", "1", 1), ("DATE", "'someday'", "someday"),
              ("INT", "1e30", 1e30)]


@pytest.mark.parametrize("sql_type,literal,value", UNHOLDABLE, ids=[f"{u[1]} into {u[0]}" for u in UNHOLDABLE])
def test_insert_update_and_the_row_api_refuse_alike(tmp_path, sql_type, literal, value):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute(f"CREATE TABLE u (c {sql_type}, k INT)")
    db.execute("INSERT INTO u (k) VALUES (0)")
    messages = []
    for road in (lambda: db.execute(f"INSERT INTO u (c, k) VALUES ({literal}, 1)"),
                 lambda: db.execute(f"UPDATE u SET c = {literal} WHERE k = 0"),
                 lambda: db.store({"c": value, "k": 2})):
        db.use_table("u")
        with pytest.raises(Exception) as err:
            road()
        # Statements count rows from 1, the row API from 0.
        messages.append(str(err.value).split(" at row ")[0])
    assert messages[0].startswith("Cannot store ") and len(set(messages)) == 1, messages
    assert db.execute("SELECT k, c FROM u")["columns_dict"] == {"k": [0], "c": [None]}
