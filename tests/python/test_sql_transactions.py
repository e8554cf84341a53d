"""Transactions through `execute`: BEGIN, buffered statements, savepoints,
COMMIT and ROLLBACK; conflicts between transactions of one process and of
two; random transactions from several threads and processes checked against
a serial replay of the ones that committed; commits of a killed process."""

import json
import os
import random
import sqlite3
import subprocess
import sys
import threading

import pytest

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

CONFLICT = "Write-write conflict"


def open_db(path, durability="fast"):
    return ZarnStorage(str(path), durability=durability)


def rows(db, sql="SELECT * FROM t"):
    res = db.execute(sql)["columns_dict"]
    names = [n for n in res if n != "_id"]
    return sorted(tuple(res[n][i] for n in names) for i in range(len(res["_id"])))


def count(result):
    assert result["rows_affected"] == 0
    return result["columns"][0], result["rows"][0][0]


@pytest.fixture
def db(tmp_path):
    db = open_db(tmp_path / "db")
    db.execute("CREATE TABLE t (a INT, price DOUBLE, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, 1.5, 'x'), (2, 2.5, 'y')")
    return db


def test_session_statements_buffer_until_commit(db, tmp_path):
    key, txn = count(db.execute("BEGIN"))
    assert key == "txn_id" and txn > 0
    assert count(db.execute("INSERT INTO t VALUES (3, 3.5, 'z'), (4, 4.5, 'w')")) == ("rows_buffered", 2)
    # SET on a DOUBLE column stores the number as a double.
    assert count(db.execute("UPDATE t SET price = 5 WHERE a = 1")) == ("rows_buffered", 1)
    db.execute("SAVEPOINT s")
    assert count(db.execute("DELETE FROM t WHERE a = 2")) == ("rows_buffered", 1)
    assert rows(db) == [(1, 5.0, "x"), (3, 3.5, "z"), (4, 4.5, "w")]
    other = open_db(tmp_path / "db")
    assert rows(other) == [(1, 1.5, "x"), (2, 2.5, "y")]  # nothing reached the table yet
    db.execute("ROLLBACK TO SAVEPOINT s")
    assert rows(db) == [(1, 5.0, "x"), (2, 2.5, "y"), (3, 3.5, "z"), (4, 4.5, "w")]
    assert count(db.execute("commit;")) == ("rows_applied", 3)
    assert rows(other) == [(1, 5.0, "x"), (2, 2.5, "y"), (3, 3.5, "z"), (4, 4.5, "w")]
    assert isinstance(other.execute("SELECT price FROM t WHERE a = 1")["columns_dict"]["price"][0], float)


def test_rollback_discards_and_statements_without_a_transaction_answer_empty(db):
    db.execute("BEGIN")
    db.execute("DELETE FROM t")
    assert rows(db) == []
    assert db.execute("ROLLBACK") == {"columns": [], "rows": [], "rows_affected": 0}
    assert rows(db) == [(1, 1.5, "x"), (2, 2.5, "y")]
    for text in ["COMMIT", "ROLLBACK", "SAVEPOINT a", "RELEASE SAVEPOINT a", "ROLLBACK TO SAVEPOINT a"]:
        assert db.execute(text) == {"columns": [], "rows": [], "rows_affected": 0}


@pytest.mark.parametrize("statement, message", [
    ("BEGIN", "Transaction {} is already open"),
    ("RELEASE SAVEPOINT nope", "Savepoint 'nope' not found"),
    ("ROLLBACK TO SAVEPOINT nope", "Savepoint 'nope' not found"),
    ("INSERT INTO t (nope) VALUES (1)", "INSERT target column 'nope' does not exist"),
    ("INSERT INTO t (a, price) VALUES (1, 'high')", "Cannot store str value 'high' in column 'price'"),
    ("UPDATE t SET nope = 1", "UPDATE column 'nope' does not exist"),
    ("UPDATE t SET _id = 1", "UPDATE cannot assign to internal _id"),
])
def test_failed_statements_leave_the_transaction_open_and_unchanged(db, statement, message):
    _, txn = count(db.execute("BEGIN"))
    db.execute("INSERT INTO t VALUES (9, 9.5, 'n')")
    with pytest.raises(RuntimeError, match=message.format(txn)):
        db.execute(statement)
    assert count(db.execute("COMMIT")) == ("rows_applied", 1)
    assert (9, 9.5, "n") in rows(db)


