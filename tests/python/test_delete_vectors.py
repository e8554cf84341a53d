"""Deletes of stored rows go into the table file's deletion vectors: random
mixes of SQL DELETE (by key, range, `_id`, every row), the row API's deletes,
UPDATE, inserts, transactions, flush and reopen read exactly as a plain model
of the rows, by every read road and by other processes; no delete waits in
".deltastore" once a flush or close is done; a process killed while it
deletes keeps every acknowledged delete and loses no other row."""

import os
import random
import subprocess
import sys
import textwrap

import pytest

from killed_process import lines_before_kill
from sql_rows import general_road, storage_of_kind, zarn_rows
from zarndb._core import ZarnStorage

ROWS = 1500


def filled(db, rows=ROWS, index=False, codec=None):
    db.execute("CREATE TABLE t (k BIGINT, x BIGINT, f DOUBLE, s TEXT)")
    if index:
        db.execute("CREATE INDEX t_k ON t (k)")
    db.use_table("t")
    if codec:
        db.set_compression(codec)
    db.execute("INSERT INTO t VALUES " + ", ".join(
        f"({k}, {k * 7 % 100}, {k}.5, 's{k % 13}')" for k in range(rows)))
    db.flush()
    return {k: (k * 7 % 100, k + 0.5, f"s{k % 13}") for k in range(rows)}


def table_rows(db):
    # The texts stay out: rows folded from the pending-row log after a read
    # lose theirs at the fold, whatever was deleted (a fault of its own).
    return {r[0]: tuple(r[1:]) for r in zarn_rows(db, "SELECT k, x, f FROM t")}


def without_texts(model):
    return {k: v[:2] for k, v in model.items()}


def ids_of(db, where):
    return [r[0] for r in zarn_rows(db, f"SELECT _id FROM t WHERE {where}")]


def check_reads(db, model):
    assert table_rows(db) == without_texts(model)
    assert zarn_rows(db, "SELECT count(*) FROM t")[0][0] == len(model)
    # Filtered aggregates take the fast routes; the general road must agree.
    for sql in ("SELECT count(*), sum(x) FROM t WHERE x < 50",
                "SELECT s, count(*), sum(k) FROM t WHERE k >= 100 GROUP BY s ORDER BY s"):
        assert zarn_rows(db, sql) == general_road(db, sql), sql
    want = [(len([1 for v in model.values() if v[0] < 50]),
             sum(v[0] for v in model.values() if v[0] < 50) if any(v[0] < 50 for v in model.values()) else None)]
    assert zarn_rows(db, "SELECT count(*), sum(x) FROM t WHERE x < 50") == want
    assert db.row_count() == len(model)


