"""The write-ahead log's torn tail is cut only under the table's write lock.

A process that opens a table reads its log while another process may be
appending to it (or emptying it at a flush): what looks torn to the opener can
be a record half written. Cut there, an acknowledged record of the writer would
be lost at the next open after a crash. Only the writer, under the lock, cuts
a tail that is still torn before it appends; an opener cuts nothing."""

import fcntl
import os
import struct
import subprocess
import sys
import zlib

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

BATCH = 150
PAD = "p" * 400  # records of ~60 KB: written over several pages

WRITER = f"""
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability="safe")
db.use_table("t")
for n in range(10 ** 6):
    db.execute("INSERT INTO t VALUES " + ", ".join(f"({{k}}, '{PAD}')" for k in range(n * {BATCH}, (n + 1) * {BATCH})))
    print(n, flush=True)
"""

OPENER = """
import os, sys
from zarndb._core import ZarnStorage
opens = 0
while not os.path.exists(sys.argv[2]):
    db = ZarnStorage(sys.argv[1], durability=sys.argv[3])
    db.use_table("t")
    db.retrieve(1)  # opens the table
    db.close()
    opens += 1
print(opens)
"""

ROWS_KILLED = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability="safe")
db.use_table("t")
db.execute("INSERT INTO t VALUES (0, 'first')")
print("opened", flush=True)
sys.stdin.readline()  # the test damages the log's tail meanwhile
for k in range(1, 6):
    db.execute(f"INSERT INTO t VALUES ({k}, 'after')")
    print(k, flush=True)
sys.stdin.readline()  # killed here: the rows live only in the log
"""


def created(path):
    db = ZarnStorage(str(path), durability="safe")
    db.execute("CREATE TABLE t (k BIGINT, pad VARCHAR)")
    db.close()


def keys(path):
    db = ZarnStorage(str(path), durability="safe")
    got = db.execute("SELECT k FROM t")["columns_dict"]["k"]
    db.close()
    return got


def frame_end(log, pos):
    """The end of the whole record at `pos` of the log's bytes, else None."""
    if pos + 17 > len(log) or not 1 <= log[pos] <= 10:
        return None
    body = 13 + struct.unpack_from("<I", log, pos + 9)[0]
    if pos + body + 4 > len(log) or struct.unpack_from("<I", log, pos + body)[0] != zlib.crc32(log[pos:pos + body]):
        return None
    return pos + body + 4


def stranded_records(log):
    """Whole records behind the first stretch that is not one: no reader
    reaches them, and the next open that cuts a torn tail drops them."""
    pos = 24
    while (end := frame_end(log, pos)) is not None:
        pos = end
    return [p for p in range(pos + 1, len(log) - 16) if frame_end(log, p) is not None]


def test_openers_never_cut_an_acknowledged_record_of_a_killed_writer(tmp_path):
    path = tmp_path / "db"
    created(path)
    stop = tmp_path / "stop"
    openers = [subprocess.Popen([sys.executable, "-c", OPENER, str(path), str(stop), durability],
                                stdout=subprocess.PIPE, text=True) for durability in ("safe", "max")]
    try:
        lines = lines_before_kill(WRITER, [path], enough=60, seconds=40, delay=0.002, every_line=True)
    finally:
        stop.touch()
        opens = [int(p.communicate(timeout=60)[0]) for p in openers]
    assert all(p.returncode == 0 for p in openers)
    assert min(opens) > 5, opens
    # Nothing the openers did left a record of the writer behind damage.
    log = (tmp_path / "t.zarn.wal").read_bytes()
    assert stranded_records(log) == []
    acknowledged = {k for n in map(int, lines) for k in range(n * BATCH, (n + 1) * BATCH)}
    got = keys(path)
    assert len(got) == len(set(got))
    # Every acknowledged batch is there; the batch the kill cut is all or nothing.
    missing = acknowledged - set(got)
    assert not missing, f"{len(missing)} acknowledged rows lost, first {min(missing)}"
    assert len(set(got) - acknowledged) in (0, BATCH)


def test_a_torn_tail_met_by_a_writer_is_cut_before_its_records(tmp_path):
    """A record cut short behind the records of a live writer (what a second
    writer killed mid-append leaves) is cut before the live writer's next
    record, not left between: the reopen after its crash finds every row."""
    path = tmp_path / "db"
    created(path)
    log = tmp_path / "t.zarn.wal"
    p = subprocess.Popen([sys.executable, "-c", ROWS_KILLED, str(path)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "opened"
    whole = log.stat().st_size
    with open(log, "ab") as f:
        f.write(b"\x02" + b"\x07" * 40)  # the start of a record, its rest never written
    p.stdin.write("\n")
    p.stdin.flush()
    acknowledged = [int(p.stdout.readline()) for _ in range(5)]
    p.kill()
    p.wait()
    p.stdin.close()
    p.stdout.close()
    assert acknowledged == [1, 2, 3, 4, 5]
    assert log.stat().st_size > whole
    # Left between, the piece would hide the records behind it from replay.
    assert stranded_records(log.read_bytes()) == []
    assert sorted(keys(path)) == [0, 1, 2, 3, 4, 5]


def test_an_opener_leaves_a_torn_tail_it_cannot_lock_alone(tmp_path):
    """Opening (any durability) while another process holds the table's write
    lock (the lock file's exclusive flock) changes no byte of the log, torn
    tail included."""
    path = tmp_path / "db"
    created(path)
    writer = ZarnStorage(str(path), durability="safe")
    writer.use_table("t")
    writer.execute("INSERT INTO t VALUES (1, 'a')")
    log = tmp_path / "t.zarn.wal"
    with open(log, "ab") as f:
        f.write(b"\x02\x00\x00")
    before = log.read_bytes()
    with open(tmp_path / "t.zarn.lock", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        for durability in ("fast", "safe", "max"):
            done = subprocess.run([sys.executable, "-c", OPEN_ONCE, str(path), durability], capture_output=True,
                                  text=True, timeout=60)
            assert done.returncode == 0, done.stderr
            assert "'k': 1" in done.stdout, done.stdout
            assert log.read_bytes() == before, durability
    writer.close()


OPEN_ONCE = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
db.use_table("t")
print(db.retrieve(1))  # opens the table
db.close()
"""