def test_statement_savepoint_makes_a_failing_insert_leave_nothing(db):
    db.execute("BEGIN")
    with pytest.raises(RuntimeError, match="row 2"):
        db.execute("INSERT INTO t (a, price) VALUES (7, 1.0), (8, 'bad')")
    assert count(db.execute("COMMIT")) == ("rows_applied", 0)
    assert [r[0] for r in rows(db)] == [1, 2]


def test_idle_transaction_times_out_and_a_nested_begin_never_orphans_one(db):
    db.execute("BEGIN")
    with pytest.raises(RuntimeError, match="already open"):
        db.execute("BEGIN")
    db.execute("ROLLBACK")
    # The time-out itself runs on an injected clock in the C++ tests.


def test_first_committer_wins_and_names_the_row(tmp_path):
    a, b = open_db(tmp_path / "db"), open_db(tmp_path / "db")
    for s in (a, b):
        s.use_database_("main")
    a.execute("CREATE TABLE t (a INT, price DOUBLE, s TEXT)")
    a.execute("INSERT INTO t VALUES (1, 1.5, 'x'), (2, 2.5, 'y')")
    _, ta = count(a.execute("BEGIN"))
    _, tb = count(b.execute("BEGIN"))
    a.execute("UPDATE t SET price = 10 WHERE a = 1")
    # The qualified name is the same table: one row for conflict detection.
    b.execute("UPDATE main.t SET price = 20 WHERE a = 1")
    a.execute("COMMIT")
    with pytest.raises(RuntimeError) as err:
        b.execute("COMMIT")
    assert str(err.value) == (f"commit_outcome=not_committed txn_id={tb}: Write-write conflict: row 1 in table 't' "
                              f"was also written by txn {ta}; retry requires a new transaction and resolving the cause")
    assert rows(b) == [(1, 10.0, "x"), (2, 2.5, "y")]
    # The failed COMMIT ended b's transaction: its statements run outside one again.
    assert count(b.execute("UPDATE t SET price = 30 WHERE a = 2")) == ("rows_affected", 1)


def test_concurrent_inserting_transactions_neither_conflict_nor_hide_rows(db, tmp_path):
    a, b = db, open_db(tmp_path / "db")
    a.execute("BEGIN")
    b.execute("BEGIN")
    a.execute("INSERT INTO t VALUES (10, 0.0, 'a')")
    b.execute("INSERT INTO t VALUES (11, 0.0, 'b')")
    assert [r[0] for r in rows(a)] == [1, 2, 10]
    assert [r[0] for r in rows(b)] == [1, 2, 11]
    a.execute("COMMIT")
    b.execute("COMMIT")
    assert [r[0] for r in rows(a)] == [1, 2, 10, 11]


