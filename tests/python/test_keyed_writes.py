"""UPDATE and DELETE by an indexed key or by `_id`, and the indexes they keep.

A write by key reads only the rows its key names, and an UPDATE of columns no
index names leaves the index files as they are; either way every answer is
the one of the same statements on a table without indexes and with every
fast route off. A process killed among such writes leaves indexes that answer
as the rows do."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from zarndb._core import ZarnStorage

COLUMNS = {"k": "int64", "u": "string", "v": "int64"}
KEYS = 8


def rows_of(db, sql):
    got = db.execute(sql)["columns_dict"]
    names = list(got)
    return [tuple(got[n][i] for n in names) for i in range(len(got[names[0]]))] if names else []


def outcome(db, sql):
    try:
        db.execute(sql)
        return "ok"
    except Exception as e:  # the same refusal on both tables
        return type(e).__name__


class Pair:
    """The indexed table (routes on) and the plain one (no index, routes off),
    given the same writes."""

    def __init__(self, tmp_path, durability):
        self.paths = [str(tmp_path / "indexed" / "db"), str(tmp_path / "plain" / "db")]
        self.durability = durability
        self.dbs = []
        for i, path in enumerate(self.paths):
            db = ZarnStorage(path, durability=durability)
            db.create_table("t", COLUMNS)
            db.use_table("t")
            db.store_batch([{"k": n % KEYS, "u": f"s{n}", "v": n} for n in range(40)])
            if i == 0:
                db.execute("CREATE INDEX ik ON t (k)")
                db.execute("CREATE INDEX iu ON t (u)")
            self.dbs.append(db)
        self.quiet()

    def quiet(self):
        self.dbs[1].execute("SET VARIABLE zarn_all_routes = 'off'")

    def reopen(self):
        for db in self.dbs:
            db.close()
        self.dbs = [ZarnStorage(p, durability=self.durability) for p in self.paths]
        for db in self.dbs:
            db.use_table("t")
        self.quiet()

    def both(self, fn):
        return [fn(db) for db in self.dbs]

    def live_ids(self):
        return [r[0] for r in rows_of(self.dbs[1], "SELECT _id FROM t ORDER BY _id")]

    def check(self, sql):
        got = self.both(lambda db: rows_of(db, sql))
        assert got[0] == got[1], sql


def random_write(pair, rng, step):
    """One write given to both tables; answers what it was."""
    k, k2 = rng.randrange(KEYS), rng.randrange(KEYS)
    ids = pair.live_ids()
    some_id = rng.choice(ids) if ids and rng.random() < 0.9 else 10_000
    kind = rng.randrange(16)
    sql = None
    if kind == 0:
        pair.both(lambda db: db.store({"k": k, "u": f"n{step}", "v": step}))
    elif kind == 1:
        pair.both(lambda db: db.store_batch([{"k": k, "u": f"b{step}", "v": 1}, {"k": k2, "u": f"c{step}", "v": 2}]))
    elif kind == 2:
        sql = f"INSERT INTO t (k, u, v) VALUES ({k}, 'i{step}', {step})"
    elif kind == 3:
        sql = f"UPDATE t SET v = v + 5 WHERE k = {k}"
    elif kind == 4:
        sql = f"UPDATE t SET k = {k2} WHERE k = {k}"
    elif kind == 5:
        sql = f"UPDATE t SET v = v * 2 WHERE _id = {some_id}"
    elif kind == 6:
        sql = f"UPDATE t SET k = {k2}, u = 'm{step}' WHERE _id = {some_id}"
    elif kind == 7:
        sql = f"UPDATE t SET v = 0 WHERE k BETWEEN {min(k, k2)} AND {max(k, k2)}"
    elif kind == 8:
        sql = f"UPDATE t SET v = v - 1 WHERE k = {k} AND v > {step % 20}"
    elif kind == 9:
        sql = f"UPDATE t SET u = 'w{step}' WHERE u = 's{rng.randrange(40)}'"
    elif kind == 10:
        sql = f"DELETE FROM t WHERE k = {k} AND v < {step}"
    elif kind == 11:
        sql = f"DELETE FROM t WHERE _id = {some_id}"
    elif kind == 12:
        sql = f"DELETE FROM t WHERE k >= {k} AND k < {k} + 1 AND u LIKE 'n%'"
    elif kind == 13:
        sql = f"UPDATE t SET v = 7 WHERE _id = {some_id} AND k = {k}"
    elif kind == 14:
        pair.both(lambda db: db.flush())
    else:
        pair.reopen()
    if sql:
        got = pair.both(lambda db: outcome(db, sql))
        assert got[0] == got[1], sql
    return sql or kind


@pytest.mark.parametrize("seed", range(4))
def test_keyed_writes_answer_as_on_a_table_without_indexes(tmp_path, seed):
    rng = random.Random(seed)
    pair = Pair(tmp_path, "fast" if seed % 2 else "safe")
    for step in range(70):
        random_write(pair, rng, step)
        k = rng.randrange(KEYS)
        pair.check(f"SELECT _id, k, u, v FROM t WHERE k = {k} ORDER BY _id")
        pair.check(f"SELECT _id, k, v FROM t WHERE u = 's{rng.randrange(40)}'")
        if step % 10 == 9:
            pair.check("SELECT _id, k, u, v FROM t ORDER BY _id")
    pair.reopen()
    for k in range(KEYS):
        pair.check(f"SELECT _id, k, u, v FROM t WHERE k = {k} ORDER BY _id")


def index_files(tmp_path):
    folder = tmp_path / "indexes"
    return {p.name: (p.stat().st_mtime_ns, p.read_bytes()) for p in sorted(folder.iterdir())}


@pytest.mark.parametrize("write", [
    lambda db: db.execute("UPDATE t SET v = v + 5 WHERE k = 3"),
    lambda db: db.execute("UPDATE t SET v = 1 WHERE _id = 4"),
    lambda db: db.execute("UPDATE t SET v = 0 WHERE v > 10"),
])
def test_an_update_of_unindexed_columns_leaves_the_index_files_alone(tmp_path, write):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", COLUMNS)
    db.use_table("t")
    db.store_batch([{"k": n % KEYS, "u": f"s{n}", "v": n} for n in range(40)])
    db.execute("CREATE INDEX ik ON t (k)")
    db.execute("CREATE INDEX iu ON t (u)")
    db.execute("SELECT * FROM t WHERE k = 3")
    before = index_files(tmp_path)
    time.sleep(0.01)  # a rewrite would carry a later time
    write(db)
    assert index_files(tmp_path) == before
    assert not (tmp_path / "t.zarn.index.stale").exists()
    got = rows_of(db, "SELECT _id, v FROM t WHERE k = 3 ORDER BY _id")
    db.execute("SET VARIABLE zarn_all_routes = 'off'")
    assert got == rows_of(db, "SELECT _id, v FROM t WHERE k = 3 ORDER BY _id")


def test_a_replace_of_a_stored_row_writes_no_table_file(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", COLUMNS)
    db.use_table("t")
    ids = db.store_batch([{"k": n % KEYS, "u": f"s{n}", "v": n} for n in range(40)])
    db.flush()
    db.execute("CREATE INDEX ik ON t (k)")
    table_file = tmp_path / "t.zarn"
    before = (table_file.stat().st_ino, table_file.stat().st_size)
    assert db.replace(ids[5], {"k": 7, "u": "new"})
    # The row keeps its place; a column the row does not name is NULL.
    want = [(i, 7, "new", None) if i == ids[5] else (i, n % KEYS, f"s{n}", n) for n, i in enumerate(ids)]
    assert rows_of(db, "SELECT _id, k, u, v FROM t") == want
    assert (table_file.stat().st_ino, table_file.stat().st_size) == before
    assert ids[5] in [r[0] for r in rows_of(db, "SELECT _id FROM t WHERE k = 7")]
    assert ids[5] not in [r[0] for r in rows_of(db, "SELECT _id FROM t WHERE k = 5")]
    db.close()
    again = ZarnStorage(str(tmp_path / "db"))
    again.use_table("t")
    assert rows_of(again, "SELECT _id, k, u, v FROM t") == want
    assert again.retrieve(ids[5]) == {"_id": ids[5], "k": 7, "u": "new", "v": None}
    assert ids[5] in [r[0] for r in rows_of(again, "SELECT _id FROM t WHERE k = 7")]
    again.close()


# Between replaces the table's object stays open: every other road in between
# must leave it finding the rows those roads stored (a row group appended
# behind its back once made it answer "no such row").
@pytest.mark.parametrize("indexed", [False, True])
def test_replaces_between_other_writes_find_every_row(tmp_path, indexed):
    db = ZarnStorage(str(tmp_path / "db"), durability="max")
    db.create_table("t", COLUMNS)
    db.use_table("t")
    if indexed:
        db.execute("CREATE INDEX ik ON t (k)")
    model = {}

    def stored(ids, rows):
        model.update(zip(ids, rows))

    def replaced(row_id, row):
        assert db.replace(row_id, row)
        model[row_id] = row

    rows = [{"k": n, "u": f"s{n}", "v": n} for n in range(6)]
    stored(db.store_columnar({c: [r[c] for r in rows] for c in COLUMNS}), rows)
    replaced(2, {"k": 20, "u": "a", "v": 1})
    rows = [{"k": 6, "u": "s6", "v": 6}, {"k": 7, "u": "s7", "v": 7}]
    stored(db.store_columnar({c: [r[c] for r in rows] for c in COLUMNS}), rows)
    replaced(8, {"k": 80, "u": "b", "v": 2})
    stored(db.store_batch(rows), rows)
    replaced(10, {"k": 100, "u": "c", "v": 3})
    stored([db.store({"k": 9, "u": "s9", "v": 9})], [{"k": 9, "u": "s9", "v": 9}])
    replaced(11, {"k": 110, "u": "d", "v": 4})
    assert db.delete(3)
    del model[3]
    db.flush()
    replaced(1, {"k": 10, "u": "e", "v": 5})
    if not indexed:
        assert db.update_numeric_by_id_inplace(4, "v", 44) == 1
        model[4] = dict(model[4], v=44)
    db.execute("UPDATE t SET v = 55 WHERE k = 5")
    model[6] = dict(model[6], v=55)
    replaced(6, {"k": 60, "u": "f", "v": 6})
    want = sorted((i, r["k"], r["u"], r["v"]) for i, r in model.items())
    assert rows_of(db, "SELECT _id, k, u, v FROM t ORDER BY _id") == want
    db.close()
    again = ZarnStorage(str(tmp_path / "db"))
    assert rows_of(again, "SELECT _id, k, u, v FROM t ORDER BY _id") == want
    if indexed:
        assert rows_of(again, "SELECT _id FROM t WHERE k = 80") == [(8,)]
    again.close()


KILLED_WRITER = textwrap.dedent("""
    import random, sys
    from zarndb._core import ZarnStorage
    db = ZarnStorage(sys.argv[1], durability="safe")
    db.use_table("t")
    rng = random.Random(int(sys.argv[2]))
    print("ready", flush=True)
    for step in range(100000):
        k = rng.randrange(8)
        kind = step % 5
        if kind == 0:
            db.execute(f"UPDATE t SET k = {rng.randrange(8)} WHERE _id = {rng.randrange(60)}")
        elif kind == 1:
            db.execute(f"UPDATE t SET v = v + 1 WHERE k = {k}")
        elif kind == 2:
            db.execute(f"INSERT INTO t (k, u, v) VALUES ({k}, 'x{step}', {step})")
        elif kind == 3:
            db.execute(f"DELETE FROM t WHERE k = {k} AND v % 7 = 0")
        else:
            db.execute(f"UPDATE t SET k = {k} WHERE k = {rng.randrange(8)} AND v % 3 = 0")
