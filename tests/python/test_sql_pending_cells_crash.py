"""Small UPDATE and ON CONFLICT DO UPDATE statements append their pending
cells to the table's store of pending updates: a writer killed at any point
leaves every statement it acknowledged and every later one up to the kill,
never a gap, and the next process opens the table and goes on appending after what it
read."""

import random

import pytest

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

KEYS = 500

WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
for i in range(int(sys.argv[3]), 10**9):
    k = i % 500
    if i % 2:
        db.execute(f"UPDATE t SET v = {i} WHERE k = {k}")
    else:
        db.execute(f"INSERT INTO t (k, v) VALUES ({k}, {i}) ON CONFLICT (k) DO UPDATE SET v = excluded.v")
    print(i, flush=True)
"""


def values(path, durability):
    db = ZarnStorage(path, durability=durability)
    got = db.execute("SELECT k, v FROM t")["columns_dict"]
    db.close()
    assert sorted(got["k"]) == list(range(KEYS))
    return dict(zip(got["k"], got["v"]))


@pytest.mark.quiet
@pytest.mark.parametrize("durability", ["fast", "safe"])
def test_a_killed_writer_leaves_every_acknowledged_update(tmp_path, durability):
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability=durability)
    db.execute("CREATE TABLE t (k BIGINT UNIQUE, v BIGINT)")
    db.execute("INSERT INTO t VALUES " + ", ".join(f"({k}, -1)" for k in range(KEYS)))
    db.use_table("t")
    db.flush()
    db.close()
    rng = random.Random(7)
    expected = {k: -1 for k in range(KEYS)}
    start = 0
    for _ in range(4):
        lines = lines_before_kill(WRITER, [path, durability, start], rng.randint(5, 80), delay=rng.random() * 0.02)
        acked = [int(line) for line in lines]
        assert acked == list(range(start, start + len(acked)))
        # The writer runs on until the kill: every statement up to the last
        # one that landed is there, none after it.
        got = values(path, durability)
        last = max([v for v in got.values() if v >= start], default=start - 1)
        assert last >= start + len(acked) - 1
        for i in range(start, last + 1):
            expected[i % KEYS] = i
        assert got == expected
        start = last + 1