def test_select_inside_a_transaction_sees_its_start_and_every_column_kind(tmp_path):
    db = open_db(tmp_path / "db")
    db.execute("CREATE TABLE k (i INT, s TEXT, d DATE, f DOUBLE, b BOOLEAN, ts TIMESTAMP)")
    db.execute("INSERT INTO k VALUES (1, 'one', '2024-01-02', 1.5, true, '2024-01-02 03:04:05')")
    other = open_db(tmp_path / "db")
    db.execute("BEGIN")
    db.execute("SELECT * FROM k")
    other.execute("UPDATE k SET s = 'changed' WHERE i = 1")
    db.execute("INSERT INTO k VALUES (2, 'two', '2024-03-04', 2.5, false, NULL)")
    got = db.execute("SELECT * FROM k")["columns_dict"]
    assert got["i"] == [1, 2] and got["s"] == ["changed", "two"]
    assert got["f"] == [1.5, 2.5] and got["b"] == [True, False]
    # The other object's UPDATE came after the transaction met the table: the
    # commit would overwrite it, so it is refused; retried, it commits.
    with pytest.raises(RuntimeError, match="commit_outcome=not_committed .*outside any transaction"):
        db.execute("COMMIT")
    db.execute("BEGIN")
    db.execute("INSERT INTO k VALUES (2, 'two', '2024-03-04', 2.5, false, NULL)")
    db.execute("COMMIT")
    # Each cell as a read outside the transaction gives it (the new row's id
    # is the one the table gave it at COMMIT).
    after = db.execute("SELECT * FROM k")["columns_dict"]
    assert {n: v for n, v in after.items() if n != "_id"} == {n: v for n, v in got.items() if n != "_id"}


def test_a_reader_sees_rows_as_they_were_when_it_began(db, tmp_path):
    reader, writer = db, open_db(tmp_path / "db")
    reader.execute("BEGIN")
    reader.execute("SELECT * FROM t")
    writer.execute("BEGIN")
    writer.execute("UPDATE t SET price = 99 WHERE a = 1")
    writer.execute("INSERT INTO t VALUES (5, 5.5, 'new')")
    writer.execute("COMMIT")
    assert rows(reader) == [(1, 1.5, "x"), (2, 2.5, "y")]
    reader.execute("ROLLBACK")
    assert rows(reader) == [(1, 99.0, "x"), (2, 2.5, "y"), (5, 5.5, "new")]


# Random transactions: updates and deletes of the seeded rows (k 0..9),
# inserts of fresh keys, each transaction also logging its tag in `ops`, whose
# row ids follow the commit order. A committed transaction holds every table
# it writes until it is applied, so replaying the committed ones serially in
# that order must give the final table.
SEEDED = 10


def random_transaction(rng, tag):
    ops = []
    for _ in range(rng.randint(1, 4)):
        r = rng.randrange(SEEDED)
        kind = rng.random()
        if kind < 0.5:
            ops.append(f"UPDATE t SET v = {rng.randrange(1000)} WHERE k = {r}")
        elif kind < 0.7:
            ops.append(f"DELETE FROM t WHERE k = {r}")
        else:
            ops.append(f"INSERT INTO t (k, v) VALUES ({1000 + tag * 10 + len(ops)}, {rng.randrange(1000)})")
    ops.append(f"INSERT INTO ops (tag) VALUES ({tag})")
    return ops


def run_transactions(db, rng, tags):
    """Runs one transaction per tag; answers {tag: ops} of the committed ones."""
    committed = {}
    for tag in tags:
        ops = random_transaction(rng, tag)
        db.execute("BEGIN")
        for op in ops:
            db.execute(op)
        if rng.random() < 0.2:
            db.execute("ROLLBACK")
            continue
        try:
            db.execute("COMMIT")
            committed[tag] = ops
        except RuntimeError as e:
            assert CONFLICT in str(e) and "commit_outcome=not_committed" in str(e), str(e)
    return committed


def seed_model_tables(path):
    db = open_db(path)
    db.execute("CREATE TABLE t (k INT, v INT)")
    db.execute("CREATE TABLE ops (tag INT)")
    db.execute("INSERT INTO t (k, v) VALUES " + ", ".join(f"({k}, 0)" for k in range(SEEDED)))
    return db


def check_against_serial_replay(db, committed):
    order = db.execute("SELECT _id, tag FROM ops")["columns_dict"]
    tags = [tag for _, tag in sorted(zip(order["_id"], order["tag"]))]
    assert sorted(tags) == sorted(committed)
    model = sqlite3.connect(":memory:")
    model.execute("CREATE TABLE t (k INT, v INT)")
    model.execute("CREATE TABLE ops (tag INT)")
    model.executemany("INSERT INTO t VALUES (?, 0)", [(k,) for k in range(SEEDED)])
    for tag in tags:
        for op in committed[tag]:
            model.execute(op)
    assert rows(db, "SELECT _id, k, v FROM t") == sorted(model.execute("SELECT k, v FROM t"))