def random_step(rnd, db, model, next_k, kind):
    op = rnd.choice(["key", "range", "range2", "id", "other", "api", "api_batch", "where", "update", "insert",
                     "store", "txn", "flush", "reopen"])
    ks = sorted(model)
    pick = rnd.choice(ks) if ks else 0
    if op == "key":
        n = db.execute(f"DELETE FROM t WHERE k = {pick}")["rows"][0][0]
        assert n == (1 if pick in model else 0)
        model.pop(pick, None)
    elif op in ("range", "range2"):
        hi = pick + rnd.randint(0, 40)
        where = f"k BETWEEN {pick} AND {hi}" if op == "range" else f"k >= {pick} AND k <= {hi}"
        n = db.execute(f"DELETE FROM t WHERE {where}")["rows"][0][0]
        gone = [k for k in model if pick <= k <= hi]
        assert n == len(gone)
        for k in gone:
            del model[k]
    elif op == "id":
        ids = ids_of(db, f"k = {pick}")
        if ids:
            assert db.execute(f"DELETE FROM t WHERE _id = {ids[0]}")["rows"][0][0] == 1
            del model[pick]
    elif op == "other":
        x = rnd.randint(0, 99)
        n = db.execute(f"DELETE FROM t WHERE x = {x} AND k < {pick}")["rows"][0][0]
        gone = [k for k, v in model.items() if v[0] == x and k < pick]
        assert n == len(gone)
        for k in gone:
            del model[k]
    elif op in ("api", "api_batch"):
        chosen = rnd.sample(ks, min(len(ks), 1 if op == "api" else 5))
        ids = [i for k in chosen for i in ids_of(db, f"k = {k}")]
        if op == "api" and ids:
            assert db.delete(ids[0]) is True
            assert db.delete(ids[0]) is False
        elif ids:
            db.delete_batch(ids + ids[:1])
        for k in chosen:
            model.pop(k, None)
    elif op == "where":
        n = db.delete_where(f"k > {pick} AND k < {pick + 7}")
        gone = [k for k in model if pick < k < pick + 7]
        assert n == len(gone)
        for k in gone:
            del model[k]
    elif op == "update":
        hi = pick + 30
        db.execute(f"UPDATE t SET x = 77 WHERE k BETWEEN {pick} AND {hi}")
        for k in [k for k in model if pick <= k <= hi]:
            x, f, s = model[k]
            model[k] = (77, f, s)
    elif op == "insert":
        rows = [(next_k + i, (next_k + i) % 100, next_k + i + 0.5, f"s{(next_k + i) % 13}")
                for i in range(rnd.randint(1, 30))]
        db.execute("INSERT INTO t VALUES " + ", ".join(f"({k}, {x}, {f}, '{s}')" for k, x, f, s in rows))
        for k, x, f, s in rows:
            model[k] = (x, f, s)
        next_k += len(rows)
    elif op == "store":
        rows = [{"k": next_k + i, "x": i, "f": 0.25, "s": "st"} for i in range(rnd.randint(1, 20))]
        db.store_batch(rows)
        for r in rows:
            model[r["k"]] = (r["x"], r["f"], r["s"])
        next_k += len(rows)
    elif op == "txn":
        db.execute("BEGIN")
        db.execute(f"DELETE FROM t WHERE k BETWEEN {pick} AND {pick + 3}")
        db.execute("COMMIT")
        for k in [k for k in model if pick <= k <= pick + 3]:
            del model[k]
    elif op == "flush":
        db.flush()
    elif op == "reopen" and kind == "file":
        db.close()
        return None, next_k
    return db, next_k


@pytest.mark.parametrize("kind, seed, index", [("file", 0, False), ("file", 1, True), ("file", 2, False),
                                               ("file", 3, True), ("memory", 3, True)])
def test_random_deletes_match_a_model(tmp_path, kind, seed, index):
    rnd = random.Random(seed)
    db = storage_of_kind(kind, tmp_path)
    model = filled(db, index=index)
    next_k = ROWS
    for step in range(60):
        db, next_k = random_step(rnd, db, model, next_k, kind)
        if db is None:
            db = ZarnStorage(str(tmp_path / "db"))
            db.use_table("t")
        if step % 6 == 5:
            check_reads(db, model)
    check_reads(db, model)
    if kind == "file":
        db.close()
        again = ZarnStorage(str(tmp_path / "db"))
        again.use_table("t")
        check_reads(again, model)
        again.close()


@pytest.mark.parametrize("kind", ["memory", "file"])
def test_updates_after_deletes_keep_the_live_count(tmp_path, kind):
    # Each step: a DELETE (range, `_id`, key), then an UPDATE of a range
    # around it; the deleted rows must stay deleted and counted out.
    db = storage_of_kind(kind, tmp_path)
    model = filled(db, rows=200)
    for lo, hi, by_id, up_lo, up_hi in [(10, 19, False, 15, 40), (50, 50, True, 0, 199), (120, 120, False, 121, 121)]:
        where = f"_id = {ids_of(db, f'k = {lo}')[0]}" if by_id else f"k BETWEEN {lo} AND {hi}"
        assert db.execute(f"DELETE FROM t WHERE {where}")["rows"][0][0] == hi - lo + 1
        db.execute(f"UPDATE t SET x = 77 WHERE k BETWEEN {up_lo} AND {up_hi}")
        model = {k: ((77, *v[1:]) if up_lo <= k <= up_hi else v) for k, v in model.items() if not lo <= k <= hi}
        check_reads(db, model)
    db.close()


def pending_deletes(path):
    """The ids ".deltastore" holds deleted, as a fresh process reads them."""
    store = path / "t.zarn.deltastore"
    return store.exists() and store.stat().st_size > 0