""")


@pytest.mark.parametrize("seed", range(3))
def test_a_writer_killed_among_keyed_writes_leaves_indexes_that_answer_as_the_rows(tmp_path, seed):
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability="safe")
    db.create_table("t", COLUMNS)
    db.use_table("t")
    db.store_batch([{"k": n % KEYS, "u": f"s{n}", "v": n} for n in range(60)])
    db.execute("CREATE INDEX ik ON t (k)")
    db.close()
    child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, path, str(seed)],
                             stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(0.2 + 0.3 * seed)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    db = ZarnStorage(path, durability="safe")
    db.use_table("t")
    for k in range(KEYS):
        sql = f"SELECT _id, k, v FROM t WHERE k = {k} ORDER BY _id"
        routed = rows_of(db, sql)
        db.execute("SET VARIABLE zarn_all_routes = 'off'")
        assert routed == rows_of(db, sql), sql
        db.execute("SET VARIABLE zarn_all_routes = 'on'")
    # Writes go on after the stop and keep the indexes in step.
    db.execute("UPDATE t SET k = 3 WHERE k = 4")
    routed = rows_of(db, "SELECT _id FROM t WHERE k = 3 ORDER BY _id")
    db.execute("SET VARIABLE zarn_all_routes = 'off'")
    assert routed == rows_of(db, "SELECT _id FROM t WHERE k = 3 ORDER BY _id")
