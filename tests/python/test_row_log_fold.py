"""Rows stored one by one wait in the pending-row log; flush and close move
them into row groups. Every read answers the same before and after, and
after a reopen; pending deletes and updates of logged rows still hold."""

import os
import subprocess
import sys

import pytest

from zarndb._core import ZarnStorage

COLUMNS = {"i": "int64", "f": "float64", "s": "string", "b": "bool", "d": "date"}


def row(k):
    return {"i": k, "f": k / 4, "s": f"text {k}", "b": k % 2 == 0, "d": 19000 + k}


def answers(db):
    """What the row reads and SQL answer, in a comparable form."""
    ids = db.execute("SELECT _id FROM t ORDER BY _id")["columns_dict"]["_id"]
    return {
        "rows": [db.retrieve(i) for i in ids],
        "many": db.retrieve_many(ids)["columns_dict"],
        "sql": db.execute("SELECT * FROM t ORDER BY _id")["columns_dict"],
        "count": db.row_count(),
        "filtered": db.execute("SELECT i, s FROM t WHERE i > 3 ORDER BY i")["columns_dict"],
    }


@pytest.mark.parametrize("durability", ["fast", "safe", "max"])
@pytest.mark.parametrize("finish", ["flush", "close"])
def test_flush_and_close_fold_the_row_log(tmp_path, durability, finish):
    path = str(tmp_path / "db")
    log = tmp_path / "t.zarn.delta"
    db = ZarnStorage(path, durability=durability)
    db.create_table("t", COLUMNS)
    db.store_batch([row(k) for k in range(3)])
    ids = [db.store(row(k)) for k in range(3, 12)]
    assert log.exists()
    # Pending changes of logged rows, made before the fold.
    assert db.delete(ids[0]) == 1
    assert db.update_numeric_by_id_inplace(ids[1], "i", 100) == 1
    before = answers(db)
    inode = os.stat(tmp_path / "t.zarn").st_ino
    getattr(db, finish)()
    assert not log.exists()
    if finish == "flush":
        # The rows were appended as row groups, not by writing the file anew.
        assert os.stat(tmp_path / "t.zarn").st_ino == inode
        assert answers(db) == before
        # Stores after the fold take new ids and land in the log again.
        later = db.store(row(50))
        assert later > max(ids)
        before = answers(db)
        db.close()
    reopened = ZarnStorage(path, durability=durability)
    reopened.use_table("t")
    assert answers(reopened) == before


def test_fold_keeps_rows_of_a_table_without_stored_rows(tmp_path):
    # A table whose file holds no live row: the log's rows become its rows.
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", COLUMNS)
    first = db.store(row(0))
    rest = [db.store(row(k)) for k in range(1, 5)]
    db.delete(first)
    before = answers(db)
    db.flush()
    assert not os.path.exists(tmp_path / "t.zarn.delta")
    assert answers(db) == before
    assert db.store(row(9)) > max(rest)


@pytest.mark.parametrize("finish", ["flush", "close"])
def test_flush_and_close_leave_tables_without_side_files_alone(tmp_path, finish):
    # A declared table no write reached keeps having no file.
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE u (x INT)")
    db.execute("CREATE TABLE w (x INT)")
    db.execute("INSERT INTO w VALUES (1)")
    db.use_table("u")

    def files():
        return sorted(n for n in os.listdir(tmp_path) if n.startswith(("u.", "w.")))

    before = files()
    getattr(db, finish)()
    assert files() == before
    assert not os.path.exists(tmp_path / "u.zarn")


