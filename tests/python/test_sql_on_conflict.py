"""INSERT ... ON CONFLICT against sqlite3 over composite, text and float keys
(0.0 and -0.0 one key),
key-moving updates and statements short enough to look their keys up as well
as long ones that read every key, on a table that also holds flushed rows."""

import random
import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows


@pytest.mark.parametrize("kind", ["file", "memory"])
@pytest.mark.parametrize("seed", range(3))
def test_on_conflict_matches_sqlite_over_every_key_shape(tmp_path, kind, seed):
    rnd = random.Random(seed)
    db = storage_of_kind(kind, tmp_path)
    lite = sqlite3.connect(":memory:")
    # sqlite3 asks for a unique constraint over the conflict columns.
    columns = {"c": "a, s, n", "f": "x, n"}
    for name, body, key in [("c", "a INT, s TEXT, n INT", "a, s"), ("f", "x DOUBLE, n INT", "x")]:
        db.execute(f"CREATE TABLE {name} ({body})")
        lite.execute(f"CREATE TABLE {name} ({body}, UNIQUE ({key}))")
    # Flushed rows under the ones the statements add.
    stored = ", ".join(f"({a}, '{s}', 0)" for a in range(40) for s in "pq")
    for engine in (db, lite):
        engine.execute(f"INSERT INTO c VALUES {stored}")
    if kind == "file":
        db.use_table("c")
        db.flush()
    for step in range(40):
        rows = rnd.choice([1, 3, 8, 100])  # 100 rows read every key
        if rnd.random() < 0.7:
            vals = ", ".join(f"({rnd.randint(30, 50)}, '{rnd.choice('pqr')}', {rnd.randint(0, 99)})"
                             for _ in range(rows))
            actions = ["DO NOTHING", "DO UPDATE SET n = excluded.n"]
            if rows == 1:
                # A key-moving update, to a key no other row holds.
                actions.append(f"DO UPDATE SET n = n + excluded.n, a = a + {1000 * (step + 1)}")
            action = rnd.choice(actions)
            sql = f"INSERT INTO c (a, s, n) VALUES {vals} ON CONFLICT (a, s) {action}"
            table = "c"
        else:
            vals = ", ".join(f"({rnd.choice([0.5, -0.0, 0.0, 1.25, 'NULL'])}, {rnd.randint(0, 9)})"
                             for _ in range(rows))
            action = rnd.choice(["DO NOTHING", "DO UPDATE SET n = n + 1"])
            sql = f"INSERT INTO f (x, n) VALUES {vals} ON CONFLICT (x) {action}"
            table = "f"
        want = lite.execute(sql).rowcount
        assert db.execute(sql)["rows"][0][0] == want, sql
        query = f"SELECT {columns[table]} FROM {table}"
        assert same_rows(zarn_rows(db, query), lite.execute(query).fetchall(), ordered=False), sql


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_a_moved_key_is_seen_by_later_rows_of_the_statement(tmp_path, kind):
    db = storage_of_kind(kind, tmp_path)
    lite = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE c (a INT, s TEXT, n INT)")
    lite.execute("CREATE TABLE c (a INT, s TEXT, n INT, UNIQUE (a, s))")
    sql = ["INSERT INTO c VALUES (1, 'p', 1), (2, 'p', 2)",
           "INSERT INTO c VALUES (1, 'p', 5), (7, 'p', 6), (1, 'p', 8) ON CONFLICT (a, s) DO UPDATE SET a = 7, "
           "n = n + excluded.n"]
    for statement in sql:
        assert db.execute(statement)["rows"][0][0] == lite.execute(statement).rowcount
    query = "SELECT a, s, n FROM c"
    assert same_rows(zarn_rows(db, query), lite.execute(query).fetchall(), ordered=False)


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_unique_keys_are_checked_against_rows_as_they_now_read(tmp_path, kind):
    db = storage_of_kind(kind, tmp_path)
    db.execute("CREATE TABLE u (k INT UNIQUE, t TEXT UNIQUE, x DOUBLE UNIQUE)")
    db.execute("INSERT INTO u VALUES " + ", ".join(f"({k}, 't{k}', {k}.5)" for k in range(200)) + ", (NULL, NULL, 0.0)")
    if kind == "file":
        db.use_table("u")
        db.flush()
    # Pending changes: a moved key, a deleted row.
    db.execute("UPDATE u SET k = 1000, t = 'moved' WHERE k = 5")
    db.execute("DELETE FROM u WHERE k = 6")
    for values, refused in [("(1000, 'a', 1e9)", True), ("(7, 'b', 2e9)", True), ("(300, 'moved', 3e9)", True),
                            ("(301, 'c', -0.0)", True), ("(5, 't5', 4e9)", False), ("(6, 't6', 5e9)", False),
                            ("(NULL, NULL, NULL)", False), ("(NULL, 'e', 6e9)", False)]:
        before = db.execute("SELECT COUNT(*) AS n FROM u")["columns_dict"]["n"][0]
        if refused:
            with pytest.raises(Exception, match="UNIQUE constraint violated"):
                db.execute(f"INSERT INTO u VALUES {values}")
        else:
            db.execute(f"INSERT INTO u VALUES {values}")
        after = db.execute("SELECT COUNT(*) AS n FROM u")["columns_dict"]["n"][0]
        assert after == before + (0 if refused else 1), values
