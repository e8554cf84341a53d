"""Columns added to a table (ALTER TABLE ADD COLUMN, add_column) are recorded
in the directory's schema registry, so that a table re-created from it has
them."""
import os

import pytest

from zarndb._core import ZarnStorage


def rows_of(db, sql):
    got = db.execute(sql)["columns_dict"]
    names = list(got)
    return [tuple(got[n][i] for n in names) for i in range(len(got[names[0]]))]


@pytest.mark.parametrize("add", [
    lambda db: db.execute("ALTER TABLE t ADD COLUMN z BIGINT"),
    lambda db: db.add_column("z", "int64"),
])
def test_an_added_column_is_registered(tmp_path, add):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64"})
    db.use_table("t")
    add(db)
    db.store({"k": 1, "z": 2})
    db.close()
    # The table file lost: the table comes back from its registered schema.
    for name in os.listdir(tmp_path):
        if name.startswith("t.zarn"):
            os.remove(tmp_path / name)
    db = ZarnStorage(str(tmp_path / "db"))
    db.use_table("t")
    db.execute("INSERT INTO t (k, z) VALUES (3, 4)")
    assert rows_of(db, "SELECT k, z FROM t") == [(3, 4)]


def test_a_column_dropped_and_added_again_is_kept_registered(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64"})
    db.use_table("t")
    db.execute("ALTER TABLE t ADD COLUMN z BIGINT")
    db.execute("ALTER TABLE t DROP COLUMN z")
    db.execute("ALTER TABLE t ADD COLUMN z BIGINT")
    db.execute("INSERT INTO t (k, z) VALUES (1, 2)")
    assert rows_of(db, "SELECT k, z FROM t") == [(1, 2)]