RETYPE = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
s.use_table("t")
s.drop_column("x")
s.add_column("x", "int64")
"""


@pytest.mark.parametrize("changer", ["process", "object"])
def test_a_store_converts_against_the_columns_another_writer_left(tmp_path, changer):
    # Stores of one process reuse what the last one read of the table's
    # columns while nobody changed the table; a column retyped by another
    # process or storage object meanwhile is seen by the next store.
    path = str(tmp_path / "db")
    db = ZarnStorage(path)
    db.create_table("t", {"x": "float64"})
    db.store({"x": 0.5})
    db.store({"x": 1.5})
    if changer == "process":
        subprocess.run([sys.executable, "-c", RETYPE, path], check=True)
    else:
        other = ZarnStorage(path)
        other.use_table("t")
        other.drop_column("x")
        other.add_column("x", "int64")
    with pytest.raises(ValueError, match="'x'"):
        db.store({"x": 2.5})
    assert db.store({"x": 3}) > 0
    assert db.execute("SELECT x FROM t WHERE x IS NOT NULL")["columns_dict"] == {"x": [3]}


@pytest.mark.parametrize("distinct", [13, 2000])
def test_texts_folded_after_a_read_keep_their_values(tmp_path, distinct):
    # A read may hold a text column in its dictionary form; the rows SQL
    # INSERT left in the row log must keep their texts when folded into it.
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (k BIGINT, s TEXT)")
    db.use_table("t")
    db.store_batch([{"k": i, "s": f"w{i % distinct}"} for i in range(1500)])
    db.flush()
    assert db.execute("SELECT COUNT(s) FROM t")["columns_dict"]["COUNT(s)"] == [1500]
    db.execute("INSERT INTO t VALUES " + ", ".join(f"({2000 + i}, 'w{i % 13}')" for i in range(30)))
    db.flush()
    want = {2000 + i: f"w{i % 13}" for i in range(30)}
    got = db.execute("SELECT k, s FROM t WHERE k >= 2000")["columns_dict"]
    assert dict(zip(got["k"], got["s"])) == want
    db.close()
    again = ZarnStorage(str(tmp_path / "db"))
    assert again.execute("SELECT COUNT(s) FROM t")["columns_dict"]["COUNT(s)"] == [1530]
    again.close()


LATER_WRITER = """
import os, sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
db.use_table("t")
db.store({"i": 500, "f": 0.5, "s": "after", "b": True, "d": 19500})
os._exit(0)  # killed: nothing folded, the write-ahead log holds the row
"""


@pytest.mark.parametrize("durability", ["fast", "safe", "max"])
@pytest.mark.parametrize("where", ["_id >= {first}", "i >= 100", "_id IN ({first}, {second})",
                                   "_id BETWEEN {first} AND {last}"])
def test_deleted_logged_rows_holding_the_highest_ids_stay_deleted(tmp_path, durability, where):
    # The fold leaves them out of the new file, whose highest id is then
    # below theirs: the log's records of their inserts must not be replayed.
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability=durability)
    db.create_table("t", COLUMNS)
    kept = db.store_batch([row(k) for k in range(3)])
    db.flush()
    logged = [db.store(row(100 + k)) for k in range(3)]
    db.execute("DELETE FROM t WHERE " + where.format(first=logged[0], second=logged[1], last=logged[2]))
    gone = set(logged) - set(db.execute("SELECT _id FROM t")["columns_dict"]["_id"])
    assert gone
    db.close()
    db = ZarnStorage(path, durability=durability)
    db.use_table("t")
    assert set(db.execute("SELECT _id FROM t")["columns_dict"]["_id"]) == set(kept) | (set(logged) - gone)
    db.close()
    # A later writer killed before any fold: its row is replayed, the deleted ones are not.
    subprocess.run([sys.executable, "-c", LATER_WRITER, path, durability], check=True,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    db = ZarnStorage(path, durability=durability)
    db.use_table("t")
    got = db.execute("SELECT i FROM t ORDER BY i")["columns_dict"]["i"]
    expected = sorted([0, 1, 2] + [100 + k for k in range(3) if logged[k] not in gone])
    assert [i for i in got if i != 500] == expected
    if durability != "fast":
        assert 500 in got
    db.close()
