"""Transactions against the other writers of their own process: a COMMIT
never overwrites a write that another storage object or thread made outside
any transaction since the transaction met the table; a transaction belongs
to the thread that began it, and nothing joins or goes around it."""

import random
import threading

import pytest

from zarndb._core import ZarnStorage

CONFLICT = "commit_outcome=not_committed .*Write-write conflict"


@pytest.fixture(params=["file", "memory"])
def root(request, tmp_path):
    """The path of a database on disk, or of an in-memory one."""
    if request.param == "file":
        yield str(tmp_path / "db")
        return
    path = f"zarndb_memory:{tmp_path.name}/db"
    keeper = ZarnStorage(path, drop_if_exists=True)  # noqa: F841 - keeps the database for the test
    yield path


def seeded(root):
    db = ZarnStorage(root)
    db.execute("CREATE TABLE t (k INT, v INT)")
    db.execute("INSERT INTO t (k, v) VALUES (1, 0), (2, 0)")
    db.use_table("t")
    return db


def table(db):
    got = db.execute("SELECT _id, k, v FROM t")["columns_dict"]
    return sorted(zip(got["k"], got["v"]))


def id_of(db, k):
    return db.execute(f"SELECT _id FROM t WHERE k = {k}")["columns_dict"]["_id"][0]


# Each write of `a` outside any transaction, and the table it leaves.
OUTSIDE_WRITES = {
    "sql update": (lambda a, i: a.execute("UPDATE t SET v = 100 WHERE k = 1"), [(1, 100), (2, 0)]),
    "sql delete": (lambda a, i: a.execute("DELETE FROM t WHERE k = 1"), [(2, 0)]),
    "replace": (lambda a, i: a.replace(i, {"k": 1, "v": 100}), [(1, 100), (2, 0)]),
    "update_numeric_by_id_inplace": (lambda a, i: a.update_numeric_by_id_inplace(i, "v", 100), [(1, 100), (2, 0)]),
    "update_numeric_by_id_batch": (lambda a, i: a.update_numeric_by_id_batch([i], "v", [100]), [(1, 100), (2, 0)]),
    "delete": (lambda a, i: a.delete(i), [(2, 0)]),
    "delete_batch": (lambda a, i: a.delete_batch([i]), [(2, 0)]),
}


# Flushed, the rows sit in the table file, where numeric cells are written
# in place.
@pytest.mark.parametrize("flushed", [False, True], ids=["unsaved", "flushed"])
@pytest.mark.parametrize("inside", ["UPDATE t SET v = v + 1 WHERE k = 1", "DELETE FROM t WHERE k = 1"])
@pytest.mark.parametrize("outside", sorted(OUTSIDE_WRITES))
def test_a_commit_never_overwrites_a_newer_write_of_this_process(root, outside, inside, flushed):
    a = seeded(root)
    if flushed:
        a.flush()
    b = ZarnStorage(root)
    write, after = OUTSIDE_WRITES[outside]
    b.execute("BEGIN")
    b.execute(inside)
    write(a, id_of(a, 1))
    with pytest.raises(RuntimeError, match=CONFLICT + ".*outside any transaction"):
        b.execute("COMMIT")
    # Nothing of the transaction applied; the acknowledged write stands.
    assert table(a) == table(b) == after
    # Retried, the transaction meets the newer row and commits.
    b.execute("BEGIN")
    b.execute(inside)
    applied = b.execute("COMMIT")["rows"][0][0]
    assert applied == (1 if (1, 100) in after else 0)


def test_a_write_made_before_the_transaction_met_the_table_is_no_conflict(root):
    a = seeded(root)
    b = ZarnStorage(root)
    b.execute("BEGIN")
    a.execute("UPDATE t SET v = 100 WHERE k = 1")
    b.execute("UPDATE t SET v = v + 1 WHERE k = 1")
    assert b.execute("COMMIT")["rows"] == [[1]]
    assert table(a) == [(1, 101), (2, 0)]


