"""Random sequences of the write roads against a model of the table: row
stores and batches, SQL INSERT, UPDATE and DELETE (by value and by `_id`
range), row deletes, replaces and numeric updates, updates too wide for their
stored cells followed by flushes, flushes and reopens,
with and without an index, under each durability. After every step the
table answers exactly the model's rows, and an indexed lookup finds
exactly the model's rows for its key."""
import os
import random

import pytest

from zarndb._core import ZarnStorage

OPS = ["store", "store", "batch", "insert", "delete_values", "delete_ids", "update", "row_delete", "replace",
       "numeric", "lookup", "flush", "reopen", "wide_update"]
# More seeds for a long local run: ZARN_MODEL_SEEDS=2000.
SEEDS = int(os.environ.get("ZARN_MODEL_SEEDS", "60"))


def table_rows(db):
    res = db.execute("SELECT _id, k, v, s FROM t")["columns_dict"]
    return {i: (k, v, s) for i, k, v, s in zip(res["_id"], res["k"], res["v"], res["s"])}


@pytest.mark.parametrize("seed", range(SEEDS))
def test_random_writes_match_the_model(tmp_path, seed):
    rng = random.Random(seed)
    durability = ["fast", "safe", "max"][seed % 3]
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability=durability)
    db.create_table("t", {"k": "int64", "v": "int64", "s": "string"})
    db.use_table("t")
    if seed % 2:
        db.execute("CREATE INDEX ik ON t(k)")
    model = {}
    done = []
    for _ in range(40):
        op = rng.choice(OPS)
        live = sorted(model)
        done.append(op)
        if op == "store":
            k = rng.randrange(50)
            model[db.store({"k": k, "v": k * 2, "s": f"s{k}"})] = (k, k * 2, f"s{k}")
        elif op == "batch":
            rows = [{"k": rng.randrange(50), "v": 1, "s": "b"} for _ in range(rng.randrange(1, 5))]
            for i, r in zip(db.store_batch(rows), rows):
                model[i] = (r["k"], 1, "b")
        elif op == "insert":
            k = rng.randrange(50)
            db.execute(f"INSERT INTO t (k, v, s) VALUES ({k}, 7, 'q')")
            model[db.execute("SELECT MAX(_id) AS m FROM t")["columns_dict"]["m"][0]] = (k, 7, "q")
        elif op == "delete_values":
            lo = rng.randrange(50)
            hi = lo + rng.randrange(10)
            db.execute(f"DELETE FROM t WHERE k BETWEEN {lo} AND {hi}")
            model = {i: m for i, m in model.items() if not lo <= m[0] <= hi}
        elif op == "delete_ids" and live:
            a = rng.choice(live)
            b = a + rng.randrange(4)
            db.execute(f"DELETE FROM t WHERE _id BETWEEN {a} AND {b}")
            model = {i: m for i, m in model.items() if not a <= i <= b}
        elif op == "update":
            k, new = rng.randrange(50), rng.randrange(1000)
            db.execute(f"UPDATE t SET v = {new}, s = 'u{new}' WHERE k = {k}")
            model = {i: (m[0], new, f"u{new}") if m[0] == k else m for i, m in model.items()}
        elif op == "wide_update" and live:
            # Values wider than the stored ones (no in-place write) and a
            # longer text, then a flush that moves them into the file.
            i, new = rng.choice(live), rng.randrange(1000)
            big = (1 << 40) + new
            db.execute(f"UPDATE t SET v = {big}, s = 'wide{new}' WHERE _id = {i}")
            model[i] = (model[i][0], big, f"wide{new}")
            if rng.random() < 0.7:
                db.flush()
        elif op == "row_delete" and live:
            i = rng.choice(live)
            db.delete(i)
            del model[i]
        elif op == "replace" and live:
            i, k = rng.choice(live), rng.randrange(50)
            db.replace(i, {"k": k, "v": -1, "s": "r"})
            model[i] = (k, -1, "r")
        elif op == "numeric" and live:
            i, new = rng.choice(live), rng.randrange(1000)
            if db.update_numeric_by_id_inplace(i, "v", new):
                model[i] = (model[i][0], new, model[i][2])
        elif op == "lookup":
            k = rng.randrange(50)
            got = sorted(db.execute(f"SELECT _id FROM t WHERE k = {k}")["columns_dict"]["_id"])
            assert got == sorted(i for i, m in model.items() if m[0] == k), done
        elif op == "flush":
            db.flush()
        elif op == "reopen":
            db.close()
            db = ZarnStorage(path, durability=durability)
            db.use_table("t")
        assert table_rows(db) == model, done
    db.close()
    db = ZarnStorage(path, durability=durability)
    db.use_table("t")
    assert table_rows(db) == model, done
    db.close()