@pytest.mark.parametrize("threads", [2, 4])
def test_random_transactions_from_threads_match_a_serial_replay(tmp_path, threads):
    base = seed_model_tables(tmp_path / "db")
    results, errors = {}, []

    def work(n):
        try:
            results.update(run_transactions(open_db(tmp_path / "db"), random.Random(n), range(n * 100, n * 100 + 25)))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    assert results
    check_against_serial_replay(base, results)


MODEL_PROCESS = """
import json, random, sys
sys.path.insert(0, sys.argv[3])
from test_sql_transactions import open_db, run_transactions
n = int(sys.argv[2])
print(json.dumps(run_transactions(open_db(sys.argv[1]), random.Random(n), range(n * 100, n * 100 + 20))))
"""


@pytest.mark.quiet
def test_random_transactions_from_two_processes_match_a_serial_replay(tmp_path):
    base = seed_model_tables(tmp_path / "db")
    here = os.path.dirname(__file__)
    procs = [subprocess.Popen([sys.executable, "-c", MODEL_PROCESS, str(tmp_path / "db"), str(n), here],
                              stdout=subprocess.PIPE, text=True) for n in range(2)]
    outputs = [p.communicate()[0] for p in procs]
    assert [p.returncode for p in procs] == [0, 0]
    committed = {}
    for out in outputs:
        committed.update({int(k): v for k, v in json.loads(out).items()})
    check_against_serial_replay(base, committed)


# The transaction met the table first by writing it, or by reading it and
# writing later: either way the other process's change fails the commit.
@pytest.mark.parametrize("first", ["UPDATE t SET price = 7 WHERE a = 2", "SELECT * FROM t"])
def test_a_change_by_another_process_fails_the_commit(db, tmp_path, first):
    db.execute("BEGIN")
    db.execute(first)
    script = ("import sys; from zarndb._core import ZarnStorage; "
              "ZarnStorage(sys.argv[1]).execute('UPDATE t SET price = 8 WHERE a = 2')")
    subprocess.run([sys.executable, "-c", script, str(tmp_path / "db")], check=True)
    db.execute("UPDATE t SET price = 7 WHERE a = 2")
    with pytest.raises(RuntimeError, match="commit_outcome=not_committed .*changed by another process"):
        db.execute("COMMIT")
    assert rows(db) == [(1, 1.5, "x"), (2, 8.0, "y")]
    # Retried in a new transaction, it commits.
    db.execute("BEGIN")
    db.execute("UPDATE t SET price = 7 WHERE a = 2")
    db.execute("COMMIT")
    assert rows(db) == [(1, 1.5, "x"), (2, 7.0, "y")]


@pytest.mark.parametrize("before, commits", [
    # The table read, then dropped and made anew by the same session (what
    # pandas' to_sql(if_exists="replace") does): the change is its own.
    (["SELECT * FROM t"], True),
    ([], True),
    # Rows written to the old table would land in the new one: refused.
    (["SELECT * FROM t", "INSERT INTO t VALUES (3, 3.5, 'z')"], False),
    (["UPDATE t SET price = 7 WHERE a = 2"], False),
])
def test_a_table_made_anew_inside_a_transaction(db, before, commits):
    db.execute("BEGIN")
    for sql in before:
        db.execute(sql)
    db.execute("DROP TABLE t")
    db.execute("CREATE TABLE t (a INT, note TEXT)")
    db.execute("INSERT INTO t VALUES (9, 'new')")
    if commits:
        db.execute("COMMIT")
        assert rows(db) == [(9, "new")]
    else:
        with pytest.raises(RuntimeError, match="commit_outcome=not_committed .*outside any transaction"):
            db.execute("COMMIT")
        assert rows(db) == []


