"""A writer that mixes every write road over two tables, and the model of
what its first n operations leave.

The operations come from a seeded generator, so the writer (a child process
that prints the number of each operation it finished) and the checker see
the same sequence: after a kill the tables must hold exactly what the first
n operations leave, n being the operations acknowledged or one more (the one
the kill cut).
"""

import json
import os
import random
import sys

TABLES = ("t", "u")
KINDS = ["store", "store_batch", "store_columnar", "store_one_memtable", "store_one_delta", "insert", "update",
         "update_many", "delete", "txn_one", "txn_two", "flush"]
# The writer mixes: every road, or the row API's stores beside its deletes,
# replaces and numeric updates by id and SQL UPDATE by key (the writes that
# keep the table's object open between calls).
MIXES = {
    "all": KINDS,
    "by_id": ["store", "store_batch", "store_columnar", "delete_id", "replace", "replace", "delete_id", "flush",
              "numeric", "update"],
}


def operations(seed, mix="all"):
    """Endless operations; each key is inserted once."""
    rng = random.Random(seed)
    kinds = MIXES[mix]
    next_key = 0
    while True:
        kind = rng.choice(kinds)
        table = rng.choice(TABLES)
        if kind in ("store", "store_one_memtable", "store_one_delta"):
            yield (kind, table, [(next_key, rng.randrange(1000))])
            next_key += 1
        elif kind in ("store_batch", "store_columnar", "insert"):
            n = rng.randint(1, 6)
            yield (kind, table, [(next_key + j, rng.randrange(1000)) for j in range(n)])
            next_key += n
        elif kind == "update":
            yield (kind, table, rng.randrange(max(next_key, 1)), rng.randrange(1000))
        elif kind == "update_many":
            yield (kind, table, rng.randrange(max(next_key, 1)))
        elif kind in ("delete", "delete_id"):
            yield (kind, table, rng.randrange(max(next_key, 1)))
        elif kind in ("replace", "numeric"):
            yield (kind, table, rng.randrange(max(next_key, 1)), rng.randrange(1000))
        elif kind == "txn_one":
            rows = [(next_key + j, rng.randrange(1000)) for j in range(rng.randint(1, 5))]
            next_key += len(rows)
            yield (kind, table, rows, rng.randrange(next_key), rng.randrange(next_key))
        elif kind == "txn_two":
            rows_t = [(next_key + j, rng.randrange(1000)) for j in range(rng.randint(1, 4))]
            next_key += len(rows_t)
            rows_u = [(next_key + j, rng.randrange(1000)) for j in range(rng.randint(1, 4))]
            next_key += len(rows_u)
            yield (kind, rows_t, rows_u, rng.randrange(next_key), rng.randrange(next_key))
        else:
            yield (kind, table)


def values_sql(rows):
    return ", ".join(f"({k}, {v})" for k, v in rows)


def apply_model(state, op):
    """What `op` does to `state` ({table: {k: v}})."""
    kind = op[0]
    if kind in ("store", "store_batch", "store_columnar", "store_one_memtable", "store_one_delta", "insert"):
        state[op[1]].update(op[2])
    elif kind in ("update", "replace", "numeric"):
        if op[2] in state[op[1]]:
            state[op[1]][op[2]] = op[3]
    elif kind == "update_many":
        rows = state[op[1]]
        for k in rows:
            if op[2] <= k < op[2] + 8:
                rows[k] += 1
    elif kind in ("delete", "delete_id"):
        state[op[1]].pop(op[2], None)
    elif kind == "txn_one":
        _, table, rows, updated, deleted = op
        state[table].update(rows)
        if updated in state[table]:
            state[table][updated] = -updated
        state[table].pop(deleted, None)
    elif kind == "txn_two":
        _, rows_t, rows_u, updated, deleted = op
        state["t"].update(rows_t)
        state["u"].update(rows_u)
        if updated in state["u"]:
            state["u"][updated] += 1000
        state["t"].pop(deleted, None)


