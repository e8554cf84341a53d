"""Reads and UPDATEs by key, `_id` and range of rows that wait in the
pending-row log or carry pending cell updates.

Such rows are read where they lie rather than by a merged read of the whole
table; every answer must still be the general road's. A Python model of the
table follows a mix of SQL UPDATEs, row API updates, replaces, INSERTs left
in the log, flushes and reopens, and the reads by id, key and range are
checked against it with the fast routes on and off. Another process reads
what the updates left, and a writer killed mid-stream loses no update it
was told was done."""
import os
import random
import signal
import subprocess
import sys
import textwrap

import pytest

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

COLUMNS = {"k": "int64", "v": "int64", "f": "float64", "s": "string", "b": "bool"}
ORDER = ["_id", *COLUMNS]


def rows_of(db, sql):
    got = db.execute(sql)["columns_dict"]
    names = list(got)
    return [tuple(got[n][i] for n in names) for i in range(len(got[names[0]]))] if names else []


class Model:
    """The table's rows by id, as every read must give them."""

    def __init__(self, db):
        self.db = db
        self.rows = {}

    def add(self, ids, rows):
        for i, r in zip(ids, rows):
            self.rows[i] = {c: r.get(c) for c in COLUMNS}

    def matching(self, test):
        return sorted(i for i, r in self.rows.items() if test(r))

    def expect(self, sql, ids, columns):
        want = [tuple([i] + [self.rows[i][c] for c in columns]) for i in ids]
        select = f"SELECT _id, {', '.join(columns)} FROM t {sql} ORDER BY _id"
        for routes in ("on", "off"):
            self.db.execute(f"SET VARIABLE zarn_all_routes = '{routes}'")
            assert rows_of(self.db, select) == want, (select, routes)
        self.db.execute("SET VARIABLE zarn_all_routes = 'on'")


def new_row(rng, n):
    return {"k": rng.randrange(50), "v": n, "f": n / 4, "s": f"s{n}", "b": n % 3 == 0}


def open_table(path, durability="safe"):
    db = ZarnStorage(path, durability=durability)
    db.use_table("t")
    return db


def random_step(db, model, rng, step, path):
    """One write or state change, given to the table and the model."""
    ids = sorted(model.rows)
    some = rng.choice(ids)
    key = rng.randrange(50)
    kind = rng.randrange(12)
    if kind == 0:
        db.execute(f"UPDATE t SET v = v + {step} WHERE k = {key}")
        for i in model.matching(lambda r: r["k"] == key):
            model.rows[i]["v"] += step
    elif kind == 1:
        db.execute(f"UPDATE t SET v = v * 2, s = 'u{step}' WHERE _id = {some}")
        model.rows[some]["v"] *= 2
        model.rows[some]["s"] = f"u{step}"
    elif kind == 2:
        lo = rng.randrange(50)
        db.execute(f"UPDATE t SET f = f + 0.5 WHERE k BETWEEN {lo} AND {lo + 3}")
        for i in model.matching(lambda r: lo <= r["k"] <= lo + 3):
            model.rows[i]["f"] += 0.5
    elif kind == 3:
        assert db.update_numeric_by_id_inplace(some, "v", step) == 1
        model.rows[some]["v"] = step
    elif kind == 4:
        chosen = rng.sample(ids, 3)
        assert db.update_numeric_by_id_batch(chosen, "f", [step + 0.25] * 3) == [1, 1, 1]
        for i in chosen:
            model.rows[i]["f"] = step + 0.25
    elif kind == 5:
        row = new_row(rng, 1000 + step)
        assert db.replace(some, row) is True
        model.rows[some] = dict(row)
    elif kind == 6:
        rows = [new_row(rng, 2000 + 10 * step + j) for j in range(3)]
        db.execute("INSERT INTO t (k, v, f, s, b) VALUES " + ", ".join(
            f"({r['k']}, {r['v']}, {r['f']}, '{r['s']}', {str(r['b']).upper()})" for r in rows))
        model.add(range(max(model.rows) + 1, max(model.rows) + 4), rows)
    elif kind == 7:
        row = new_row(rng, 3000 + step)
        model.add([db.store(row)], [row])
    elif kind == 8:
        db.execute(f"UPDATE t SET k = {key} WHERE _id = {some}")
        model.rows[some]["k"] = key
    elif kind == 9 and step % 3 == 0:
        db.flush()
    elif kind == 10 and step % 2 == 0:
        db.close()
        db = open_table(path)
        model.db = db
    return db


