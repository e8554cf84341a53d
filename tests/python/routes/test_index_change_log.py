"""Secondary indexes kept in step row by row: a write saves only its changed
keys (appended to the index files' change logs), and index reads answer as
the general road does after every kind of write, a transaction, a flush, a
reopen, another process's writes, and a writer killed in the middle of a
store."""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from route_checks import answer, assert_same_as_general, with_switch
from zarndb._core import ZarnStorage

COLUMNS = {"k": "int64", "s": "string", "u": "string", "w": "int64"}
INDEXES = ["CREATE INDEX ik ON t (k) USING BTREE", "CREATE INDEX is_ ON t (s)", "CREATE UNIQUE INDEX iu ON t (u)"]


def actual_path(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0].split("\n")
    return [line.split(": ", 1)[1] for line in plan if line.startswith("  Actual Path: ")][0]


def reads(rng):
    a = rng.randrange(60)
    keys = ", ".join(str(rng.randrange(60)) for _ in range(4))
    return [
        f"SELECT * FROM t WHERE k = {a} ORDER BY _id",
        f"SELECT _id, k, w FROM t WHERE k BETWEEN {a} AND {a + 9} ORDER BY _id",
        f"SELECT _id FROM t WHERE k IN ({keys}) ORDER BY _id",
        f"SELECT * FROM t WHERE k >= {a + 40} ORDER BY _id",
        f"SELECT _id, s FROM t WHERE s = 's{a % 7}' ORDER BY _id",
        f"SELECT * FROM t WHERE u = 'u{rng.randrange(300)}'",
    ]


def check_reads(db, rng):
    for sql in reads(rng):
        assert_same_as_general(db, sql, "index")
    # The indexes answered, not a fallback.
    assert actual_path(db, f"SELECT * FROM t WHERE k = {rng.randrange(60)}") == "index_accelerated_read"


class Writes:
    """Every write road over the table, each with fresh unique `u` values."""

    def __init__(self, rng):
        self.rng = rng
        self.n = 0

    def row(self):
        self.n += 1
        return {"k": self.rng.randrange(60), "s": f"s{self.rng.randrange(7)}", "u": f"u{self.n}", "w": self.n}

    def sql_values(self):
        r = self.row()
        return f"({r['k']}, '{r['s']}', '{r['u']}', {r['w']})"

    def live_id(self, db):
        ids = db.execute("SELECT _id FROM t ORDER BY _id")["columns_dict"]["_id"]
        return self.rng.choice(ids) if ids else None

    def step(self, db, kind):
        rng, k = self.rng, self.rng.randrange(60)
        if kind == "store":
            db.store(self.row())
        elif kind == "store_batch":
            db.store_batch([self.row() for _ in range(rng.randrange(1, 30))])
        elif kind == "store_one":
            db.store_one(self.row())
        elif kind == "store_columnar":
            rows = [self.row() for _ in range(3)]
            db.store_columnar({c: [r[c] for r in rows] for c in COLUMNS})
        elif kind == "insert":
            db.execute(f"INSERT INTO t (k, s, u, w) VALUES {self.sql_values()}, {self.sql_values()}")
        elif kind == "update key":
            db.execute(f"UPDATE t SET k = {rng.randrange(60)}, s = 's{rng.randrange(7)}' WHERE k = {k}")
        elif kind == "update range":
            db.execute(f"UPDATE t SET k = k + 1 WHERE k BETWEEN {k} AND {k + 5}")
        elif kind == "update unindexed":
            db.execute(f"UPDATE t SET w = w + 1 WHERE k = {k}")
        elif kind == "update unique":
            self.n += 1
            held = db.execute("SELECT u FROM t")["columns_dict"]["u"]
            db.execute(f"UPDATE t SET u = 'u{self.n}' WHERE u = '{rng.choice(held)}'")
        elif kind == "delete key":
            db.execute(f"DELETE FROM t WHERE k = {k}")
        elif kind == "delete range":
            db.execute(f"DELETE FROM t WHERE k BETWEEN {k} AND {k + 2}")
        elif kind == "replace":
            rid = self.live_id(db)
            if rid is not None:
                db.replace(rid, self.row())
        elif kind == "delete id":
            rid = self.live_id(db)
            if rid is not None:
                db.delete(rid)
        elif kind == "transaction":
            db.execute("BEGIN")
            db.execute(f"INSERT INTO t (k, s, u, w) VALUES {self.sql_values()}")
            db.execute(f"UPDATE t SET k = {rng.randrange(60)} WHERE k = {k}")
            db.execute(f"DELETE FROM t WHERE k = {(k + 30) % 60}")
            db.execute("COMMIT")
        elif kind == "flush":
            db.flush()
        else:
            raise AssertionError(kind)


KINDS = ["store", "store_batch", "store_one", "store_columnar", "insert", "update key", "update range",
         "update unindexed", "update unique", "delete key", "delete range", "replace", "delete id",
         "transaction", "flush", "reopen"]


