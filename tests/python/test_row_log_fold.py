"""Rows stored one by one wait in the pending-row log; flush and close move
them into row groups. Every read answers the same before and after, and
after a reopen; pending deletes and updates of logged rows still hold."""

import os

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
