"""Whole-column aggregates answered from recorded column statistics: an
aggregate over whole columns folds the table once and records the columns'
totals beside the file; later such statements read them, and no change of
the table ever lets them answer for rows they do not describe."""

import os
import struct
import time

import pytest

from zarndb._core import ZarnStorage

QUERY = "SELECT COUNT(*), COUNT(n), SUM(n), AVG(n), MIN(n), MAX(n), SUM(x), AVG(x), MIN(x), MAX(x) FROM t"


def general(db):
    db.execute("SET VARIABLE zarn_all_routes = 'off'")
    try:
        return db.execute(QUERY)["columns_dict"]
    finally:
        db.execute("SET VARIABLE zarn_all_routes = 'on'")


def settle(db, root):
    """Lets the file age past the coarse clock, then records statistics."""
    time.sleep(0.08)
    db.execute(QUERY)
    return os.path.exists(root / "t.zarn.stats")


def stamped_stats(root, entries):
    """A side file stamped for the table file as it is now."""
    body = b"DUDUREZA" + struct.pack("<I", len(entries))
    for name, count, total, lo, hi, is_int in entries:
        raw = name.encode()
        body += struct.pack("<H", len(raw)) + raw + struct.pack("<QdddB", count, total, lo, hi, is_int)
    (root / "t.zarn.stats").write_bytes(body)
    mtime = os.stat(root / "t.zarn").st_mtime_ns
    os.utime(root / "t.zarn.stats", ns=(mtime, mtime))


@pytest.fixture
def table(tmp_path):
    root = tmp_path  # where the table files of database "db" lie
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"n": "int64", "x": "float64", "s": "string"})
    db.store_batch([{"n": i, "x": i * 0.1, "s": "a"} for i in range(50)] + [{"n": None, "x": None, "s": None}])
    db.flush()
    yield db, root
    db.close()


def test_recorded_statistics_answer_as_the_general_road(table):
    db, root = table
    want = general(db)
    assert settle(db, root)
    assert db.execute(QUERY)["columns_dict"] == want
    # Aliases, expressions over aggregates, HAVING and LIMIT finish as usual.
    got = db.execute("SELECT SUM(n) * 2 AS twice, MAX(x) AS top FROM t HAVING COUNT(*) > 10 LIMIT 1")
    assert got["columns_dict"] == {"twice": [2 * 1225], "top": [4.9]}


def test_statistics_are_used_only_while_they_describe_the_file(table):
    db, root = table
    assert settle(db, root)
    # Proof that the side file answers: numbers stamped for the file as it is.
    stamped_stats(root, [("n", 1, 999.0, 999.0, 999.0, 1), ("x", 1, 5.0, 5.0, 5.0, 0)])
    assert db.execute("SELECT SUM(n) FROM t")["columns_dict"] == {"SUM(n)": [999]}
    # Unstamped side files are never read.
    os.utime(root / "t.zarn.stats", ns=(1, 1))
    assert db.execute("SELECT SUM(n) FROM t")["columns_dict"] == {"SUM(n)": [1225]}


@pytest.mark.parametrize("change", [
    "store", "store_flushed", "delete", "delete_flushed", "replace", "update_inplace", "sql_insert", "sql_update",
    "sql_delete", "truncate", "add_column",
])
def test_every_change_of_the_table_is_seen(table, change):
    db, root = table
    assert settle(db, root)
    stamped_stats(root, [("n", 51, 1225.0, 0.0, 49.0, 1), ("x", 50, 122.5, 0.0, 4.9, 0)])
    if change.startswith("store"):
        db.store({"n": 1000, "x": 2.5, "s": "b"})
    elif change.startswith("delete"):
        db.delete(3)
    elif change == "replace":
        db.replace(4, {"n": -7, "x": 0.25, "s": "c"})
    elif change == "update_inplace":
        db.update_numeric_by_id_inplace(5, "n", 500)
    elif change == "sql_insert":
        db.execute("INSERT INTO t (n, x, s) VALUES (77, 7.5, 'z')")
    elif change == "sql_update":
        db.execute("UPDATE t SET n = n + 1 WHERE n < 10")
    elif change == "sql_delete":
        db.execute("DELETE FROM t WHERE n > 40")
    elif change == "truncate":
        db.execute("TRUNCATE TABLE t")
    elif change == "add_column":
        db.add_column("y", "int64")
    if change.endswith("flushed"):
        db.flush()
    want = general(db)
    assert db.execute(QUERY)["columns_dict"] == want, change
    # Once the change has settled, the statistics recorded again agree too.
    settle(db, root)
    assert db.execute(QUERY)["columns_dict"] == want, change