@pytest.mark.parametrize("seed", range(3))
def test_reads_by_id_key_and_range_follow_a_model_of_the_writes(tmp_path, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability="safe")
    db.create_table("t", COLUMNS)
    db.use_table("t")
    rows = [new_row(rng, n) for n in range(400)]
    model = Model(db)
    model.add(db.store_batch(rows[:200]), rows[:200])
    if seed == 2:
        db.flush()  # half the rows in row groups, half in the log
    db.execute("INSERT INTO t (k, v, f, s, b) VALUES " + ", ".join(
        f"({r['k']}, {r['v']}, {r['f']}, '{r['s']}', {str(r['b']).upper()})" for r in rows[200:]))
    model.add(range(201, 401), rows[200:])
    db.execute("CREATE INDEX tk ON t (k)")
    for step in range(40):
        db = random_step(db, model, rng, step, path)
        some = rng.choice(sorted(model.rows))
        key = rng.randrange(50)
        model.expect(f"WHERE _id = {some}", [some], list(COLUMNS))
        model.expect(f"WHERE k = {key}", model.matching(lambda r: r["k"] == key), ["v", "f", "s"])
        model.expect(f"WHERE k >= {key} AND k < {key + 2}",
                     model.matching(lambda r: key <= r["k"] < key + 2), ["k", "v"])
        got = db.retrieve(some)
        assert got == {"_id": some, **model.rows[some]}
        assert db.retrieve_projected_row(some, ["s", "v"]) == {c: model.rows[some][c] for c in ("s", "v")}
    model.expect("", sorted(model.rows), list(COLUMNS))


def test_a_logged_row_updated_by_key_reads_the_same_in_another_process(tmp_path):
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability="safe")
    db.create_table("t", COLUMNS)
    db.use_table("t")
    db.execute("INSERT INTO t (k, v, f, s, b) VALUES " + ", ".join(f"({n}, {n}, 0.5, 'x{n}', FALSE)" for n in range(300)))
    db.execute("CREATE INDEX tk ON t (k)")
    for n in range(0, 300, 7):
        db.execute(f"UPDATE t SET v = v + 1000 WHERE k = {n}")
        db.execute(f"UPDATE t SET s = 'y{n}' WHERE _id = {n + 2}")
    reader = textwrap.dedent("""
        import sys
        from zarndb._core import ZarnStorage
        db = ZarnStorage(sys.argv[1], durability="safe")
        db.use_table("t")
        for sql in ("SELECT v FROM t WHERE k = 14", "SELECT s FROM t WHERE _id = 9", "SELECT SUM(v) AS n FROM t"):
            print(list(db.execute(sql)["columns_dict"].values())[0][0])
        print(db.retrieve(16)["v"])
    """)
    out = subprocess.run([sys.executable, "-c", reader, path], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["1014", "y7", str(sum(range(300)) + 1000 * len(range(0, 300, 7))), "15"]


WRITER = textwrap.dedent("""
    import random, sys
    from zarndb._core import ZarnStorage
    db = ZarnStorage(sys.argv[1], durability="safe")
    db.use_table("t")
    rng = random.Random(int(sys.argv[2]))
    for step in range(100000):
        k = rng.randrange(200)
        if step % 2:
            db.execute(f"UPDATE t SET v = v + 1 WHERE k = {k}")
        else:
            db.execute(f"UPDATE t SET v = v + 1 WHERE _id = {k + 1}")
        print(k, flush=True)
""")


@pytest.mark.quiet
@pytest.mark.parametrize("seed", range(2))
def test_a_writer_killed_mid_update_stream_keeps_every_acknowledged_update(tmp_path, seed):
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability="safe")
    db.create_table("t", COLUMNS)
    db.use_table("t")
    db.execute("INSERT INTO t (k, v) VALUES " + ", ".join(f"({n}, 0)" for n in range(200)))
    db.execute("CREATE INDEX tk ON t (k)")
    db.close()
    done = lines_before_kill(WRITER, [path, seed], enough=150 + 100 * seed, delay=0.003, every_line=True)
    db = open_table(path)
    counts = {}
    for k in done:
        counts[int(k)] = counts.get(int(k), 0) + 1
    got = dict(rows_of(db, "SELECT k, v FROM t ORDER BY k"))
    # The update in flight at the kill is there whole or not at all.
    extra = [k for k in range(200) if got[k] != counts.get(k, 0)]
    assert all(got[k] == counts.get(k, 0) + 1 for k in extra) and len(extra) <= 1, extra
    for k in rng_keys(seed):
        assert rows_of(db, f"SELECT v FROM t WHERE k = {k}") == [(got[k],)]
        assert db.retrieve(k + 1)["v"] == got[k]


