"""Random mixes of every write road, each followed by reads that fast routes
answer, run with every route family on and with all of them off.

The table starts as three row groups in its file, then takes stores of each
kind, SQL INSERT, UPDATE and DELETE (by value, by a closed key range and by
`_id` range), row deletes, replaces, numeric updates, transactions that commit
or roll back, flushes and reopens, in a seeded order. After each step the
table's rows equal a model of them, and every read below gives the general
road's answer, so a route that misreads deleted rows, pending cells or rows
outside the file shows at the step that made the state."""
import os
import random

import pytest

from sql_rows import general_road, same_rows, zarn_rows
from zarndb._core import ZarnStorage

GROUPS, GROUP_ROWS = 3, 400
# More seeds for a long local run: ZARN_MIX_SEEDS=500.
SEEDS = int(os.environ.get("ZARN_MIX_SEEDS", "8"))

# (statement, ordered): each is answered with the routes on and off.
READS = [
    ("SELECT COUNT(*) FROM t WHERE v > 500", True),
    ("SELECT SUM(v), MIN(k), MAX(k), COUNT(s) FROM t WHERE k BETWEEN 10 AND 40", True),
    ("SELECT s, COUNT(*), SUM(v) FROM t GROUP BY s", False),
    ("SELECT k, COUNT(*) FROM t GROUP BY k HAVING COUNT(*) > 20", False),
    ("SELECT k, s, COUNT(*) FROM t WHERE v < 800 GROUP BY k, s", False),
    ("SELECT v FROM t ORDER BY v DESC LIMIT 5", True),
    ("SELECT k FROM t ORDER BY k LIMIT 7", True),
    ("SELECT COUNT(*) FROM t WHERE s LIKE 's1%'", True),
    ("SELECT COUNT(DISTINCT s) FROM t", True),
    ("SELECT DISTINCT k FROM t WHERE k < 12", False),
    ("SELECT COUNT(*) FROM t WHERE k IN (SELECT k FROM t WHERE v < 60)", True),
    ("SELECT _id, k, s FROM t WHERE _id BETWEEN 300 AND 460", False),
    ("SELECT s, v FROM t WHERE k < 3", False),
    ("SELECT _id, v FROM t WHERE k = 7", False),
    ("SELECT UPPER(s), COUNT(*) FROM t GROUP BY UPPER(s)", False),
    ("SELECT COUNT(*) FROM (SELECT k, ROW_NUMBER() OVER (PARTITION BY k ORDER BY v DESC) AS rn FROM t) x "
     "WHERE rn = 1", True),
    ("SELECT AVG(v) FROM t WHERE v >= 0", True),
]

OPS = ["store", "store_batch", "store_columnar", "store_one_delta", "insert", "update", "delete_values",
       "delete_range", "delete_ids", "row_delete", "replace", "numeric", "commit", "rollback", "flush", "reopen"]


def row(k, v, tag):
    return {"k": k, "v": v, "s": f"{tag}{k % 9}"}


def check(db, model, done):
    got = {r[0]: r[1:] for r in zarn_rows(db, "SELECT _id, k, v, s FROM t")}
    assert got == model, done
    for sql, ordered in READS:
        on = zarn_rows(db, sql)
        assert same_rows(on, general_road(db, sql), ordered), (sql, done)