def indexed_table(path, rows):
    db = ZarnStorage(path)
    db.create_table("t", COLUMNS)
    db.use_table("t")
    db.store_batch(rows)
    for sql in INDEXES:
        db.execute(sql)
    return db


@pytest.mark.parametrize("seed", [1, 2])
def test_index_reads_follow_every_write_road(tmp_path, seed):
    rng = random.Random(seed)
    writes = Writes(rng)
    path = str(tmp_path / "db")
    db = indexed_table(path, [writes.row() for _ in range(200)])
    kinds = KINDS * 2
    rng.shuffle(kinds)
    for kind in kinds:
        if kind == "reopen":
            db.close()
            db = ZarnStorage(path)
            db.use_table("t")
        else:
            writes.step(db, kind)
        check_reads(db, rng)
    # The writes saved their keys to the logs beside the index files.
    logs = [name for name in os.listdir(tmp_path / "indexes") if name.endswith(".log")]
    assert sorted(logs) == ["t_ik.btidx.log", "t_is_.hashidx.log", "t_iu.hashidx.log"]
    db.close()
    db = ZarnStorage(path)
    db.use_table("t")
    check_reads(db, rng)


def test_a_write_saves_its_keys_not_the_index_files(tmp_path):
    writes = Writes(random.Random(3))
    db = indexed_table(str(tmp_path / "db"), [writes.row() for _ in range(500)])
    files = {name: (tmp_path / "indexes" / name) for name in ("t_ik.btidx", "t_iu.hashidx")}
    before = {name: f.read_bytes() for name, f in files.items()}
    logs = {name: f.with_name(name + ".log").stat().st_size for name, f in files.items()}
    db.store({"k": 7, "s": "s1", "u": "fresh", "w": 0})
    db.execute("UPDATE t SET k = 8 WHERE u = 'fresh'")
    assert {name: f.read_bytes() for name, f in files.items()} == before
    for name, f in files.items():
        assert f.with_name(name + ".log").stat().st_size > logs[name]
    assert answer(db, "SELECT u FROM t WHERE k = 8 AND u = 'fresh'") == {"u": ["fresh"]}
    with pytest.raises(Exception, match="Duplicate key"):
        db.store({"k": 1, "s": "s1", "u": "fresh", "w": 0})


def test_logs_are_folded_into_their_files_as_they_grow(tmp_path):
    writes = Writes(random.Random(4))
    path = str(tmp_path / "db")
    db = indexed_table(path, [writes.row() for _ in range(50)])
    log = tmp_path / "indexes" / "t_ik.btidx.log"
    sizes = []
    for _ in range(40):
        db.store_batch([writes.row() for _ in range(1000)])
        sizes.append(log.stat().st_size)
    # Past its bound a log starts again beside a file written whole.
    assert max(sizes) < 1 << 20
    assert any(later < earlier for earlier, later in zip(sizes, sizes[1:]))
    db.close()
    db = ZarnStorage(path)
    db.use_table("t")
    check_reads(db, random.Random(5))


def test_flush_and_close_fold_the_logs_into_the_index_files(tmp_path):
    writes = Writes(random.Random(11))
    path = str(tmp_path / "db")
    db = indexed_table(path, [writes.row() for _ in range(100)])
    logs = sorted((tmp_path / "indexes").glob("*.log"))
    empty = {log: log.stat().st_size for log in logs}  # a header alone
    for end in (db.flush, db.close):
        for _ in range(5):
            db.store(writes.row())
        assert all(log.stat().st_size > empty[log] for log in logs)
        end()
        assert {log: log.stat().st_size for log in logs} == empty
    db = ZarnStorage(path)
    db.use_table("t")
    check_reads(db, random.Random(12))


FLUSH = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("t")
db.flush()
"""

READ_U = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("t")
print(db.execute(f"SELECT k FROM t WHERE u = '{sys.argv[2]}'")["columns_dict"]["k"])
"""


def test_a_fold_by_another_process_is_not_appended_past(tmp_path):
    writes = Writes(random.Random(13))
    path = str(tmp_path / "db")
    db = indexed_table(path, [writes.row() for _ in range(100)])
    db.store({"k": 40, "s": "s1", "u": "first", "w": 0})  # this process holds the logs open now
    # Another process folds the logs into new index files and new logs.
    subprocess.run([sys.executable, "-c", FLUSH, path], check=True)
    db.store({"k": 41, "s": "s1", "u": "second", "w": 0})
    for u, k in (("first", 40), ("second", 41)):
        read = subprocess.run([sys.executable, "-c", READ_U, path, u], check=True, capture_output=True, text=True)
        assert read.stdout.strip() == f"[{k}]"


STORE_AND_EXIT = """
import os, sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("t")
for i in range(5):
    db.store({"k": 5, "s": "s1", "u": f"exit{i}", "w": 0})
os._exit(0)
"""