def test_a_table_read_in_a_transaction_and_made_anew_by_another_session_fails_the_commit(db, tmp_path):
    other = open_db(tmp_path / "db")
    db.execute("BEGIN")
    db.execute("SELECT * FROM t")
    other.execute("DROP TABLE t")
    other.execute("CREATE TABLE t (a INT, note TEXT)")
    db.execute("DROP TABLE t")
    db.execute("CREATE TABLE t (a INT, note TEXT)")
    db.execute("INSERT INTO t VALUES (9, 'new')")
    with pytest.raises(RuntimeError, match="commit_outcome=not_committed"):
        db.execute("COMMIT")


COMMITTER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
for i in range(100000):
    db.execute("BEGIN")
    db.execute(f"INSERT INTO t (k, v) VALUES ({i}, 0), ({i}, 1), ({i}, 2)")
    db.execute("COMMIT")
    print(i, flush=True)
"""


@pytest.mark.quiet
@pytest.mark.parametrize("durability", ["safe", "max"])
def test_a_killed_committer_keeps_every_acknowledged_commit_whole(tmp_path, durability):
    db = open_db(tmp_path / "db", durability)
    db.execute("CREATE TABLE t (k INT, v INT)")
    acknowledged = len(lines_before_kill(COMMITTER, [tmp_path / "db", durability], 40)) - 1
    got = rows(open_db(tmp_path / "db", durability), "SELECT _id, k, v FROM t")
    by_commit = {}
    for k, v in got:
        by_commit.setdefault(k, []).append(v)
    assert all(sorted(vs) == [0, 1, 2] for vs in by_commit.values())
    assert set(range(acknowledged + 1)) <= set(by_commit)


def test_analyze_answers_per_column_and_writes_the_statistics_file(db, tmp_path):
    got = db.execute("ANALYZE TABLE t")["columns_dict"]
    assert got["column_name"] == ["_id", "a", "price", "s"]
    assert got["row_count"] == [2, 2, 2, 2] and got["null_count"] == [0, 0, 0, 0] and got["ndv"] == [2, 2, 2, 2]
    assert got["min_value"][1:] == ["1", "1.5", "x"] and got["max_value"][1:] == ["2", "2.5", "y"]
    stats = [p for p in os.listdir(tmp_path) if p.endswith(".cbo_stats")]
    assert stats == ["t.zarn.cbo_stats"]
    with pytest.raises(RuntimeError, match="does not exist"):
        db.execute("ANALYZE TABLE nope")


def test_constraints_are_checked_again_when_the_commit_applies(tmp_path):
    a, b = open_db(tmp_path / "db"), open_db(tmp_path / "db")
    a.execute("CREATE TABLE u (k INT UNIQUE, v INT)")
    a.execute("INSERT INTO u VALUES (1, 0), (2, 0)")
    # A table the refused commit changes first (in path order).
    a.execute("CREATE TABLE f (x INT)")
    a.execute("INSERT INTO f VALUES (1), (2)")
    a.execute("BEGIN")
    b.execute("BEGIN")
    a.execute("UPDATE u SET k = 5 WHERE k = 1")
    b.execute("INSERT INTO f VALUES (3)")
    b.execute("UPDATE f SET x = 10 WHERE x = 1")
    b.execute("DELETE FROM f WHERE x = 2")
    b.execute("INSERT INTO u VALUES (5, 1)")
    a.execute("COMMIT")
    # Refused before anything of it is applied: not committed, nothing half done.
    with pytest.raises(RuntimeError, match=r"commit_outcome=not_committed .*UNIQUE constraint violated"):
        b.execute("COMMIT")
    assert rows(a, "SELECT _id, k, v FROM u") == [(2, 0), (5, 0)]
    assert rows(open_db(tmp_path / "db"), "SELECT * FROM f") == [(1,), (2,)]
    # A row set twice in one commit keeps its later value, with no false duplicate.
    a.execute("BEGIN")
    a.execute("UPDATE u SET k = 7 WHERE k = 5")
    # The second update sees the first one's value.
    a.execute("UPDATE u SET k = 8 WHERE k = 7")
    a.execute("UPDATE u SET v = 3 WHERE k = 2")
    assert count(a.execute("COMMIT")) == ("rows_applied", 3)
    assert rows(a, "SELECT _id, k, v FROM u") == [(2, 3), (8, 0)]


def test_a_refused_commit_leaves_every_in_memory_table_unchanged(tmp_path):
    path = f"zarndb_memory:{tmp_path.name}/db"
    a = ZarnStorage(path, drop_if_exists=True)
    b = ZarnStorage(path)
    a.execute("CREATE TABLE f (x INT)")
    a.execute("CREATE TABLE u (k INT UNIQUE, v INT)")
    a.execute("INSERT INTO f VALUES (1), (2)")
    a.execute("INSERT INTO u VALUES (1, 0), (2, 0)")
    a.execute("BEGIN")
    b.execute("BEGIN")
    b.execute("INSERT INTO f VALUES (3)")
    b.execute("UPDATE f SET x = 10 WHERE x = 1")
    b.execute("DELETE FROM f WHERE x = 2")
    a.execute("UPDATE u SET k = 5 WHERE k = 1")
    b.execute("INSERT INTO u VALUES (5, 1)")
    a.execute("COMMIT")
    with pytest.raises(RuntimeError, match="commit_outcome=not_committed .*UNIQUE constraint violated"):
        b.execute("COMMIT")
    assert rows(b, "SELECT * FROM f") == [(1,), (2,)]
    # The same commit, not refused, shows every write.
    b.execute("BEGIN")
    b.execute("INSERT INTO f VALUES (3)")
    b.execute("UPDATE f SET x = 10 WHERE x = 1")
    b.execute("DELETE FROM f WHERE x = 2")
    b.execute("INSERT INTO u VALUES (6, 1)")
    assert count(b.execute("COMMIT")) == ("rows_applied", 4)
    assert rows(a, "SELECT * FROM f") == [(3,), (10,)]
    assert rows(a, "SELECT * FROM u") == [(2, 0), (5, 0), (6, 1)]


def test_a_batch_of_statements_carries_its_transaction(db):
    done = db.execute("BEGIN; INSERT INTO t VALUES (3, 3.5, 'z'), (4, 4.5, 'w'); SAVEPOINT s; "
                      "DELETE FROM t; ROLLBACK TO SAVEPOINT s; COMMIT")
    assert count(done) == ("rows_affected", 2)
    assert [r[0] for r in rows(db)] == [1, 2, 3, 4]
    for batch, message in [
        ("SELECT 1; COMMIT", "COMMIT without active transaction"),
        ("SELECT 1; ROLLBACK", "ROLLBACK without active transaction"),
        ("SELECT 1; SAVEPOINT a", "SAVEPOINT without active transaction"),
        ("SELECT 1; RELEASE SAVEPOINT a", "RELEASE SAVEPOINT without active transaction"),
        ("SELECT 1; ROLLBACK TO SAVEPOINT a", "ROLLBACK TO SAVEPOINT without active transaction"),
        ("BEGIN; BEGIN", "Transaction .* is already open"),
        # The first INSERT stays done; the failing SELECT ends the batch.
        ("INSERT INTO t VALUES (5, 5.5, 'v'); SELECT nope FROM t; INSERT INTO t VALUES (6, 6.5, 'u')",
         "Projected column 'nope' does not exist"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            db.execute(batch)
    assert [r[0] for r in rows(db)] == [1, 2, 3, 4, 5]


def test_select_inside_a_transaction_carries_vectors_and_bytes(tmp_path):
    db = open_db(tmp_path / "db")
    db.create_table("t")
    db.store({"x": 1, "v": [1.0, 2.0], "b": b"ab"})
    db.store({"x": 2, "v": [3.0, 4.0], "b": b"cd"})
    before = db.execute("SELECT * FROM t")["columns_dict"]
    db.execute("BEGIN")
    db.execute("UPDATE t SET x = 5 WHERE x = 1")
    db.execute("INSERT INTO t (x) VALUES (9)")
    got = db.execute("SELECT * FROM t")["columns_dict"]
    assert got["x"] == [5, 2, 9]
    assert got["v"] == before["v"] + [None] and got["b"] == before["b"] + [None]
    db.execute("ROLLBACK")


def test_arrow_roads_carry_the_open_transaction(db):
    import pyarrow as pa

    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (3, 3.5, 'z')")
    db.execute("UPDATE t SET price = 9.0 WHERE a = 1")
    db.execute("DELETE FROM t WHERE a = 2")
    want = [(1, 9.0, "x"), (3, 3.5, "z")]
    sql = "SELECT a, price, s FROM t ORDER BY a"
    got = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all().to_pylist()
    assert [(r["a"], r["price"], r["s"]) for r in got] == want
    assert rows(db) == want
    # The statement runs over the rows as the transaction sees them.
    assert db.execute("SELECT a FROM t WHERE price > 5")["columns_dict"] == {"a": [1]}
    assert db.execute("SELECT COUNT(*) AS n, SUM(price) AS p FROM t")["columns_dict"] == {"n": [2], "p": [12.5]}
    py = db._execute_pylist(sql)
    assert list(zip(py["a"], py["price"], py["s"])) == want
    db.execute("ROLLBACK")
    got = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all().to_pylist()
    assert [(r["a"], r["price"], r["s"]) for r in got] == [(1, 1.5, "x"), (2, 2.5, "y")]


MIXER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
n = int(sys.argv[3])
tables = sys.argv[4].split(",")
while True:
    n += 1
    db.execute("BEGIN")
    for t in tables:
        db.execute(f"INSERT INTO {t} (k, v) VALUES ({n}, {n})")
        db.execute(f"UPDATE {t} SET v = {n} WHERE k = -1")
        db.execute(f"DELETE FROM {t} WHERE k = {n - 1}")
    db.execute("COMMIT")
    print(n, flush=True)
"""