def test_a_transaction_reads_a_write_made_after_an_earlier_commit_of_the_row(root):
    a = seeded(root)
    b, reader = ZarnStorage(root), ZarnStorage(root)
    reader.execute("BEGIN")  # keeps the committed versions of the row alive
    b.execute("BEGIN")
    b.execute("UPDATE t SET v = 5 WHERE k = 1")
    b.execute("COMMIT")
    a.execute("UPDATE t SET v = 100 WHERE k = 1")
    b.execute("BEGIN")
    assert table(b) == [(1, 100), (2, 0)]
    b.execute("UPDATE t SET v = v + 1 WHERE k = 1")
    b.execute("COMMIT")
    assert table(a) == [(1, 101), (2, 0)]
    # The reader that began before both still sees the row as it was then.
    assert table(reader) == [(1, 0), (2, 0)]
    reader.execute("ROLLBACK")


def test_commits_of_this_process_on_other_rows_do_not_conflict(root):
    a = seeded(root)
    b = ZarnStorage(root)
    a.execute("BEGIN")
    b.execute("BEGIN")
    a.execute("UPDATE t SET v = 5 WHERE k = 1")
    b.execute("UPDATE t SET v = 6 WHERE k = 2")
    a.execute("COMMIT")
    assert b.execute("COMMIT")["rows"] == [[1]]
    assert table(a) == [(1, 5), (2, 6)]


