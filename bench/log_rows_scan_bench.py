"""Batched scans of a table whose row groups are joined by rows waiting in
the pending-row log: a GROUP BY, a filtered aggregate and a join to a small
table, over ROWS flushed rows plus LOGGED rows stored one at a time, timed
(best of REPEAT) side by side with DuckDB over the same rows.

Run: .venv/bin/python bench/log_rows_scan_bench.py [rows] [logged]
"""

import sys
import tempfile
import time
from pathlib import Path

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
LOGGED = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000
REPEAT = 5
KEYS = 1000

QUERIES = {
    "group by": "SELECT k, SUM(v) FROM t GROUP BY k",
    "filtered sum": "SELECT SUM(v), COUNT(*) FROM t WHERE k < 100",
    "join group by": "SELECT d.name, SUM(t.v) FROM t JOIN d ON t.k = d.id GROUP BY d.name",
    "join rows": "SELECT t.k, t.v, d.name FROM t JOIN d ON t.k = d.id WHERE t.v = 3",
}


def best(run):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    import duckdb
    import pyarrow as pa
    from zarndb._core import ZarnStorage

    k = [i % KEYS for i in range(ROWS)]
    v = [i % 97 for i in range(ROWS)]
    logged = [{"k": i % KEYS, "v": i % 13} for i in range(LOGGED)]
    dims = {"id": list(range(0, KEYS, 3)), "name": [f"n{i % 50}" for i in range(0, KEYS, 3)]}
    with tempfile.TemporaryDirectory() as tmp:
        db = ZarnStorage(str(Path(tmp) / "db"))
        db.create_table("d", {"id": "int64", "name": "string"})
        db.use_table("d")
        db.store_columnar(dims)
        db.flush()
        db.create_table("t", {"k": "int64", "v": "int64"})
        db.use_table("t")
        for b in range(0, ROWS, 1_000_000):
            db.store_columnar({"k": k[b:b + 1_000_000], "v": v[b:b + 1_000_000]})
        db.flush()
        for row in logged:
            db.store(row)
        logs = [p.name for p in Path(tmp).rglob("*.delta")]
        print(f"{ROWS} flushed rows + {LOGGED} logged rows; pending-row logs: {logs}")

        con = duckdb.connect()
        con.register("dt", pa.table({"k": k + [r["k"] for r in logged], "v": v + [r["v"] for r in logged]}))
        con.execute("CREATE TABLE t AS SELECT * FROM dt")
        con.register("dd", pa.table(dims))
        con.execute("CREATE TABLE d AS SELECT * FROM dd")

        print(f"{'query':<14} {'zarndb s':>10} {'duckdb s':>10} {'ratio':>7}")
        for name, sql in QUERIES.items():
            z = best(lambda: db.execute(sql))
            d = best(lambda: con.execute(sql).fetchall())
            print(f"{name:<14} {z:>10.4f} {d:>10.4f} {z / d:>7.2f}")
        db.close()


if __name__ == "__main__":
    main()