@pytest.mark.quiet
@pytest.mark.parametrize("tables", [["t"], ["a", "b"]])
@pytest.mark.parametrize("durability", ["safe", "max"])
def test_a_killed_process_leaves_each_mixed_commit_whole_or_absent(tmp_path, durability, tables):
    # Each commit inserts item n, moves the counter row to n and deletes item
    # n - 1 in every table: any partial commit shows as a counter that
    # disagrees with the items, as two items or none, or as tables that
    # disagree.
    db = open_db(tmp_path / "db", durability)
    for t in tables:
        db.execute(f"CREATE TABLE {t} (k INT, v INT)")
        db.execute(f"INSERT INTO {t} VALUES (-1, 0), (0, 0)")
    db.close()
    n = 0
    rng = random.Random(3)
    for _ in range(12):
        # A commit with syncs takes tens of milliseconds: the kill lands
        # anywhere in it.
        acknowledged = lines_before_kill(MIXER, [tmp_path / "db", durability, n, ",".join(tables)],
                                         rng.randint(1, 10), delay=rng.uniform(0, 0.15))
        again = open_db(tmp_path / "db", durability)
        got = {t: rows(again, f"SELECT * FROM {t}") for t in tables}
        again.close()
        counter = [v for k, v in got[tables[0]] if k == -1]
        assert len(counter) == 1, got
        n = counter[0]
        assert all(r == [(-1, n), (n, n)] for r in got.values()), got
        if acknowledged:
            assert n >= int(acknowledged[-1])
    # Nothing of the commits is left beside the tables.
    assert not [f for f in os.listdir(tmp_path) if ".txn" in f]