def rng_keys(seed):
    return random.Random(seed).sample(range(200), 20)


@pytest.mark.parametrize("step", [1, 7, 700])
def test_keyed_updates_read_run_length_columns_of_stored_rows_by_their_runs(tmp_path, step):
    # r holds runs of `step` equal values, which the file keeps run-length
    # encoded; an UPDATE by key reads r of the few rows it picks.
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "r": "int64", "v": "int64"})
    db.use_table("t")
    n = 3000
    db.store_columnar({"k": [i % 100 for i in range(n)], "r": [i // step for i in range(n)], "v": [0] * n})
    db.flush()
    db.execute("CREATE INDEX tk ON t (k)")
    for key in (0, 1, 42, 99):
        db.execute(f"UPDATE t SET v = r * 10 + 1 WHERE k = {key}")
        want = [(i + 1, (i // step) * 10 + 1) for i in range(key, n, 100)]
        assert rows_of(db, f"SELECT _id, v FROM t WHERE k = {key} ORDER BY _id") == want
    db.execute("SET VARIABLE zarn_all_routes = 'off'")
    assert rows_of(db, "SELECT SUM(v) AS s FROM t") == [(sum((i // step) * 10 + 1 for i in range(n) if i % 100 in (0, 1, 42, 99)),)]


OTHER_WRITER = textwrap.dedent("""
    import sys
    from zarndb._core import ZarnStorage
    db = ZarnStorage(sys.argv[1], durability="safe")
    db.use_table("t")
    i = int(sys.argv[2])
    db.execute(f"UPDATE t SET v = v + 1 WHERE _id = {i}")
    db.execute(f"INSERT INTO t (k, v, f, s, b) VALUES (7, {i}, 0.5, 'o{i}', TRUE)")
""")


def test_row_api_updates_of_logged_rows_see_other_writers_and_fold_by_appending(tmp_path):
    # The table's object stays open across the row API's updates: another
    # process's writes between them must still be seen, and the rows the log
    # holds must fold as appended row groups, not by writing the file anew.
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability="safe")
    db.create_table("t", COLUMNS)
    db.use_table("t")
    db.store_batch([{"k": n, "v": n, "f": 0.5, "s": f"x{n}", "b": False} for n in range(3)])
    db.execute("INSERT INTO t (k, v, f, s, b) VALUES " + ", ".join(f"({n}, {n}, 0.5, 'x{n}', FALSE)" for n in range(3, 60)))
    model = Model(db)
    model.add(range(1, 61), [{"k": n, "v": n, "f": 0.5, "s": f"x{n}", "b": False} for n in range(60)])
    for i in (5, 20, 41):
        assert db.update_numeric_by_id_inplace(i, "v", 1000 + i) == 1
        assert db.update_numeric_by_id_batch([i + 1, i + 2], "f", [2.5, 3.5]) == [1, 1]
        model.rows[i]["v"] = 1000 + i
        model.rows[i + 1]["f"], model.rows[i + 2]["f"] = 2.5, 3.5
        subprocess.run([sys.executable, "-c", OTHER_WRITER, path, str(i)], check=True)
        model.rows[i]["v"] += 1
        model.add([max(model.rows) + 1], [{"k": 7, "v": i, "f": 0.5, "s": f"o{i}", "b": True}])
        assert db.update_numeric_by_id_inplace(i + 3, "v", -i) == 1
        model.rows[i + 3]["v"] = -i
        model.expect("", sorted(model.rows), list(COLUMNS))
        assert db.retrieve(i) == {"_id": i, **model.rows[i]}
    inode = os.stat(tmp_path / "t.zarn").st_ino
    db.flush()
    assert not os.path.exists(tmp_path / "db" / "t.zarn.delta")
    assert os.stat(tmp_path / "t.zarn").st_ino == inode
    model.expect("", sorted(model.rows), list(COLUMNS))
    db.close()
    model.db = open_table(path)
    model.expect("", sorted(model.rows), list(COLUMNS))
