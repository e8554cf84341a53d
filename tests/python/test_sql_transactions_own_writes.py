"""A transaction's UPDATE and DELETE see its own earlier writes: the fixed
cases, then random transactions run side by side on sqlite3."""

import random
import sqlite3

import pytest

from zarndb._core import ZarnStorage


def table_rows(db, sql="SELECT n, v FROM t"):
    res = db.execute(sql)["columns_dict"]
    return sorted(zip(res["n"], res["v"]))


@pytest.fixture
def db(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"), durability="fast")
    db.execute("CREATE TABLE t (n INT, v INT)")
    db.execute("INSERT INTO t VALUES (1, 10), (2, 20)")
    return db


@pytest.mark.parametrize(
    "statements, buffered, after",
    [
        # An update of a row the transaction inserted.
        (["INSERT INTO t VALUES (3, 30)", "UPDATE t SET v = 99 WHERE n = 3"], [1, 1], [(1, 10), (2, 20), (3, 99)]),
        # A delete of a row the transaction inserted.
        (["INSERT INTO t VALUES (3, 30)", "DELETE FROM t WHERE n = 3"], [1, 1], [(1, 10), (2, 20)]),
        # A second update chooses and computes over the first one's value.
        (
            ["UPDATE t SET v = 50 WHERE n = 1", "UPDATE t SET v = v + 1 WHERE v = 50"],
            [1, 1],
            [(1, 51), (2, 20)],
        ),
        # Rows deleted earlier in the transaction are not changed again.
        (["DELETE FROM t WHERE n = 1", "UPDATE t SET v = 0"], [1, 1], [(2, 0)]),
        (
            ["INSERT INTO t VALUES (3, 30)", "UPDATE t SET v = v * 2 WHERE n >= 2", "DELETE FROM t WHERE v = 40"],
            [1, 2, 1],
            [(1, 10), (3, 60)],
        ),
    ],
)
def test_later_statements_see_earlier_writes(db, statements, buffered, after):
    db.execute("BEGIN")
    for sql, n in zip(statements, buffered):
        assert db.execute(sql)["rows"][0][0] == n, sql
    assert table_rows(db) == after
    db.execute("COMMIT")
    assert table_rows(db) == after


def test_rollback_to_savepoint_restores_own_inserts(db):
    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (3, 30)")
    db.execute("SAVEPOINT s")
    db.execute("UPDATE t SET v = 31 WHERE n = 3")
    db.execute("DELETE FROM t WHERE n = 1")
    db.execute("ROLLBACK TO SAVEPOINT s")
    assert table_rows(db) == [(1, 10), (2, 20), (3, 30)]
    db.execute("COMMIT")
    assert table_rows(db) == [(1, 10), (2, 20), (3, 30)]


def random_condition(rng):
    column = rng.choice(["n", "v"])
    op = rng.choice(["=", "<", ">=", "<>"])
    return f"{column} {op} {rng.randrange(0, 8) if column == 'n' else rng.randrange(0, 80, 5)}"


def random_statement(rng):
    kind = rng.choice(["insert", "insert", "update", "update", "delete", "select"])
    if kind == "insert":
        values = ", ".join(f"({rng.randrange(0, 8)}, {rng.randrange(0, 80, 5)})" for _ in range(rng.randint(1, 3)))
        return f"INSERT INTO t VALUES {values}"
    where = f" WHERE {random_condition(rng)}" if rng.random() < 0.85 else ""
    if kind == "update":
        expr = rng.choice(["v + 5", "v - 5", "n * 10", str(rng.randrange(0, 80, 5))])
        column = rng.choice(["v", "v", "n"]) if expr != "n * 10" else "v"
        if column == "n":
            expr = str(rng.randrange(0, 8))
        return f"UPDATE t SET {column} = {expr}{where}"
    if kind == "delete":
        return f"DELETE FROM t{where}"
    return f"SELECT n, v FROM t{where}"


@pytest.mark.parametrize("seed", range(8))
def test_random_transactions_match_sqlite(tmp_path, seed):
    rng = random.Random(seed)
    db = ZarnStorage(str(tmp_path / "db"), durability="fast")
    ref = sqlite3.connect(":memory:", isolation_level=None)
    for target in (db, ref):
        target.execute("CREATE TABLE t (n INT, v INT)")
        target.execute("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)")
    for _ in range(10):
        script = ["BEGIN"]
        savepoint = None
        for _ in range(rng.randint(1, 7)):
            if savepoint is None and rng.random() < 0.2:
                savepoint = "SAVEPOINT s"
                script.append(savepoint)
            elif savepoint == "SAVEPOINT s" and rng.random() < 0.3:
                savepoint = "done"
                script.append("ROLLBACK TO SAVEPOINT s")
            else:
                script.append(random_statement(rng))
        script.append(rng.choice(["COMMIT", "COMMIT", "ROLLBACK"]))
        for sql in script:
            got = db.execute(sql)
            want = ref.execute(sql).fetchall()
            if sql.startswith("SELECT"):
                assert table_rows(db, sql) == sorted(want), (script, sql)
            elif sql.startswith(("UPDATE", "DELETE")):
                assert got["rows"][0][0] == ref.execute("SELECT changes()").fetchone()[0], (script, sql)
        assert table_rows(db) == sorted(ref.execute("SELECT n, v FROM t").fetchall()), script
