"""A write that stops between storing its rows and saving the table's index
files leaves indexes that lack rows or hold keys the rows no longer have.
The table's "<table file>.index.stale" mark says so: while it exists no read
uses the indexes, and the next write rebuilds them from the rows (before it
checks a unique key). The fixture stands for the stop: it keeps the index
files as they were before a write and puts them back, with the mark, after
the write (the C++ tests stop a real write at its file calls)."""
import os
import shutil

import pytest

from route_checks import answer, assert_same_as_general
from zarndb._core import ZarnStorage


def analyzed(db, sql):
    return db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0].split("\n")


def actual_path(db, sql):
    return [line.split(": ", 1)[1] for line in analyzed(db, sql) if line.startswith("  Actual Path: ")][0]


def marker(tmp_path):
    return tmp_path / "t.zarn.index.stale"


@pytest.fixture
def base(tmp_path):
    """An indexed table (k: plain index, u: unique index), its index files as
    saved, and the rows: k = i % 5, u = 'u{i}' for i < 20."""
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "u": "string"})
    db.use_table("t")
    for i in range(20):
        db.store({"k": i % 5, "u": f"u{i}"})
    db.execute("CREATE INDEX ik ON t (k)")
    db.execute("CREATE UNIQUE INDEX iu ON t (u)")
    db.close()
    return tmp_path


def write_then_stop(tmp_path, statement):
    """Runs the write, then leaves the index files as they were before it, as
    a process that stopped before saving them would (with the mark, which the
    write put down before its rows)."""
    kept = tmp_path / "kept_indexes"
    shutil.copytree(tmp_path / "indexes", kept)
    db = ZarnStorage(str(tmp_path / "db"))
    db.use_table("t")
    db.execute(statement)
    db.close()
    shutil.rmtree(tmp_path / "indexes")
    shutil.copytree(kept, tmp_path / "indexes")
    shutil.rmtree(kept)
    marker(tmp_path).write_text("index maintenance incomplete\n")
    db = ZarnStorage(str(tmp_path / "db"))
    db.use_table("t")
    return db


# (the write that stops, the reads whose answer it changed)
STOPPED_WRITES = [
    ("INSERT INTO t (k, u) VALUES (5, 'new')", ["SELECT * FROM t WHERE k = 5", "SELECT u FROM t WHERE u = 'new'"]),
    ("DELETE FROM t WHERE k = 1", ["SELECT * FROM t WHERE k = 1", "SELECT * FROM t WHERE u = 'u6'"]),
    ("UPDATE t SET k = 7 WHERE k = 2", ["SELECT * FROM t WHERE k = 2", "SELECT * FROM t WHERE k = 7"]),
    ("UPDATE t SET u = 'moved' WHERE u = 'u2'", ["SELECT * FROM t WHERE u = 'u2'", "SELECT k FROM t WHERE u = 'moved'"]),
]


@pytest.mark.parametrize("statement,reads", STOPPED_WRITES)
def test_marked_indexes_are_not_read_and_the_next_write_rebuilds_them(base, statement, reads):
    db = write_then_stop(base, statement)
    # The plan may still pick the index; the run says it fell back.
    assert any(line.startswith("  Plan Divergence: plan chose index access; index route unavailable")
               for line in analyzed(db, "SELECT * FROM t WHERE k = 0"))
    for sql in reads:
        assert actual_path(db, sql) != "index_accelerated_read", sql
        assert_same_as_general(db, sql, "index")
    # The next write rebuilds the indexes from the rows and takes the mark away.
    db.store({"k": 9, "u": "later"})
    assert not marker(base).exists()
    assert actual_path(db, "SELECT * FROM t WHERE k = 9") == "index_accelerated_read"
    for sql in reads + ["SELECT * FROM t WHERE k = 9", "SELECT * FROM t WHERE k = 0"]:
        assert_same_as_general(db, sql, "index")
    db.close()
    # What was rebuilt was saved: another open answers the same.
    again = ZarnStorage(str(base / "db"))
    again.use_table("t")
    for sql in reads:
        assert_same_as_general(again, sql, "index")


