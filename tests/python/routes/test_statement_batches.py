"""A text of several statements leaves the object's transaction as its
statements run one by one through execute would: a BEGIN in it stays open,
a later COMMIT commits it, a failure keeps what the manager still holds."""
import pytest

from zarndb._core import ZarnStorage


@pytest.fixture
def db(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (k INT, v INT)")
    db.execute("INSERT INTO t (k, v) VALUES (1, 0), (2, 0)")
    return db


def values(db):
    got = db.execute("SELECT k, v FROM t")["columns_dict"]
    return sorted(zip(got["k"], got["v"]))


def outside(tmp_path):
    """The table as another storage object sees it (committed rows only)."""
    other = ZarnStorage(str(tmp_path / "db"))
    got = other.execute("SELECT k, v FROM t")["columns_dict"]
    other.close()
    return sorted(zip(got["k"], got["v"]))


@pytest.mark.parametrize("end, kept", [("COMMIT", [(1, 5), (2, 0)]), ("ROLLBACK", [(1, 0), (2, 0)])])
def test_begin_in_a_batch_stays_open_until_a_later_end(db, tmp_path, end, kept):
    db.execute("BEGIN; UPDATE t SET v = 5 WHERE k = 1")
    assert values(db) == [(1, 5), (2, 0)]      # the transaction sees its own write
    assert outside(tmp_path) == [(1, 0), (2, 0)]  # nobody else does yet
    with pytest.raises(RuntimeError, match="already open"):
        db.execute("BEGIN")
    db.execute(end)
    assert values(db) == kept
    assert outside(tmp_path) == kept
    db.execute("BEGIN")  # the object's slot is free again
    db.execute("ROLLBACK")


def test_end_in_a_batch_ends_the_objects_transaction(db, tmp_path):
    db.execute("BEGIN")
    db.execute("UPDATE t SET v = 1 WHERE k = 1; UPDATE t SET v = 2 WHERE k = 2; COMMIT")
    assert outside(tmp_path) == [(1, 1), (2, 2)]
    assert db.execute("COMMIT") == {"columns": [], "rows": [], "rows_affected": 0}  # none open
    db.execute("BEGIN; UPDATE t SET v = 9 WHERE k = 1; ROLLBACK; UPDATE t SET v = 3 WHERE k = 2")
    assert outside(tmp_path) == [(1, 1), (2, 3)]
    db.execute("BEGIN")
    db.execute("ROLLBACK")


def test_a_failure_keeps_the_transaction_the_batch_opened(db, tmp_path):
    with pytest.raises(RuntimeError):
        db.execute("BEGIN; UPDATE t SET v = 7 WHERE k = 1; SELECT * FROM missing_table")
    assert values(db) == [(1, 7), (2, 0)]
    assert outside(tmp_path) == [(1, 0), (2, 0)]
    db.execute("COMMIT")
    assert outside(tmp_path) == [(1, 7), (2, 0)]


def test_batch_results_through_the_arrow_stream(db, tmp_path):
    import pyarrow as pa
    stream = db._execute_arrow_ipc("BEGIN; UPDATE t SET v = 4 WHERE k = 2; SELECT k, v FROM t WHERE k = 2")
    assert pa.ipc.open_stream(stream).read_all().to_pydict() == {"k": [2], "v": [4]}
    assert outside(tmp_path) == [(1, 0), (2, 0)]
    db.execute("COMMIT")
    assert outside(tmp_path) == [(1, 0), (2, 4)]
