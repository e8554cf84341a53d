"""Under durability "safe" SQL INSERT logs its rows in the table's
write-ahead log; a flush that makes them durable in the table file empties
it once it outgrows its bound, so that the log does not grow without bound
over many INSERT+flush rounds, and a writer killed after an acknowledged
INSERT (before, in or after a flush) loses none of its rows."""

import random
import subprocess
import sys

import pytest

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability="safe")
db.use_table("t")
for n in range(10 ** 6):
    # Batches that take the log past its bound within a few dozen of them.
    db.execute("INSERT INTO t VALUES " + ", ".join(f"({k}, {k * 3})" for k in range(n * 2000, (n + 1) * 2000)))
    if n % int(sys.argv[2]) == 0:
        db.flush()
    print(n, flush=True)
"""

READER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
res = db.execute("SELECT k, v FROM t ORDER BY k")["columns_dict"]
print(" ".join(f"{k}:{v}" for k, v in zip(res["k"], res["v"])))
"""


def created(path):
    db = ZarnStorage(str(path), durability="safe")
    db.execute("CREATE TABLE t (k BIGINT, v BIGINT)")
    return db


def test_flushes_keep_the_log_from_growing_without_bound(tmp_path):
    db = created(tmp_path / "db")
    db.use_table("t")
    log = tmp_path / "t.zarn.wal"
    rounds, rows = 24, 4000
    sizes = []
    for r in range(rounds):
        db.execute("INSERT INTO t VALUES " + ", ".join(f"({k}, {k * 3})" for k in range(r * rows, (r + 1) * rows)))
        db.flush()
        sizes.append(log.stat().st_size)
    # Over the rounds the log would reach 2.6 MB; a flush that finds it past
    # its bound (1 MiB) empties it of the rows the file now holds.
    assert sum(sizes[i] < sizes[i - 1] for i in range(1, rounds)) >= 2, sizes
    assert max(sizes) <= 2 ** 20 + sizes[0], sizes
    db.close()
    got = subprocess.run([sys.executable, "-c", READER, str(tmp_path / "db"), "safe"], capture_output=True,
                         text=True, check=True).stdout.split()
    assert got == [f"{k}:{k * 3}" for k in range(rounds * rows)]


@pytest.mark.parametrize("every, enough", [(1, 5), (1, 23), (3, 31), (7, 40), (2, 47)])
def test_a_writer_killed_after_acknowledged_inserts_loses_none(tmp_path, every, enough):
    created(tmp_path / "db").close()
    lines = lines_before_kill(WRITER, [tmp_path / "db", every], enough, delay=random.random() * 0.02,
                              every_line=True)
    done = len(lines)
    assert lines == [str(n) for n in range(done)]
    for durability in ("safe", "fast"):
        got = subprocess.run([sys.executable, "-c", READER, str(tmp_path / "db"), durability], capture_output=True,
                             text=True, check=True).stdout.split()
        # Every acknowledged row, and the one the kill cut whole or not at all.
        assert got in ([f"{k}:{k * 3}" for k in range(done * 2000)],
                       [f"{k}:{k * 3}" for k in range((done + 1) * 2000)]), (
            durability, done, got[-3:])