def step(db, op, rng, model):
    """Runs `op` and answers the model after it."""
    live = sorted(model)
    k, v = rng.randrange(50), rng.randrange(1000)
    if op == "store":
        model[db.store(row(k, v, "s"))] = (k, v, f"s{k % 9}")
    elif op in ("store_batch", "store_columnar"):
        rows = [row(rng.randrange(50), rng.randrange(1000), "b") for _ in range(rng.randint(1, 5))]
        ids = db.store_batch(rows) if op == "store_batch" else db.store_columnar(
            {c: [r[c] for r in rows] for c in ("k", "v", "s")})
        for i, r in zip(ids, rows):
            model[i] = (r["k"], r["v"], r["s"])
    elif op == "store_one_delta":
        # None: the row did not fit the log's road and was not stored.
        i = db.store_one_delta(row(k, v, "d"))
        i = db.store(row(k, v, "d")) if i is None else i[0] if isinstance(i, list) else i
        model[i] = (k, v, f"d{k % 9}")
    elif op == "insert":
        db.execute(f"INSERT INTO t (k, v, s) VALUES ({k}, {v}, 'q{k % 9}')")
        model[zarn_rows(db, "SELECT MAX(_id) FROM t")[0][0]] = (k, v, f"q{k % 9}")
    elif op == "update":
        db.execute(f"UPDATE t SET v = {v}, s = 'u{k % 9}' WHERE k = {k}")
        model.update({i: (m[0], v, f"u{k % 9}") for i, m in model.items() if m[0] == k})
    elif op == "delete_range":
        # A closed range over one column: the range delete's own road.
        hi = k + rng.randrange(3)
        db.execute(f"DELETE FROM t WHERE k BETWEEN {k} AND {hi}")
        for i in [i for i, m in model.items() if k <= m[0] <= hi]:
            del model[i]
    elif op == "delete_ids" and live:
        a = rng.choice(live)
        b = a + rng.randrange(6)
        db.execute(f"DELETE FROM t WHERE _id BETWEEN {a} AND {b}")
        for i in [i for i in model if a <= i <= b]:
            del model[i]
    elif op == "row_delete" and live:
        i = rng.choice(live)
        db.delete(i)
        del model[i]
    elif op == "replace" and live:
        i = rng.choice(live)
        db.replace(i, row(k, v, "r"))
        model[i] = (k, v, f"r{k % 9}")
    elif op == "numeric" and live:
        i = rng.choice(live)
        if db.update_numeric_by_id_inplace(i, "v", v):
            model[i] = (model[i][0], v, model[i][2])
    elif op in ("commit", "rollback"):
        db.execute("BEGIN")
        db.execute(f"INSERT INTO t (k, v, s) VALUES ({k}, {v}, 't{k % 9}')")
        db.execute(f"UPDATE t SET v = v + 1 WHERE k = {(k + 1) % 50}")
        db.execute(f"DELETE FROM t WHERE k = {(k + 2) % 50}")
        db.execute(op.upper())
        if op == "commit":
            model.update({i: (m[0], m[1] + 1, m[2]) for i, m in model.items() if m[0] == (k + 1) % 50})
            for i in [i for i, m in model.items() if m[0] == (k + 2) % 50]:
                del model[i]
            model[zarn_rows(db, f"SELECT MAX(_id) FROM t WHERE k = {k} AND v = {v}")[0][0]] = (k, v, f"t{k % 9}")
    elif op == "flush":
        db.flush()
    return db


@pytest.mark.parametrize("seed", range(SEEDS))
def test_every_write_road_keeps_every_route_on_the_general_roads_answer(tmp_path, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    db = ZarnStorage(path)
    db.create_table("t", {"k": "int64", "v": "int64", "s": "string"})
    db.use_table("t")
    if seed % 2:
        db.execute("CREATE INDEX ik ON t(k)")
    model = {}
    for g in range(GROUPS):
        rows = [row(n % 50, (n * 37) % 1000, "s") for n in range(g * GROUP_ROWS, (g + 1) * GROUP_ROWS)]
        ids = db.store_columnar({c: [r[c] for r in rows] for c in ("k", "v", "s")})
        model.update({i: (r["k"], r["v"], r["s"]) for i, r in zip(ids, rows)})
        db.flush()
    done = []
    check(db, model, done)
    for _ in range(14):
        op = rng.choice(OPS)
        done.append(op)
        if op == "delete_values":
            cut, k = 900 - rng.randrange(200), rng.randrange(50)
            db.execute(f"DELETE FROM t WHERE v > {cut} AND k = {k}")
            for i in [i for i, m in model.items() if m[1] > cut and m[0] == k]:
                del model[i]
        elif op == "reopen":
            db.close()
            db = ZarnStorage(path)
            db.use_table("t")
        else:
            step(db, op, rng, model)
        check(db, model, done)
    db.close()
