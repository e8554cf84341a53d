"""DROP TABLE takes everything of the table along (its indexes, unique keys,
index catalog entries and full-text index), so that a table created again
under the name starts clean; CREATE TABLE and DROP TABLE through SQL keep
the storage object's selected table as create_table and drop_table do. A
random run of DROP, CREATE, CREATE INDEX, INSERT and SELECT statements
agrees with sqlite3."""

import os
import random
import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows
from zarndb._core import ZarnStorage

KINDS = ["file", "memory"]


def index_files(tmp_path):
    """The index files of the database beside `tmp_path / "db"`."""
    folder = tmp_path / "indexes"
    return sorted(os.listdir(folder)) if folder.exists() else []


# (statements that give the first table its indexes, the same again after
# the drop, an insert the old indexes would refuse)
INDEXED = {
    "plain": ["CREATE INDEX ix ON t (k)"],
    "unique": ["CREATE UNIQUE INDEX ix ON t (k)"],
    "composite": ["CREATE UNIQUE INDEX ix ON t (k, s)"],
    "btree": ["CREATE UNIQUE INDEX ix ON t (k) USING BTREE"],
    "two": ["CREATE INDEX ix ON t (s)", "CREATE UNIQUE INDEX iy ON t (k, s)"],
}


@pytest.mark.parametrize("shape", INDEXED)
def test_create_after_drop_starts_without_indexes(storage_road, tmp_path, shape):
    db, run = storage_road
    for round_ in range(3):
        run(db, "CREATE TABLE t (k INT UNIQUE, s TEXT)")
        for sql in INDEXED[shape]:
            run(db, sql)
        run(db, "INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        if round_ < 2:
            on_disk = (tmp_path / ".zarn_tables").exists()
            assert bool(index_files(tmp_path)) == on_disk
            run(db, "DROP TABLE t")
            assert index_files(tmp_path) == []
    # The last table has its own indexes, and they work.
    assert run(db, "SELECT k FROM t WHERE k = 2") == {"k": [2]}
    assert run(db, "SELECT COUNT(*) AS c FROM t") == {"c": [2]}
    with pytest.raises(Exception, match="constraint|duplicate|Duplicate|unique|UNIQUE"):
        run(db, "INSERT INTO t VALUES (1, 'a')")
    assert run(db, "SELECT COUNT(*) AS c FROM t") == {"c": [2]}


def test_drop_through_the_row_api_takes_indexes_too(tmp_path):
    db = storage_of_kind("file", tmp_path)
    db.execute("CREATE TABLE t (k INT, s TEXT)")
    db.execute("CREATE UNIQUE INDEX ix ON t (k)")
    db.execute("INSERT INTO t VALUES (1, 'a')")
    db.drop_table("t")
    assert index_files(tmp_path) == []
    db.execute("CREATE TABLE t (k INT, s TEXT)")
    db.execute("CREATE UNIQUE INDEX ix ON t (k)")
    db.execute("INSERT INTO t VALUES (1, 'b')")
    assert db.execute("SELECT k, s FROM t")["columns_dict"] == {"k": [1], "s": ["b"]}


@pytest.mark.parametrize("drop_if_exists", [False, True])
def test_memory_database_opened_again_starts_without_indexes(tmp_path, drop_if_exists):
    # An in-memory database's indexes live only in the process: one opened
    # again under its name after close has neither the old tables nor their
    # indexes (the old unique index named "ix" stayed and refused the new one).
    name = f"zarndb_memory:{tmp_path.name}/db"
    db = ZarnStorage(name, drop_if_exists=True)
    db.execute("CREATE TABLE t (k INT, s TEXT)")
    db.execute("CREATE UNIQUE INDEX ix ON t (k)")
    db.execute("INSERT INTO t VALUES (1, 'a')")
    db.close()
    db = ZarnStorage(name, drop_if_exists=drop_if_exists)
    db.execute("CREATE TABLE t (k INT, s TEXT)")
    db.execute("CREATE UNIQUE INDEX ix ON t (k)")
    db.execute("INSERT INTO t VALUES (1, 'b')")
    with pytest.raises(Exception, match="(?i)unique"):
        db.execute("INSERT INTO t VALUES (1, 'c')")
    assert db.execute("SELECT k, s FROM t WHERE k = 1")["columns_dict"] == {"k": [1], "s": ["b"]}
    db.close()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("drop", ["sql", "api"])
def test_a_table_created_again_numbers_its_rows_afresh(tmp_path, kind, drop):
    # Ids a transaction reserved in the dropped table held the new one's
    # numbering above them, so db.delete(1) found no row and answered False.
    db = storage_of_kind(kind, tmp_path)

    def fill(n):
        db.create_table("t", {"k": "int64"})
        db.use_table("t")
        return db.store_columnar({"k": list(range(n))})

    fill(30)
    db.execute("BEGIN")
    db.execute("INSERT INTO t (k) VALUES (100), (101)")
    db.execute("COMMIT")
    db.execute("DROP TABLE t") if drop == "sql" else db.drop_table("t")
    assert fill(5) == [1, 2, 3, 4, 5]
    assert db.delete(1) and db.delete(5)
    assert db.execute("SELECT _id, k FROM t ORDER BY _id")["columns_dict"] == {"_id": [2, 3, 4], "k": [1, 2, 3]}
    db.close()


def test_ids_a_live_transaction_reserved_stay_out_of_a_new_table(tmp_path):
    db = storage_of_kind("file", tmp_path)
    other = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64"})
    db.use_table("t")
    db.store_columnar({"k": [1, 2, 3]})
    db.execute("BEGIN")
    db.execute("INSERT INTO t (k) VALUES (100)")
    other.execute("DROP TABLE t")
    other.create_table("t", {"k": "int64"})
    other.use_table("t")
    assert other.store_columnar({"k": [7, 8]}) == [5, 6]
    # The transaction's table is gone: its commit stores nothing.
    with pytest.raises(Exception, match="conflict"):
        db.execute("COMMIT")
    assert other.execute("SELECT _id, k FROM t ORDER BY _id")["columns_dict"] == {"_id": [5, 6], "k": [7, 8]}
    other.close()
    db.close()


def test_other_tables_keep_their_indexes(storage_road):
    db, run = storage_road
    for name in ("t", "t_x", "u"):
        run(db, f"CREATE TABLE {name} (k INT, s TEXT)")
        run(db, f"CREATE UNIQUE INDEX x_ix ON {name} (k)")
        run(db, f"INSERT INTO {name} VALUES (1, 'a')")
    run(db, "DROP TABLE t")
    for name in ("t_x", "u"):
        with pytest.raises(Exception):
            run(db, f"INSERT INTO {name} VALUES (1, 'again')")
        with pytest.raises(Exception, match="already exists"):
            run(db, f"CREATE INDEX x_ix ON {name} (s)")


def test_full_text_index_and_views_after_drop(storage):
    db = storage
    db.execute("CREATE TABLE docs (body TEXT, n INT)")
    db.execute("INSERT INTO docs VALUES ('red fox', 1), ('blue hen', 2)")
    db.execute("CREATE FTS INDEX ON docs")
    db.execute("CREATE VIEW v AS SELECT n FROM docs WHERE n > 1")
    assert db.execute("SELECT _id FROM docs WHERE MATCH('red')")["columns_dict"]["_id"] == [1]
    db.execute("DROP TABLE docs")
    db.execute("CREATE TABLE docs (body TEXT, n INT)")
    db.execute("INSERT INTO docs VALUES ('green owl', 5)")
    with pytest.raises(RuntimeError, match="FTS is disabled for table 'docs'"):
        db.execute("SELECT _id FROM docs WHERE MATCH('red')")
    assert db.execute("SELECT n FROM v")["columns_dict"] == {"n": [5]}
    db.execute("CREATE FTS INDEX ON docs")
    assert db.execute("SELECT _id FROM docs WHERE MATCH('owl')")["columns_dict"]["_id"] == [1]
    assert db.execute("SELECT _id FROM docs WHERE MATCH('red')")["columns_dict"].get("_id", []) == []


# ---- the selected table ------------------------------------------------------

@pytest.mark.parametrize("create", ["CREATE TABLE t (k INT, s TEXT)",
                                    "CREATE TABLE IF NOT EXISTS t (k INT, s TEXT)",
                                    "CREATE TABLE t AS SELECT 1 AS k, 'x' AS s"])
def test_create_through_sql_selects_the_table(storage_road, create):
    db, run = storage_road
    run(db, "CREATE TABLE other (z INT)")
    run(db, create)
    assert db.current_table() == "t"
    db.store({"k": 7, "s": "stored"})
    assert run(db, "SELECT k, s FROM t WHERE k = 7") == {"k": [7], "s": ["stored"]}


def test_drop_through_sql_unselects_the_selected_table(storage_road):
    db, run = storage_road
    run(db, "CREATE TABLE a (k INT)")
    run(db, "CREATE TABLE b (k INT)")
    assert db.current_table() == "b"
    run(db, "DROP TABLE a")
    assert db.current_table() == "b"
    run(db, "DROP TABLE b")
    assert db.current_table() == ""
    with pytest.raises(Exception):
        db.store({"k": 1})
    run(db, "CREATE TABLE b (k INT)")
    db.store({"k": 2})
    assert run(db, "SELECT k FROM b") == {"k": [2]}


def test_a_failed_create_or_drop_changes_no_selection(storage_road):
    db, run = storage_road
    run(db, "CREATE TABLE a (k INT)")
    with pytest.raises(Exception):
        run(db, "CREATE TABLE a (k INT)")
    with pytest.raises(Exception):
        run(db, "DROP TABLE nothere")
    with pytest.raises(Exception):
        run(db, "CREATE TABLE bad (_id INT)")
    assert db.current_table() == "a"


# ---- against sqlite3 -----------------------------------------------------------

def random_statements(rng, n):
    """DROP/CREATE/CREATE INDEX/INSERT/DELETE/SELECT over two tables, mostly
    valid for the tables as the script leaves them; the failures of the rest
    (a missing or existing table, a duplicate key or index) must agree."""
    exists = set()
    out = []
    for _ in range(n):
        t = rng.choice(["p", "q"])
        r = rng.random()
        if t not in exists and r < 0.8 or t in exists and r < 0.03:
            unique = rng.choice(["", " UNIQUE"])
            out.append(f"CREATE TABLE {t} (k INTEGER{unique}, g INTEGER, s TEXT)")
            exists.add(t)
        elif r < 0.09:
            out.append(f"DROP TABLE {t}")
            exists.discard(t)
        elif r < 0.2:
            cols = rng.choice(["k", "g", "s", "k, g", "g, s"])
            kind = rng.choice(["", "UNIQUE "])
            out.append(f"CREATE {kind}INDEX {t}_i{rng.randint(0, 2)} ON {t} ({cols})")
        elif r < 0.55:
            rows = ", ".join(f"({rng.randint(0, 300)}, {rng.randint(0, 4)}, '{rng.choice('abcdefgh')}')"
                             for _ in range(rng.randint(1, 4)))
            out.append(f"INSERT INTO {t} VALUES {rows}")
        elif r < 0.62:
            out.append(f"DELETE FROM {t} WHERE g = {rng.randint(0, 4)}")
        else:
            out.append(rng.choice([
                f"SELECT COUNT(*) FROM {t}",
                f"SELECT k, g, s FROM {t} WHERE k = {rng.randint(0, 300)}",
                f"SELECT g, COUNT(*), SUM(k) FROM {t} GROUP BY g",
                f"SELECT k, s FROM {t} WHERE g = {rng.randint(0, 4)} AND s = '{rng.choice('abcdefgh')}'",
                f"SELECT COUNT(DISTINCT k) FROM {t}",
                f"SELECT k, g, s FROM {t}",
            ]))
    return out


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(3))
def test_drop_create_cycles_agree_with_sqlite(tmp_path, kind, seed):
    rng = random.Random(seed)
    db = storage_of_kind(kind, tmp_path)
    lite = sqlite3.connect(":memory:")
    for sql in random_statements(rng, 400):
        try:
            want = lite.execute(sql).fetchall()
            lite_error = None
        except sqlite3.Error as e:
            lite_error = e
        try:
            if sql.startswith("SELECT"):
                got = zarn_rows(db, sql)
            else:
                db.execute(sql)
            zarn_error = None
        except Exception as e:  # noqa: BLE001 - the kind of failure is compared below
            zarn_error = e
        assert (lite_error is None) == (zarn_error is None), (sql, lite_error, zarn_error)
        if lite_error is None and sql.startswith("SELECT"):
            assert same_rows(got, want, ordered=False), (sql, got, want)
    db.close()