def in_thread(fn):
    """Runs fn in another thread; answers its result or raises its exception."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - raised again below
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.mark.parametrize("statement", [
    "INSERT INTO t (k, v) VALUES (3, 0)",
    "UPDATE t SET v = 7",
    "SELECT * FROM t",
    "CREATE TABLE u (x INT)",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT s",
])
def test_another_threads_statement_is_refused_while_a_transaction_is_open(root, statement):
    db = seeded(root)
    txn = db.execute("BEGIN")["rows"][0][0]
    db.execute("UPDATE t SET v = 1 WHERE k = 1")
    with pytest.raises(RuntimeError, match=f"Transaction {txn} is open on this storage object in another thread"):
        in_thread(lambda: db.execute(statement))
    for road in (db._execute_pylist, db._execute_arrow_ipc, lambda sql: db.execute_batch([sql])):
        with pytest.raises(RuntimeError, match=f"Transaction {txn} is open .* in another thread"):
            in_thread(lambda: road("SELECT * FROM t"))
    # The transaction is untouched, and ends as its thread says.
    assert table(db) == [(1, 1), (2, 0)]
    db.execute("ROLLBACK")
    assert table(db) == [(1, 0), (2, 0)]
    # Once it ended, other threads use the object again.
    assert in_thread(lambda: db.execute("UPDATE t SET v = 9 WHERE k = 2"))["rows"] == [[1]]
    assert table(db) == [(1, 0), (2, 9)]


def test_another_threads_insert_is_neither_swallowed_nor_rolled_back(root):
    db = seeded(root)
    db.execute("BEGIN")
    with pytest.raises(RuntimeError, match="in another thread"):
        in_thread(lambda: db.execute("INSERT INTO t (k, v) VALUES (3, 0)"))
    db.execute("ROLLBACK")
    in_thread(lambda: db.execute("INSERT INTO t (k, v) VALUES (3, 0)"))
    db.execute("BEGIN")
    db.execute("ROLLBACK")
    assert table(ZarnStorage(root)) == [(1, 0), (2, 0), (3, 0)]


# Every row-API write, as (method name, call on the object and a row id).
ROW_WRITES = [
    ("store", lambda db, i: db.store({"k": 5, "v": 5})),
    ("store_batch", lambda db, i: db.store_batch([{"k": 5, "v": 5}])),
    ("store_one", lambda db, i: db.store_one({"k": 5, "v": 5})),
    ("store_columnar", lambda db, i: db.store_columnar({"k": [5], "v": [5]})),
    ("store_one_delta", lambda db, i: db.store_one_delta({"k": 5, "v": 5})),
    ("store_one_delta_durable", lambda db, i: db.store_one_delta_durable({"k": 5, "v": 5})),
    ("store_one_memtable", lambda db, i: db.store_one_memtable({"k": 5, "v": 5})),
    ("store_rows_delta", lambda db, i: db.store_rows_delta([{"k": 5, "v": 5}])),
    ("replace", lambda db, i: db.replace(i, {"k": 1, "v": 5})),
    ("update_numeric_by_id_inplace", lambda db, i: db.update_numeric_by_id_inplace(i, "v", 5)),
    ("update_numeric_by_id_batch", lambda db, i: db.update_numeric_by_id_batch([i], "v", [5])),
    ("delete", lambda db, i: db.delete(i)),
    ("delete_batch", lambda db, i: db.delete_batch([i])),
    ("delete_where", lambda db, i: db.delete_where("k = 1")),
    ("delete_all", lambda db, i: db.delete_all()),
    ("add_column", lambda db, i: db.add_column("w", "int64")),
    ("rename_column", lambda db, i: db.rename_column("v", "w")),
    ("drop_column", lambda db, i: db.drop_column("v")),
]


@pytest.mark.parametrize("method, call", ROW_WRITES, ids=[m for m, _ in ROW_WRITES])
def test_row_api_writes_are_refused_while_a_transaction_is_open(root, method, call):
    db = seeded(root)
    i = id_of(db, 1)
    txn = db.execute("BEGIN")["rows"][0][0]
    db.execute("UPDATE t SET v = 1 WHERE k = 2")
    with pytest.raises(IOError, match=rf"{method}\(\) cannot run while transaction {txn} is open"):
        call(db, i)
    with pytest.raises(IOError, match=f"Transaction {txn} is open on this storage object in another thread"):
        in_thread(lambda: call(db, i))
    # Neither reached the table nor the transaction's view of it.
    assert table(db) == [(1, 0), (2, 1)]
    db.execute("ROLLBACK")
    assert table(db) == [(1, 0), (2, 0)]
    call(db, i)  # allowed again


# execute_batch runs its texts side by side, outside any transaction: refused
# inside one. A batch of statements in one text runs in the open transaction,
# as its statements one by one would.
def test_batches_inside_the_owners_transaction(root):
    db = seeded(root)
    txn = db.execute("BEGIN")["rows"][0][0]
    with pytest.raises(RuntimeError, match=f"execute_batch\\(\\) cannot run while transaction {txn} is open"):
        db.execute_batch(["UPDATE t SET v = 3"])
    db.execute("UPDATE t SET v = 3 WHERE k = 1; UPDATE t SET v = 4 WHERE k = 2")
    assert table(db) == [(1, 3), (2, 4)]
    with pytest.raises(RuntimeError, match=f"Transaction {txn} is already open"):
        db.execute("BEGIN; UPDATE t SET v = 5; COMMIT")
    with pytest.raises(RuntimeError, match=f"Transaction {txn} is open on this storage object in another thread"):
        in_thread(lambda: db.execute("UPDATE t SET v = 6; UPDATE t SET v = 7"))
    db.execute("ROLLBACK")
    assert table(db) == [(1, 0), (2, 0)]


# The model: threads and two storage objects of one process increment one
# row, through single UPDATEs outside any transaction and through
# transactions of one or two increments that commit or roll back. Every
# acknowledged increment must be in the final value, and no other.
def increments(db, rng, rounds, errors):
    done = 0
    for _ in range(rounds):
        try:
            if rng.random() < 0.5:
                n = db.execute("UPDATE t SET v = v + 1 WHERE k = 1")["rows"][0][0]
                assert n == 1
                done += 1
                continue
            db.execute("BEGIN")
        except RuntimeError as e:
            # The object's transaction belongs to another thread: nothing ran.
            assert "in another thread" in str(e), str(e)
            continue
        steps = rng.randint(1, 2)
        for _ in range(steps):
            db.execute("UPDATE t SET v = v + 1 WHERE k = 1")
        if rng.random() < 0.2:
            db.execute("ROLLBACK")
            continue
        try:
            assert db.execute("COMMIT")["rows"][0][0] == steps
            done += steps
        except RuntimeError as e:
            assert "commit_outcome=not_committed" in str(e) and "Write-write conflict" in str(e), str(e)
    return done


@pytest.mark.parametrize("seed", range(3))
def test_every_acknowledged_increment_is_kept(root, seed):
    objects = [seeded(root), ZarnStorage(root)]
    done, errors = [], []

    def work(n):
        try:
            done.append(increments(objects[n % 2], random.Random(seed * 100 + n), 40, errors))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    assert sum(done) > 0
    for db in objects:
        assert table(db) == [(1, sum(done)), (2, 0)]
    assert table(ZarnStorage(root)) == [(1, sum(done)), (2, 0)]
