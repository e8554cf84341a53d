"""A table created at a path its catalog does not list starts empty, whatever
a dropped table of the name left there: a killed writer's pending-row log,
cell updates, plan feedback, this process's caches of it. Every create road
(the Python method, CREATE TABLE, CREATE TABLE AS) clears the path first."""

import os

import pytest

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

ROADS = ["create_table", "sql", "ctas"]


def create(s, road):
    if road == "create_table":
        s.create_table("t", {"k": "int64", "v": "int64"})
    elif road == "sql":
        s.execute("CREATE TABLE t (k BIGINT, v BIGINT)")
    else:
        s.execute("CREATE TABLE t AS SELECT 0 AS k, 0 AS v FROM one WHERE 1 = 0")


def rows(s, sql):
    return sorted(zip(*s.execute(sql)["columns_dict"].values()))


def create_and_write(s, road):
    """Creates t by the road, stores one new row and answers what t holds:
    its rows, COUNT(*) and row_count()."""
    if road == "ctas":
        s.execute("CREATE TABLE one (x INT)")
    create(s, road)
    s.use_table("t")
    s.store({"k": 100, "v": 100})
    return rows(s, "SELECT k, v FROM t"), rows(s, "SELECT COUNT(*) FROM t"), s.row_count()


NEW_ONLY = ([(100, 100)], [(1,)], 1)


def table_files(root):
    return sorted(n for n in os.listdir(root) if n.startswith("t.zarn"))


# Rows in the pending-row log and a deleted row in the cell-update store;
# the process dies before anything folds them.
KILLED_WRITER = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1], durability="max")
s.create_table("t", {"k": "int64", "v": "int64"})
s.store_batch([{"k": 1, "v": 1}, {"k": 2, "v": 2}])
s.flush()
s.delete(1)
for k in range(3, 10**6):
    assert s.store_one_delta({"k": k, "v": k}) is not None
    print(k, flush=True)
"""


@pytest.mark.parametrize("road", ROADS)
def test_a_table_created_after_a_killed_writer_and_drop_if_exists_starts_empty(tmp_path, road):
    path = str(tmp_path / "db")
    lines_before_kill(KILLED_WRITER, [path], 20)
    assert os.path.getsize(tmp_path / "t.zarn.delta") > 0
    s = ZarnStorage(path, drop_if_exists=True)
    assert s.list_tables() == []
    assert create_and_write(s, road) == NEW_ONLY
    s.close()
    again = ZarnStorage(path)
    again.use_table("t")
    assert (rows(again, "SELECT k, v FROM t"), again.row_count()) == (NEW_ONLY[0], 1)


def leave_dropped_table(path):
    """A table t with rows in its file, in its pending-row log and in its
    cell updates, and plan feedback of a query over it, opened in this
    process and never closed."""
    s = ZarnStorage(path, durability="safe")
    s.create_table("t", {"k": "int64", "v": "int64"})
    s.store_batch([{"k": k, "v": k} for k in range(200)])
    s.flush()
    s.execute("UPDATE t SET v = -1 WHERE k = 3")
    assert s.store_one_delta({"k": 500, "v": 500}) is not None
    s.execute("CREATE INDEX tk ON t (k)")
    s.execute("EXPLAIN ANALYZE SELECT v FROM t WHERE k = 5")
    assert "Feedback: applied" in explained(s)
    assert rows(s, "SELECT COUNT(*) FROM t") == [(201,)]
    return s


def explained(s):
    return s.execute("EXPLAIN SELECT v FROM t WHERE k = 5")["columns_dict"]["plan"][0]


@pytest.mark.parametrize("road", ROADS)
def test_drop_if_exists_leaves_nothing_a_new_table_of_the_name_reads(tmp_path, road):
    path = str(tmp_path / "db")
    old = leave_dropped_table(path)
    left = table_files(tmp_path)
    assert {"t.zarn.delta", "t.zarn.plan_feedback"} <= set(left), left
    s = ZarnStorage(path, drop_if_exists=True)
    if road == "ctas":
        s.execute("CREATE TABLE one (x INT)")
    create(s, road)
    # Nothing of the old table is left but its lock file, which other
    # processes may hold.
    assert set(table_files(tmp_path)) <= {"t.zarn.lock"}
    s.use_table("t")
    s.store({"k": 100, "v": 100})
    # What was learned of the old table's plans does not steer the new one's.
    s.execute("CREATE INDEX tk ON t (k)")
    assert "Feedback" not in explained(s)
    assert (rows(s, "SELECT k, v FROM t"), rows(s, "SELECT k FROM t WHERE k = 5"), s.row_count()) == (
        NEW_ONLY[0], [], 1)
    del old


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("left", [".delta", ".deltastore", ".wal"])
def test_a_side_file_alone_never_comes_back(tmp_path, road, left):
    """Only one side file survived (a table file removed by hand or by a
    crash between removals): the new table still starts empty."""
    path = str(tmp_path / "db")
    first = tmp_path / "first"
    first.mkdir()
    s = ZarnStorage(str(first / "db"), durability="safe")
    s.create_table("t", {"k": "int64", "v": "int64"})
    s.store_batch([{"k": k, "v": k} for k in range(5)])
    s.flush()
    assert s.store_one_delta({"k": 7, "v": 7}) is not None
    s.execute("DELETE FROM t WHERE k = 1")
    s.execute("UPDATE t SET v = 9 WHERE k = 2")
    side = first / ("t.zarn" + left)
    if not side.exists():
        pytest.skip(f"no {left} file on this road")
    data = side.read_bytes()
    del s
    s = ZarnStorage(path)
    (tmp_path / ("t.zarn" + left)).write_bytes(data)
    assert create_and_write(s, road) == NEW_ONLY


def test_a_listed_table_is_never_cleared(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"k": "int64", "v": "int64"})
    s.store({"k": 0, "v": 0})
    s.flush()
    assert s.store_one_delta({"k": 1, "v": 1}) is not None
    with pytest.raises(ValueError, match="already exists"):
        s.create_table("t", {"k": "int64", "v": "int64"})
    with pytest.raises(Exception, match="already exists"):
        s.execute("CREATE TABLE t (k BIGINT, v BIGINT)")
    s.execute("CREATE TABLE IF NOT EXISTS t (k BIGINT, v BIGINT)")
    assert rows(s, "SELECT k FROM t") == [(0,), (1,)]