VECTOR_SETUP = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
db.execute("CREATE TABLE a (k INT, v INT)")
db.execute("INSERT INTO a VALUES (-1, 0), (0, 0)")
db.execute("CREATE TABLE q (k INT, e FLOAT32_VECTOR)")
db.execute("INSERT INTO q VALUES (-1, '[0, 1, 0, -1]'), (0, '[0, 1, 0, -1]')")
db.use_table("q")
db.create_quantized_column("e", "eq", "int8")
db.close()
"""

VECTOR_MIXER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
n = int(sys.argv[3])
while True:
    n += 1
    db.execute("BEGIN")
    db.execute(f"INSERT INTO a (k, v) VALUES ({n}, {n})")
    db.execute(f"UPDATE a SET v = {n} WHERE k = -1")
    db.execute(f"DELETE FROM a WHERE k = {n - 1}")
    db.execute(f"INSERT INTO q (k, e) VALUES ({n}, '[{n}, 1, 0, -1]')")
    db.execute(f"UPDATE q SET e = '[{n}, 1, 0, -1]' WHERE k = -1")
    db.execute(f"DELETE FROM q WHERE k = {n - 1}")
    db.execute("COMMIT")
    print(n, flush=True)
"""


@pytest.mark.quiet
@pytest.mark.parametrize("setup", ["child", "parent"])
@pytest.mark.parametrize("durability", ["safe", "max"])
def test_a_killed_process_leaves_a_commit_updating_a_quantized_source_whole_or_absent(tmp_path, durability, setup,
                                                                                      monkeypatch):
    # As above, with table q's counter row and items holding the vector
    # [n, 1, 0, -1], from which the quantized column eq derives. Set up in a
    # process of its own, or in this one, which then reads q again after the
    # committer's changes.
    if setup == "child":
        subprocess.run([sys.executable, "-c", VECTOR_SETUP, tmp_path / "db", durability], check=True)
    else:
        monkeypatch.setattr(sys, "argv", ["-c", str(tmp_path / "db"), durability])
        exec(VECTOR_SETUP, {})
    n = 0
    rng = random.Random(5)
    for _ in range(10):
        acknowledged = lines_before_kill(VECTOR_MIXER, [tmp_path / "db", durability, n], rng.randint(1, 8),
                                         delay=rng.uniform(0, 0.15))
        again = open_db(tmp_path / "db", durability)
        a = rows(again, "SELECT * FROM a")
        q = again.execute("SELECT k, e, eq FROM q")["columns_dict"]
        again.close()
        assert len(a) == 2 and a[0][0] == -1, a
        n = a[0][1]
        assert a == [(-1, n), (n, n)]
        assert sorted(q["k"]) == [-1, n], (n, q)
        for e, eq in zip(q["e"], q["eq"]):
            # int8 codes step by max|x| / 127.
            assert e == [n, 1, 0, -1] and eq == pytest.approx(e, abs=max(n, 1) / 100), (n, q)
        if acknowledged:
            assert n >= int(acknowledged[-1])
    assert not [f for f in os.listdir(tmp_path) if ".txn" in f]


def test_a_commit_keeps_the_full_text_index_in_step(tmp_path):
    db = open_db(tmp_path / "db", "safe")
    db.execute("CREATE TABLE docs (title TEXT, n INT)")
    db.execute("INSERT INTO docs VALUES ('apple pie', 1), ('banana split', 2)")
    db.execute("CREATE FTS INDEX ON docs")
    db.execute("BEGIN")
    db.execute("INSERT INTO docs VALUES ('cherry apple', 3)")
    db.execute("UPDATE docs SET title = 'fig' WHERE n = 1")
    db.execute("DELETE FROM docs WHERE n = 2")
    db.execute("COMMIT")
    for word, want in [("apple", [3]), ("fig", [1]), ("banana", []), ("cherry", [3])]:
        got = db.execute(f"SELECT n FROM docs WHERE MATCH('{word}')")["columns_dict"].get("n", [])
        assert sorted(got) == want, word