def test_a_damaged_log_is_invalid_data_and_writes_rebuild_the_index_from_the_rows(tmp_path):
    writes = Writes(random.Random(9))
    path = str(tmp_path / "db")
    indexed_table(path, [writes.row() for _ in range(100)]).close()
    # Stores of a process that ends without a close, which would fold the logs.
    subprocess.run([sys.executable, "-c", STORE_AND_EXIT, path], check=True)
    log = tmp_path / "indexes" / "t_ik.btidx.log"
    data = bytearray(log.read_bytes())
    data[30] ^= 0x5A  # inside the first record, not a stopped append's tail
    log.write_bytes(bytes(data))
    db = ZarnStorage(path)
    db.use_table("t")
    with pytest.raises(RuntimeError, match="index log .* is damaged"):
        db.execute("SELECT _id FROM t WHERE k = 5")
    # The table holds every row: the writes that meet the damage rebuild the
    # index from them.
    db.store({"k": 5, "s": "s1", "u": "after1", "w": 0})
    db.store({"k": 6, "s": "s1", "u": "after2", "w": 0})
    check_reads(db, random.Random(10))
    assert actual_path(db, "SELECT * FROM t WHERE k = 5") == "index_accelerated_read"
    assert_same_as_general(db, "SELECT _id, u FROM t WHERE k = 5 ORDER BY _id", "index")


TURN = """
import sys
from zarndb._core import ZarnStorage
path, turn = sys.argv[1], int(sys.argv[2])
db = ZarnStorage(path)
db.use_table("t")
db.store({"k": 50, "s": "s1", "u": f"child{turn}", "w": turn})
db.execute(f"UPDATE t SET k = 51 WHERE u = 'u{turn}'")
db.execute(f"DELETE FROM t WHERE u = 'u{turn + 10}'")
print(sorted(db.execute("SELECT _id FROM t WHERE k = 50")["columns_dict"]["_id"]))
"""


def test_two_processes_writing_in_turns_each_read_through_their_index(tmp_path):
    writes = Writes(random.Random(6))
    path = str(tmp_path / "db")
    db = indexed_table(path, [writes.row() for _ in range(100)])
    for turn in range(1, 5):
        db.store({"k": 50, "s": "s2", "u": f"parent{turn}", "w": turn})
        assert answer(db, "SELECT _id FROM t WHERE k = 50 ORDER BY _id")  # loads the indexes here
        child = subprocess.run([sys.executable, "-c", TURN, path, str(turn)], check=True, capture_output=True,
                               text=True)
        # The other process read through its index what this one wrote.
        general = with_switch(db, "index", "off", lambda: answer(db, "SELECT _id FROM t WHERE k = 50 ORDER BY _id"))
        assert child.stdout.strip() == str(general["_id"])
        # And this one reads the other's writes through its own.
        assert actual_path(db, "SELECT * FROM t WHERE k = 51") == "index_accelerated_read"
        for sql in ["SELECT _id FROM t WHERE k = 50 ORDER BY _id", "SELECT _id FROM t WHERE k = 51 ORDER BY _id",
                    f"SELECT * FROM t WHERE u = 'child{turn}'", f"SELECT * FROM t WHERE u = 'u{turn + 10}'"]:
            assert_same_as_general(db, sql, "index")


WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("t")
i = 0
while True:
    i += 1
    if i % 3 == 0:
        db.execute(f"UPDATE t SET k = {i % 60} WHERE u = 'u{i % 100 + 1}'")
    elif i % 7 == 0:
        db.store_batch([{"k": (i + j) % 60, "s": "s3", "u": f"w{i}_{j}", "w": i} for j in range(20)])
    else:
        db.store({"k": i % 60, "s": "s4", "u": f"w{i}", "w": i})
    print(i, flush=True)
"""


@pytest.mark.quiet
@pytest.mark.parametrize("delay", [0.0, 0.0002, 0.0005, 0.001, 0.002, 0.004])
def test_a_writer_killed_mid_store_leaves_indexes_that_answer_the_tables_rows(tmp_path, delay):
    writes = Writes(random.Random(7))
    path = str(tmp_path / "db")
    db = indexed_table(path, [writes.row() for _ in range(100)])
    db.close()
    p = subprocess.Popen([sys.executable, "-c", WRITER, path], stdout=subprocess.PIPE, text=True)
    for _ in range(25):
        p.stdout.readline()
    time.sleep(delay)
    os.kill(p.pid, signal.SIGKILL)
    p.wait()
    p.stdout.close()
    db = ZarnStorage(path)
    db.use_table("t")
    rows = db.execute("SELECT _id, k, u FROM t ORDER BY _id")["columns_dict"]
    rng = random.Random(8)
    for _ in range(3):
        for sql in reads(rng):
            assert_same_as_general(db, sql, "index")
    for u in rng.sample(rows["u"], 10):
        assert_same_as_general(db, f"SELECT _id, k FROM t WHERE u = '{u}'", "index")
    # Whatever the kill left, the next write finds indexes that answer the rows.
    db.store({"k": 59, "s": "s5", "u": "after", "w": 0})
    check_reads(db, rng)
    assert_same_as_general(db, "SELECT _id, u FROM t WHERE k BETWEEN 0 AND 59 ORDER BY _id", "index")
    assert answer(db, "SELECT k FROM t WHERE u = 'after'") == {"k": [59]}
