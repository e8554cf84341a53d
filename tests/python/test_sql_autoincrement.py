"""AUTOINCREMENT: a row that leaves the column out or gives NULL gets one
more than the largest value of the column (1 in an empty table), NOT NULL or
not, on every INSERT road and in transactions; two processes inserting at
once never get one value twice."""

import sqlite3
import subprocess
import sys

import pytest

from sql_rows import storage_of_kind

SCRIPT = [
    "INSERT INTO t (s) VALUES ('a')",
    "INSERT INTO t (s) VALUES ('b'), ('c')",
    "INSERT INTO t VALUES (NULL, 'd')",
    "INSERT INTO t VALUES (10, 'e')",
    "INSERT INTO t (s) VALUES ('f')",
    "DELETE FROM t WHERE id = 11",
    "INSERT INTO t (id, s) VALUES (NULL, 'g'), (20, 'h'), (NULL, 'i')",
    "UPDATE t SET id = 30 WHERE s = 'a'",
    "INSERT INTO t (s) VALUES ('j')",
]


@pytest.mark.parametrize("constraints", ["AUTOINCREMENT", "NOT NULL AUTOINCREMENT", "PRIMARY KEY AUTOINCREMENT"])
def test_values_follow_the_largest(storage_road, constraints):
    db, run = storage_road
    run(db, f"CREATE TABLE t (id INTEGER {constraints}, s TEXT)")
    for sql in SCRIPT:
        run(db, sql)
    got = run(db, "SELECT s, id FROM t ORDER BY s")
    # sqlite's max + 1 rule (the rowid alias without AUTOINCREMENT), which
    # gives what the rows above need: the largest at each insert, plus one.
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    for sql in SCRIPT:
        lite.execute(sql)
    want = lite.execute("SELECT s, id FROM t ORDER BY s").fetchall()
    assert list(zip(got["s"], got["id"])) == want


def test_an_empty_table_starts_at_one_and_default_does_not_apply(storage_road):
    db, run = storage_road
    run(db, "CREATE TABLE t (id BIGINT NOT NULL AUTOINCREMENT, s TEXT)")
    run(db, "INSERT INTO t (s) VALUES ('x')")
    assert run(db, "SELECT id FROM t") == {"id": [1]}
    run(db, "DELETE FROM t")
    run(db, "INSERT INTO t (s) VALUES ('y')")
    assert run(db, "SELECT id FROM t") == {"id": [1]}


def test_other_roads_apply_it(tmp_path):
    db = storage_of_kind("file", tmp_path)
    db.execute("CREATE TABLE t (id INTEGER NOT NULL AUTOINCREMENT, k INTEGER UNIQUE, s TEXT)")
    db.execute("CREATE TABLE src (k INTEGER, s TEXT)")
    db.execute("INSERT INTO src VALUES (1, 'a'), (2, 'b')")
    db.execute("INSERT INTO t (k, s) SELECT k, s FROM src")
    db.execute("INSERT INTO t (k, s) VALUES (2, 'b2'), (3, 'c') ON CONFLICT (k) DO UPDATE SET s = excluded.s")
    csv = tmp_path / "rows.csv"
    csv.write_text("k,s\n4,d\n5,e\n")
    db.execute(f"COPY t FROM '{csv}' (HEADER)")
    got = db.execute("SELECT k, id, s FROM t ORDER BY k")["columns_dict"]
    assert got == {"k": [1, 2, 3, 4, 5], "id": [1, 2, 3, 4, 5], "s": ["a", "b2", "c", "d", "e"]}


def test_transactions_take_their_values_at_commit(tmp_path):
    db = storage_of_kind("file", tmp_path)
    db.execute("CREATE TABLE t (id INTEGER NOT NULL AUTOINCREMENT, s TEXT)")
    db.execute("INSERT INTO t (s) VALUES ('first')")
    db.execute("BEGIN")
    db.execute("INSERT INTO t (s) VALUES ('in txn 1')")
    db.execute("INSERT INTO t (s, id) VALUES ('in txn 2', NULL), ('in txn 3', 7)")
    db.execute("INSERT INTO t (s) VALUES ('in txn 4')")
    db.execute("COMMIT")
    got = db.execute("SELECT id, s FROM t ORDER BY id")["columns_dict"]
    assert got == {"id": [1, 2, 3, 7, 8], "s": ["first", "in txn 1", "in txn 2", "in txn 3", "in txn 4"]}
    db.execute("BEGIN")
    db.execute("INSERT INTO t (s) VALUES ('rolled back')")
    db.execute("ROLLBACK")
    db.execute("INSERT INTO t (s) VALUES ('after')")
    assert db.execute("SELECT MAX(id) AS m FROM t")["columns_dict"] == {"m": [9]}


def test_a_narrow_column_refuses_the_value_past_its_end(storage_road):
    db, run = storage_road
    run(db, "CREATE TABLE t (id TINYINT AUTOINCREMENT, s TEXT)")
    run(db, "INSERT INTO t VALUES (127, 'last')")
    with pytest.raises(Exception, match="out of the column's range"):
        run(db, "INSERT INTO t (s) VALUES ('past')")
    assert run(db, "SELECT COUNT(*) AS c FROM t") == {"c": [1]}


WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
for i in range(int(sys.argv[2])):
    if i % 3 == 0:
        db.execute("INSERT INTO t (s) VALUES ('a'), ('b')")
    else:
        db.execute("INSERT INTO t VALUES (NULL, 'c')")
db.close()
"""


@pytest.mark.quiet
def test_two_processes_never_share_a_value(tmp_path):
    db = storage_of_kind("file", tmp_path)
    db.execute("CREATE TABLE t (id INTEGER NOT NULL AUTOINCREMENT, s TEXT)")
    statements = 60
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(tmp_path / "db"), str(statements)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(2)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    for p in procs:
        assert p.wait(timeout=300) == 0
    ids = db.execute("SELECT id FROM t")["columns_dict"]["id"]
    rows = 2 * (statements + (statements + 2) // 3)
    assert sorted(ids) == list(range(1, rows + 1))