def run_operation(s, op):
    kind = op[0]
    if kind in ("store", "store_one_memtable", "store_one_delta"):
        s.use_table(op[1])
        (k, v), = op[2]
        row = {"k": k, "v": v}
        if kind == "store" or getattr(s, kind)(row) is None:
            s.store(row)
    elif kind == "store_batch":
        s.use_table(op[1])
        s.store_batch([{"k": k, "v": v} for k, v in op[2]])
    elif kind == "store_columnar":
        s.use_table(op[1])
        s.store_columnar({"k": [k for k, _ in op[2]], "v": [v for _, v in op[2]]})
    elif kind == "insert":
        s.execute(f"INSERT INTO {op[1]} (k, v) VALUES {values_sql(op[2])}")
    elif kind == "update":
        s.execute(f"UPDATE {op[1]} SET v = {op[3]} WHERE k = {op[2]}")
    elif kind == "update_many":
        s.execute(f"UPDATE {op[1]} SET v = v + 1 WHERE k >= {op[2]} AND k < {op[2] + 8}")
    elif kind == "delete":
        s.execute(f"DELETE FROM {op[1]} WHERE k = {op[2]}")
    elif kind in ("delete_id", "replace", "numeric"):
        s.use_table(op[1])
        for row_id in s.execute(f"SELECT _id FROM {op[1]} WHERE k = {op[2]}")["columns_dict"].get("_id", []):
            # Each answers whether it found the row, which was just read.
            if kind == "delete_id":
                found = s.delete(row_id)
            elif kind == "replace":
                found = s.replace(row_id, {"k": op[2], "v": op[3]})
            else:
                found = s.update_numeric_by_id_inplace(row_id, "v", op[3]) == 1
            if not found:
                raise AssertionError(f"{kind} did not find row {row_id}")
    elif kind == "txn_one":
        _, table, rows, updated, deleted = op
        s.execute("BEGIN")
        s.execute(f"INSERT INTO {table} (k, v) VALUES {values_sql(rows)}")
        s.execute(f"UPDATE {table} SET v = {-updated} WHERE k = {updated}")
        s.execute(f"DELETE FROM {table} WHERE k = {deleted}")
        s.execute("COMMIT")
    elif kind == "txn_two":
        _, rows_t, rows_u, updated, deleted = op
        s.execute("BEGIN")
        s.execute(f"INSERT INTO t (k, v) VALUES {values_sql(rows_t)}")
        s.execute(f"INSERT INTO u (k, v) VALUES {values_sql(rows_u)}")
        s.execute(f"UPDATE u SET v = v + 1000 WHERE k = {updated}")
        s.execute(f"DELETE FROM t WHERE k = {deleted}")
        s.execute("COMMIT")
    else:
        s.use_table(op[1])
        s.flush()


def create_tables(path, durability):
    from zarndb._core import ZarnStorage

    s = ZarnStorage(path, durability=durability)
    for table in TABLES:
        s.create_table(table, {"k": "int64", "v": "int64"})
    s.close()


def model_states(seed, count, mix="all"):
    """The tables after each of the first 0..count operations."""
    state = {table: {} for table in TABLES}
    states = [sorted_state(state)]
    ops = operations(seed, mix)
    for _ in range(count):
        apply_model(state, next(ops))
        states.append(sorted_state(state))
    return states


def sorted_state(state):
    return {table: sorted([k, v] for k, v in rows.items()) for table, rows in state.items()}


def read_tables(s):
    """Rows, ids, COUNT(*) and row_count() of every table."""
    out = {}
    for table in TABLES:
        cols = s.execute(f"SELECT _id, k, v FROM {table}")["columns_dict"]
        count = s.execute(f"SELECT COUNT(*) FROM {table}")["columns_dict"]["COUNT(*)"][0]
        s.use_table(table)
        out[table] = {
            "rows": sorted([k, v] for k, v in zip(cols.get("k", []), cols.get("v", []))),
            "ids": sorted(cols.get("_id", [])),
            "count": count,
            "row_count": s.row_count(),
        }
    return out


# The write that follows a reopen: one row by the row API, one by SQL.
FOLLOWING = {"t": [-1, -1], "u": [-2, -2]}


def following_write(s):
    s.use_table("t")
    s.store({"k": -1, "v": -1})
    s.execute("INSERT INTO u (k, v) VALUES (-2, -2)")


def writer_main(path, durability, seed, mix="all"):
    from zarndb._core import ZarnStorage

    s = ZarnStorage(path, durability=durability)
    for n, op in enumerate(operations(seed, mix)):
        try:
            run_operation(s, op)
        except Exception as e:
            # A line the checker cannot take for an acknowledgement.
            print(f"operation {n} failed: {e!r}", flush=True)
            raise
        print(n, flush=True)


def reader_main(opens, write):
    """For each (path, durability) of `opens` (each path a table directory of
    its own), prints the tables as first read, then (with `write`) after the
    following write."""
    from zarndb._core import ZarnStorage

    answers = []
    for path, durability in opens:
        s = ZarnStorage(path, durability=durability)
        out = {"first": read_tables(s)}
        if write:
            following_write(s)
            out["after_write"] = read_tables(s)
        s.close()
        answers.append(out)
    print(json.dumps(answers))
