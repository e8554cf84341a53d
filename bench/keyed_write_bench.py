"""Keyed writes on an indexed table, ZarnDB beside sqlite3 in one run.

A table `acc (aid BIGINT, bal BIGINT, note TEXT)` of ROWS rows with an index
on `aid`. Timed, one statement a commit (ZarnDB under durability "safe",
sqlite3 in autocommit, rollback journal, synchronous=NORMAL: both sync at
commit):
- UPDATE acc SET bal = bal + 5 WHERE aid = k (the key indexed),
- UPDATE ... WHERE _id = k (sqlite3: WHERE rowid = k),
- a point SELECT by aid after those updates,
- DELETE ... WHERE aid = k and DELETE ... WHERE _id = k,
- the row API's `replace(k, row)` of a whole row (sqlite3: an UPDATE of
  every column WHERE rowid = k);
ZarnDB twice: with the rows where INSERT left them (the pending-row log) and
flushed into row groups.
Then one `store` of a row, and one `store_batch` of BATCH_ROWS rows, into a
table of STORE_ROWS rows with two indexes and into the same table without
indexes (ZarnDB only), with the ratio of the two. Times are medians;
the ratio is sqlite3's time over ZarnDB's (above 1: ZarnDB is faster). The
tables are compared at the end.
Run: .venv/bin/python bench/keyed_write_bench.py [rows] [statements]
"""

import random
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

from zarndb._core import ZarnStorage

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
STATEMENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
STORE_ROWS = 50_000
BATCH_ROWS = 1_000
BATCH_REPEATS = 10


def median_ms(run, args):
    times = []
    for a in args:
        t0 = time.perf_counter()
        run(a)
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


def fill(execute):
    execute("CREATE TABLE acc (aid BIGINT, bal BIGINT, note TEXT)")
    step = 10_000
    for lo in range(0, ROWS, step):
        execute("INSERT INTO acc (aid, bal, note) VALUES "
                + ", ".join(f"({k}, 0, 'n{k}')" for k in range(lo, min(ROWS, lo + step))))
    execute("CREATE INDEX acc_aid ON acc (aid)")


def keys(seed, count):
    rng = random.Random(seed)
    return [rng.randrange(ROWS) for _ in range(count)]


def scenarios(id_column):
    """(name, statement of k, keys) in run order; ids are 1-based on both."""
    updates = keys(1, STATEMENTS)
    deletes = keys(2, STATEMENTS * 2)
    by_key, by_id = deletes[:STATEMENTS], [k + 1 for k in deletes[STATEMENTS:]]
    return [
        ("UPDATE by aid", lambda k: f"UPDATE acc SET bal = bal + 5 WHERE aid = {k}", updates),
        ("UPDATE by id", lambda k: f"UPDATE acc SET bal = bal + 5 WHERE {id_column} = {k}",
         [k + 1 for k in keys(3, STATEMENTS)]),
        ("SELECT by aid", lambda k: f"SELECT bal FROM acc WHERE aid = {k}", updates),
        ("DELETE by aid", lambda k: f"DELETE FROM acc WHERE aid = {k}", by_key),
        ("DELETE by id", lambda k: f"DELETE FROM acc WHERE {id_column} = {k}", by_id),
    ]


def replaced():
    """Ids of live rows (not among those the DELETEs took) for replace."""
    gone = set(keys(2, STATEMENTS * 2))
    return [k + 1 for k in keys(4, STATEMENTS * 3) if k not in gone and k + 1 not in gone][:STATEMENTS]


def zarn_side(root, flushed):
    db = ZarnStorage(str(root / f"zarn{int(flushed)}" / "db"), durability="safe")
    fill(db.execute)
    if flushed:
        db.use_table("acc")
        db.flush()
    times = {name: median_ms(lambda k: db.execute(make(k)), ks) for name, make, ks in scenarios("_id")}
    db.use_table("acc")
    times["replace by id"] = median_ms(lambda k: db.replace(k, {"aid": k, "bal": 7, "note": "r"}), replaced())
    got = db.execute("SELECT COUNT(*) AS n, SUM(bal) AS s FROM acc")["columns_dict"]
    return times, (got["n"][0], got["s"][0])


def sqlite_side(root):
    con = sqlite3.connect(str(root / "lite.db"), isolation_level=None)
    con.execute("PRAGMA synchronous=NORMAL")
    fill(con.execute)
    times = {name: median_ms(lambda k: con.execute(make(k)).fetchall(), ks)
             for name, make, ks in scenarios("rowid")}
    times["replace by id"] = median_ms(
        lambda k: con.execute(f"UPDATE acc SET aid = {k}, bal = 7, note = 'r' WHERE rowid = {k}"), replaced())
    n, s = con.execute("SELECT COUNT(*), SUM(bal) FROM acc").fetchone()
    return times, (n, s)


def store_times(root):
    """{(call, indexes): median ms} for `store` of one row and `store_batch`
    of BATCH_ROWS rows, with two indexes and with none."""
    out = {}
    for indexes in (2, 0):
        db = ZarnStorage(str(root / f"store{indexes}" / "db"), durability="safe")
        db.create_table("t", {"a": "int64", "b": "int64", "c": "string"})
        db.store_batch([{"a": i, "b": i % 97, "c": f"c{i}"} for i in range(STORE_ROWS)])
        if indexes:
            db.execute("CREATE INDEX t_a ON t (a)")
            db.execute("CREATE INDEX t_b ON t (b)")
        rows = [{"a": 2 * STORE_ROWS + i, "b": i, "c": "x"} for i in range(STATEMENTS)]
        out[("store", indexes)] = median_ms(db.store, rows)
        batches = [[{"a": 3 * STORE_ROWS + j * BATCH_ROWS + i, "b": i, "c": "y"} for i in range(BATCH_ROWS)]
                   for j in range(BATCH_REPEATS)]
        out[("store_batch", indexes)] = median_ms(db.store_batch, batches)
    return out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        logged, logged_check = zarn_side(root, False)
        flushed, flushed_check = zarn_side(root, True)
        lite, lite_check = sqlite_side(root)
        print(f"{ROWS:,} rows, index on aid, {STATEMENTS} statements each, one commit a statement")
        print("zarndb: rows as INSERT left them (pending-row log), and flushed into row groups")
        print(f"{'statement':<16}{'logged ms':>11}{'flushed ms':>11}{'sqlite3 ms':>11}{'ratio':>8}{'ratio':>8}")
        for name in logged:
            print(f"{name:<16}{logged[name]:>11.3f}{flushed[name]:>11.3f}{lite[name]:>11.3f}"
                  f"{lite[name] / logged[name]:>8.3f}{lite[name] / flushed[name]:>8.3f}")
        agree = logged_check == lite_check == flushed_check
        print("tables agree" if agree else f"TABLES DIFFER: {logged_check}, {flushed_check} vs {lite_check}")
        stores = store_times(root)
        for call, label in (("store", "store"), ("store_batch", f"store_batch {BATCH_ROWS:,}")):
            two, none = stores[(call, 2)], stores[(call, 0)]
            print(f"{label + ', two indexes':<30}{two * 1000:>12.1f} µs")
            print(f"{label + ', no index':<30}{none * 1000:>12.1f} µs")
            print(f"{label + ' ratio (two indexes / none)':<30}{two / none:>12.2f}")


if __name__ == "__main__":
    main()
