"""Changed cells waiting beside the table file are moved into it at flush and
close: nothing waits across a reopen, indexed and full-text lookups find the
same rows, and a writer killed while it moves them loses no acknowledged
update and neither drops nor doubles a row."""
import random
import textwrap
from pathlib import Path

import pytest

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

N = 1500


def rows_of(db, sql):
    cols = db.execute(sql)["columns_dict"]
    return list(zip(*cols.values()))


def filled(path, durability="safe", codec=None):
    db = ZarnStorage(path, durability=durability)
    db.create_table("t", {"k": "int64", "v": "int64", "s": "string"})
    db.use_table("t")
    if codec:
        db.set_compression(codec)
    db.store_columnar({"k": [i % 25 for i in range(N)], "v": list(range(N)), "s": [f"w{i % 9}" for i in range(N)]})
    db.flush()
    return db


def pending_store(path):
    # The tables lie beside the name the database was opened with.
    return [p for p in Path(path).parent.rglob("t.zarn.deltastore") if p.stat().st_size > 0]


@pytest.mark.parametrize("codec", [None, "zstd"])
@pytest.mark.parametrize("end", ["flush", "close"])
def test_updated_cells_leave_nothing_waiting_and_lookups_agree(tmp_path, end, codec):
    path = str(tmp_path / "db")
    db = filled(path, codec=codec)
    db.execute("CREATE INDEX ik ON t(k)")
    db.execute("CREATE FTS INDEX ON t")
    db._init_fts()
    db.execute(f"UPDATE t SET v = {1 << 42}, s = 'a far longer text with wolf' WHERE _id IN (3, 700, 1499)")
    db.execute("UPDATE t SET k = 99 WHERE _id = 10")
    queries = ["SELECT _id, k, v, s FROM t WHERE k = 99", "SELECT _id, v FROM t WHERE k = 2 ORDER BY _id",
               "SELECT COUNT(*), SUM(v), MAX(LENGTH(s)) FROM t", "SELECT _id FROM t WHERE _id BETWEEN 2 AND 11"]
    want = {q: rows_of(db, q) for q in queries}
    want_text = sorted(i for i, _ in db.search_text("wolf", 10))
    assert pending_store(path)
    if end == "flush":
        db.flush()
    else:
        db.close()
        db = ZarnStorage(path, durability="safe")
        db.use_table("t")
        db._init_fts()
    assert not pending_store(path)
    for q in queries:
        assert rows_of(db, q) == want[q], q
        db.execute("SET VARIABLE zarn_all_routes = 'off'")
        assert rows_of(db, q) == want[q], q
        db.execute("SET VARIABLE zarn_all_routes = 'on'")
    assert sorted(i for i, _ in db.search_text("wolf", 10)) == want_text == [3, 700, 1499]
    db.close()


KILLED_WRITER = textwrap.dedent("""
    import sys
    from zarndb._core import ZarnStorage
    db = ZarnStorage(sys.argv[1], durability="safe")
    db.use_table("t")
    n = int(sys.argv[2])
    for step in range(100000):
        rid = (step * 7919) % n + 1
        db.execute(f"UPDATE t SET v = {(1 << 41) + step}, s = 'step {step} of a longer text' WHERE _id = {rid}")
        print(step, flush=True)
        db.flush()
""")


@pytest.mark.quiet
@pytest.mark.parametrize("seed", range(3))
def test_a_writer_killed_while_cells_move_into_the_file_loses_nothing(tmp_path, seed):
    path = str(tmp_path / "db")
    filled(path).close()
    rng = random.Random(seed)
    # Every line the writer printed before it died was acknowledged.
    acked = [int(x) for x in lines_before_kill(KILLED_WRITER, [path, N], 5 + rng.randrange(40),
                                               delay=rng.random() * 0.05, every_line=True)]
    db = ZarnStorage(path, durability="safe")
    db.use_table("t")
    got = rows_of(db, "SELECT _id, v, s FROM t ORDER BY _id")
    # Every row once: none lost, none doubled.
    assert [r[0] for r in got] == list(range(1, N + 1))
    last_acked = {}
    for step in acked:
        last_acked[(step * 7919) % N + 1] = step
    for rid, v, s in got:
        if v < (1 << 41):
            # Never updated, or only by a step not acknowledged.
            assert rid not in last_acked and v == rid - 1 and s == f"w{(rid - 1) % 9}", (rid, v, s)
            continue
        step = v - (1 << 41)
        # One step's whole row, never older than the last acknowledged one.
        assert (step * 7919) % N + 1 == rid and s == f"step {step} of a longer text", (rid, v, s)
        assert step >= last_acked.get(rid, -1), (rid, step)
        assert step <= max(acked, default=-1) + 1
    routed = rows_of(db, "SELECT COUNT(*), SUM(v) FROM t")
    db.execute("SET VARIABLE zarn_all_routes = 'off'")
    assert routed == rows_of(db, "SELECT COUNT(*), SUM(v) FROM t")
    db.close()