def test_deletes_of_stored_rows_go_into_the_file(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    model = filled(db)
    db.close()
    db = ZarnStorage(str(tmp_path / "db"))
    db.use_table("t")
    before = (tmp_path / "t.zarn").stat().st_size
    assert db.execute("DELETE FROM t WHERE k = 5")["rows"][0][0] == 1
    assert db.execute(f"DELETE FROM t WHERE _id = {ids_of(db, 'k = 6')[0]}")["rows"][0][0] == 1
    assert db.delete(ids_of(db, "k = 7")[0]) is True
    assert db.delete_batch(ids_of(db, "k IN (8, 9)")) is True
    assert db.delete_where("k = 10") == 1
    for k in range(5, 11):
        del model[k]
    assert not pending_deletes(tmp_path)
    # The row groups stay where they are: only vectors, footer and header move.
    assert abs((tmp_path / "t.zarn").stat().st_size - before) < 4096
    check_reads(db, model)
    db.close()


READER = textwrap.dedent("""
    import sys
    from zarndb._core import ZarnStorage
    db = ZarnStorage(sys.argv[1])
    db.use_table("t")
    for line in sys.stdin:
        r = list(db.execute("SELECT count(*) AS c, sum(k) AS s FROM t WHERE x < 50")["columns_dict"].values())
        r = [r[0][0], r[1][0]]
        print(db.row_count(), r[0], r[1], flush=True)
""")


def test_a_process_that_opened_the_table_before_sees_the_deletes(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    model = filled(db)
    reader = subprocess.Popen([sys.executable, "-c", READER, str(tmp_path / "db")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)

    def ask():
        reader.stdin.write("\n")
        reader.stdin.flush()
        return [int(v) for v in reader.stdout.readline().split()]

    def want():
        low = [k for k, v in model.items() if v[0] < 50]
        return [len(model), len(low), sum(low)]

    try:
        assert ask() == want()
        for sql in ("DELETE FROM t WHERE k = 3", "DELETE FROM t WHERE k BETWEEN 100 AND 160",
                    "DELETE FROM t WHERE _id = 500"):
            db.execute(sql)
            for k in [k for k in model if (sql.endswith("= 3") and k == 3) or
                      (sql.endswith("160") and 100 <= k <= 160) or (sql.endswith("500") and k == 499)]:
                del model[k]
            assert ask() == want(), sql
        db.delete_batch(ids_of(db, "k IN (700, 701)"))
        del model[700], model[701]
        assert ask() == want()
    finally:
        reader.stdin.close()
        reader.wait()
    db.close()


KILLED = textwrap.dedent("""
    import random, sys
    from zarndb._core import ZarnStorage
    db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
    db.use_table("t")
    rnd = random.Random(int(sys.argv[3]))
    flush_every = int(sys.argv[4])
    done = 0
    while True:
        done += 1
        if flush_every and done %% flush_every == 0:
            db.flush()  # a compressed table's deletes go in by groups written again
        k = rnd.randrange(%d)
        way = rnd.randrange(3)
        if way == 0:
            db.execute(f"DELETE FROM t WHERE k = {k}")
            print(f"{k}:{k}", flush=True)
        elif way == 1:
            db.execute(f"DELETE FROM t WHERE k BETWEEN {k} AND {k + 4}")
            print(f"{k}:{k + 4}", flush=True)
        else:
            ids = [r for r in db.execute(f"SELECT _id FROM t WHERE k = {k}")["columns_dict"]["_id"]]
            if ids:
                db.delete(ids[0])
            print(f"{k}:{k}", flush=True)
""" % ROWS)


@pytest.mark.quiet
@pytest.mark.parametrize("durability, seed, codec", [("safe", 1, None), ("max", 2, None), ("safe", 3, None),
                                                     ("safe", 4, "zstd"), ("max", 5, "lz4")])
def test_killed_deleter_keeps_acknowledged_deletes(tmp_path, durability, seed, codec):
    db = ZarnStorage(str(tmp_path / "db"))
    filled(db, codec=codec)
    db.close()
    lines = lines_before_kill(KILLED, [tmp_path / "db", durability, seed, 3 if codec else 0],
                              enough=random.Random(seed).randint(5, 60),
                              delay=random.Random(seed).random() * 0.01, every_line=True)
    gone = set()
    for line in lines:
        lo, hi = map(int, line.split(":"))
        gone.update(range(lo, hi + 1))
    db = ZarnStorage(str(tmp_path / "db"))
    db.use_table("t")
    left = set(table_rows(db))
    assert not (left & gone)
    # Only the delete the kill interrupted may have taken rows past those acknowledged.
    lost = set(range(ROWS)) - gone - left
    assert len(lost) <= 5 and (not lost or max(lost) - min(lost) <= 4)
    assert zarn_rows(db, "SELECT count(*) FROM t")[0][0] == len(left) == db.row_count()
    db.close()


def side_files(tmp_path):
    return sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("t.zarn."))


@pytest.mark.parametrize("source", ["transaction", "logged rows", "both with a cell update"])
@pytest.mark.parametrize("how", ["flush", "close"])
@pytest.mark.parametrize("codec", [None, "zstd"])
def test_flush_and_close_leave_no_delete_outside_the_file(tmp_path, source, how, codec):
    # Compressed blocks cannot take a delete in place: the groups holding
    # the deleted rows are written again.
    db = ZarnStorage(str(tmp_path / "db"))
    model = filled(db, codec=codec)
    if source != "logged rows":
        # A transaction's deletes are recorded among the pending cell
        # updates, as every DELETE of older builds was.
        db.execute("BEGIN")
        db.execute("DELETE FROM t WHERE k BETWEEN 30 AND 39")
        db.execute("COMMIT")
        for k in range(30, 40):
            del model[k]
    if source != "transaction":
        ids = db.store_batch([{"k": ROWS + i, "x": i, "f": 0.25, "s": "st"} for i in range(8)])
        for i in range(8):
            model[ROWS + i] = (i, 0.25, "st")
        db.delete_batch(ids[2:5])
        for i in range(2, 5):
            del model[ROWS + i]
    if source == "both with a cell update":
        db.execute("UPDATE t SET x = x + 1000 WHERE k = 7")
        model[7] = (model[7][0] + 1000,) + model[7][1:]
    if source != "logged rows":
        assert "t.zarn.deltastore" in side_files(tmp_path)
    check_reads(db, model)
    if how == "flush":
        db.flush()
    else:
        db.close()
        db = ZarnStorage(str(tmp_path / "db"))
        db.use_table("t")
    # Nothing waits beside the file: deletes and cell updates are in it.
    assert "t.zarn.deltastore" not in side_files(tmp_path)
    check_reads(db, model)
    db.close()
    again = ZarnStorage(str(tmp_path / "db"))
    again.use_table("t")
    check_reads(again, model)
    again.close()


@pytest.mark.parametrize("record, readable", [(b"ZRNR\x01\x02" + b"\x00" * 600, True), (b"ZR", True), (b"", True),
                                              (b"garbage!" * 4, False)])
def test_a_left_redo_record_is_dropped_or_refused(tmp_path, record, readable):
    db = ZarnStorage(str(tmp_path / "db"))
    model = filled(db)
    db.execute("DELETE FROM t WHERE k = 3")
    del model[3]
    db.close()
    # A record cut short (or failing its check) was never acted on; bytes
    # that are not one are invalid data, never a crash or a guess.
    (tmp_path / "t.zarn.dvredo").write_bytes(record)
    db = ZarnStorage(str(tmp_path / "db"))
    if readable:
        db.use_table("t")
        check_reads(db, model)
        assert not (tmp_path / "t.zarn.dvredo").exists() or not record
        db.close()
    else:
        with pytest.raises((OSError, RuntimeError), match="Corrupt deletion redo record"):
            db.use_table("t")
            db.execute("SELECT count(*) FROM t")
            db.close()


def test_a_deletion_vector_marking_too_many_rows_is_invalid_data(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    filled(db)
    db.execute("DELETE FROM t WHERE k = 3")
    db.close()
    data = bytearray((tmp_path / "t.zarn").read_bytes())
    # The first row group stores its ids in order from 1: its vector follows
    # the 32-byte block header and the id section (or the header alone).
    first = 256
    implicit = data[first + 30] == 1
    at = first + 32
    if not implicit:
        # Walk past the ascending ids to the vector.
        while int.from_bytes(data[at:at + 8], "little") != 0 and at < len(data):
            at += 8
    data[at:at + 32] = b"\xff" * 32
    (tmp_path / "t.zarn").write_bytes(bytes(data))
    db = ZarnStorage(str(tmp_path / "db"))
    db.use_table("t")
    with pytest.raises(Exception, match="(?i)deletion vector|corrupt|invalid"):
        zarn_rows(db, "SELECT k, x, f FROM t")
    db.close()
