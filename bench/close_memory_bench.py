"""Memory a session keeps after close(): resident set size before any work,
after storing and reading rows, and after close() (and a garbage collection),
for ZarnDB and for DuckDB, each in a fresh process of its own, with the
ratio of what stays resident after close.

Run: .venv/bin/python bench/close_memory_bench.py [rows]
"""

import gc
import json
import subprocess
import sys
import tempfile
from pathlib import Path

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
BATCH = 10_000


def rss_mb():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def zarn_session(tmp):
    from zarndb._core import ZarnStorage

    start = rss_mb()
    s = ZarnStorage(str(Path(tmp) / "db"))
    s.create_table("t", {"n": "int64", "x": "float64", "s": "string"})
    for b in range(0, ROWS, BATCH):
        s.store_batch([{"n": i, "x": i / 3, "s": f"name-{i % 1000}"} for i in range(b, min(ROWS, b + BATCH))])
    s.flush()
    for b in range(1, ROWS + 1, 100_000):
        s.retrieve_many(list(range(b, min(ROWS + 1, b + 100_000))))
    worked = rss_mb()
    s.close()
    del s
    gc.collect()
    return start, worked, rss_mb()


def duckdb_session(tmp):
    import duckdb
    import pyarrow  # noqa: F401  (loaded before the first measure, as zarndb loads it)

    start = rss_mb()
    con = duckdb.connect(str(Path(tmp) / "bench.duckdb"))
    con.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, n BIGINT, x DOUBLE, s VARCHAR)")
    import pyarrow as pa

    for b in range(0, ROWS, BATCH):
        span = range(b, min(ROWS, b + BATCH))
        chunk = pa.table({"id": [i + 1 for i in span], "n": list(span), "x": [i / 3 for i in span],
                          "s": [f"name-{i % 1000}" for i in span]})
        con.register("chunk", chunk)
        con.execute("INSERT INTO t SELECT * FROM chunk")
        con.unregister("chunk")
    for b in range(1, ROWS + 1, 100_000):
        con.execute("SELECT * FROM t WHERE id BETWEEN ? AND ?", [b, b + 99_999]).fetchall()
    worked = rss_mb()
    con.close()
    del con
    gc.collect()
    return start, worked, rss_mb()


def main():
    if len(sys.argv) > 2:
        with tempfile.TemporaryDirectory() as tmp:
            print(json.dumps({"zarndb": zarn_session, "duckdb": duckdb_session}[sys.argv[2]](tmp)))
        return
    print(f"{ROWS} rows stored in batches of {BATCH} and read back by id; each engine in a fresh process")
    kept = {}
    for engine in ("zarndb", "duckdb"):
        out = subprocess.run([sys.executable, __file__, str(ROWS), engine], capture_output=True, text=True, check=True)
        start, worked, closed = json.loads(out.stdout.strip().splitlines()[-1])
        kept[engine] = closed
        print(f"  {engine:<7} RSS at start {start:8.1f} MB, after the work {worked:8.1f} MB, "
              f"after close() {closed:8.1f} MB ({closed - start:+.1f} MB kept)")
    print(f"  zarndb / duckdb RSS after close(): {kept['zarndb'] / kept['duckdb']:.2f}x (goal <= 2x)")


if __name__ == "__main__":
    main()