@pytest.mark.parametrize("key,accepted", [
    ("new", False),   # stored by the stopped write: the unique index must refuse it
    ("u6", True),     # its row was deleted by the stopped write: free again
    ("u0", False),    # held all along
])
def test_a_unique_index_left_behind_decides_as_the_rows_say(tmp_path, key, accepted):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "u": "string"})
    db.use_table("t")
    for i in range(20):
        db.store({"k": i % 5, "u": f"u{i}"})
    db.execute("CREATE UNIQUE INDEX iu ON t (u)")
    db.close()
    db = write_then_stop(tmp_path, "INSERT INTO t (k, u) VALUES (5, 'new')")
    db.close()
    db = write_then_stop(tmp_path, "DELETE FROM t WHERE u = 'u6'")
    before = answer(db, "SELECT COUNT(*) FROM t")["COUNT(*)"][0]
    if accepted:
        db.execute(f"INSERT INTO t (k, u) VALUES (8, '{key}')")
        assert answer(db, f"SELECT k FROM t WHERE u = '{key}'") == {"k": [8]}
    else:
        with pytest.raises(Exception, match="Duplicate key"):
            db.execute(f"INSERT INTO t (k, u) VALUES (8, '{key}')")
        assert answer(db, "SELECT COUNT(*) FROM t")["COUNT(*)"][0] == before
        # A refused write changed nothing; the indexes it rebuilt were saved.
        assert not marker(tmp_path).exists()
        assert_same_as_general(db, f"SELECT * FROM t WHERE u = '{key}'", "index")


ROADS = [
    lambda db: db.store({"k": 3, "u": "a"}),
    lambda db: db.store_batch([{"k": 3, "u": "b"}, {"k": 4, "u": "c"}]),
    lambda db: db.execute("INSERT INTO t (k, u) VALUES (3, 'd')"),
    lambda db: db.execute("UPDATE t SET k = 4 WHERE u = 'u1'"),
    lambda db: db.execute("DELETE FROM t WHERE u = 'u2'"),
    lambda db: db.replace(0, {"k": 2, "u": "e"}),
    lambda db: db.delete(3),
    lambda db: (db.execute("BEGIN"), db.execute("INSERT INTO t (k, u) VALUES (1, 'f')"), db.execute("COMMIT")),
]


@pytest.mark.parametrize("road", range(len(ROADS)))
def test_writes_that_finish_leave_no_mark(base, road):
    db = ZarnStorage(str(base / "db"))
    db.use_table("t")
    ROADS[road](db)
    assert not marker(base).exists()
    assert_same_as_general(db, "SELECT * FROM t WHERE k = 3", "index")
    assert actual_path(db, "SELECT * FROM t WHERE k = 3") == "index_accelerated_read"


def test_a_table_without_indexes_gets_no_mark(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64"})
    db.use_table("t")
    db.store({"k": 1})
    db.execute("INSERT INTO t (k) VALUES (2)")
    db.execute("DELETE FROM t WHERE k = 1")
    assert not marker(tmp_path).exists()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".index.stale")]


@pytest.mark.parametrize("statement", ["REINDEX t", "DROP INDEX ik ON t"])
def test_reindex_or_dropping_the_last_index_takes_the_mark_away(tmp_path, statement):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64"})
    db.use_table("t")
    for i in range(20):
        db.store({"k": i % 5})
    db.execute("CREATE INDEX ik ON t (k)")
    db.close()
    db = write_then_stop(tmp_path, "INSERT INTO t (k) VALUES (5)")
    db.execute(statement)
    assert not marker(tmp_path).exists()
    assert answer(db, "SELECT COUNT(*) FROM t WHERE k = 5") == {"COUNT(*)": [1]}
    assert_same_as_general(db, "SELECT * FROM t WHERE k = 5", "index")
