"""The first GROUP BY ... ORDER BY key LIMIT of a process, and the next one,
over one key and over two, beside DuckDB's first and later runs.

The first such statement over a table builds the key columns' group codes
(one 16-bit code per row) and keeps them for the process; later ones answer
from them. Each fresh process opens the table, times the statement once (the
build included), then the best of three more runs. DuckDB's processes open
its database file the same way.
Run: .venv/bin/python bench/first_group_bench.py [rows] [label=python-path ...]
Rows (default 50,000,000): g an int64 of 0..999, h an int64 of 0..49, f a
float64, stored in a scratch directory; ZARN_BENCH_TABLE=<db path> reuses a
stored table m with those columns instead (and runs no DuckDB). Given
label=path pairs, the processes of the builds alternate, each importing the
module from its path, so that two builds are compared in one run (the ratio
is each build's beside the first).
"""

import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

STATEMENTS = ["SELECT g, COUNT(*), SUM(f) FROM m GROUP BY g ORDER BY g LIMIT 10",
              "SELECT g, h, COUNT(*), SUM(f) FROM m GROUP BY g, h ORDER BY g, h LIMIT 10"]
PROCESSES = 5
BATCH = 5_000_000

SCRIPT = """
import sys, time
from zarndb import ZarnStorage
db = ZarnStorage(sys.argv[1]); db.use_table("m")
t = time.perf_counter(); db.execute(sys.argv[2]); first = time.perf_counter() - t
later = []
for _ in range(3):
    t = time.perf_counter(); db.execute(sys.argv[2]); later.append(time.perf_counter() - t)
print(first, min(later))
"""

DUCK_SCRIPT = """
import sys, time
import duckdb
con = duckdb.connect(sys.argv[1], read_only=True)
t = time.perf_counter(); con.execute(sys.argv[2]).fetchall(); first = time.perf_counter() - t
later = []
for _ in range(3):
    t = time.perf_counter(); con.execute(sys.argv[2]).fetchall(); later.append(time.perf_counter() - t)
print(first, min(later))
"""


def make_table(root, rows):
    """The table in both engines: ZarnDB's database and DuckDB's file."""
    import duckdb
    import pyarrow as pa
    from zarndb import ZarnStorage

    db = ZarnStorage(str(root / "db"))
    db.create_table("m", {"g": "int64", "h": "int64", "f": "float64"})
    db.use_table("m")
    duck = duckdb.connect(str(root / "m.duckdb"))
    duck.execute("CREATE TABLE m (g BIGINT, h BIGINT, f DOUBLE)")
    rng = np.random.default_rng(7)
    for b in range(0, rows, BATCH):
        n = min(rows, b + BATCH) - b
        cols = {"g": rng.integers(0, 1000, n, dtype=np.int64), "h": rng.integers(0, 50, n, dtype=np.int64),
                "f": rng.random(n)}
        db.store_columnar(cols)
        duck.register("batch", pa.table(cols))
        duck.execute("INSERT INTO m SELECT * FROM batch")
        duck.unregister("batch")
    db.flush()
    db.close()
    duck.close()
    return root / "db", root / "m.duckdb"


def main():
    args = sys.argv[1:]
    rows = int(args.pop(0)) if args and "=" not in args[0] else 50_000_000
    builds = [tuple(a.split("=", 1)) for a in args] or [("this", "")]
    with tempfile.TemporaryDirectory() as scratch:
        kept = os.environ.get("ZARN_BENCH_TABLE")
        path, duck_path = (kept, None) if kept else make_table(Path(scratch), rows)
        for sql in STATEMENTS:
            runs = {label: [] for label, _ in builds}
            duck_runs = []
            for _ in range(PROCESSES):
                for label, python_path in builds:
                    env = dict(os.environ)
                    if python_path:
                        env["PYTHONPATH"] = python_path
                    out = subprocess.run([sys.executable, "-c", SCRIPT, str(path), sql], capture_output=True,
                                         text=True, check=True, env=env)
                    runs[label].append(tuple(float(x) for x in out.stdout.split()))
                if duck_path:
                    out = subprocess.run([sys.executable, "-c", DUCK_SCRIPT, str(duck_path), sql],
                                         capture_output=True, text=True, check=True)
                    duck_runs.append(tuple(float(x) for x in out.stdout.split()))
            print(f"{sql}\n{'' if kept else f'{rows} rows, '}{PROCESSES} fresh processes")
            base = statistics.median(first for first, _ in runs[builds[0][0]])
            duck_first = statistics.median(first for first, _ in duck_runs) if duck_runs else None
            for label, _ in builds:
                firsts = [first for first, _ in runs[label]]
                later = min(best for _, best in runs[label])
                median = statistics.median(firsts)
                beside = f"; DuckDB's first / this first {duck_first / median:.2f}" if duck_first else ""
                print(f"  {label:>14}: first run best {min(firsts) * 1e3:8.2f} ms, median {median * 1e3:8.2f} ms "
                      f"({median / base:.2f}x); later runs best {later * 1e3:7.2f} ms{beside}")
            if duck_runs:
                print(f"  {'duckdb':>14}: first run best {min(f for f, _ in duck_runs) * 1e3:8.2f} ms, median "
                      f"{duck_first * 1e3:8.2f} ms; later runs best {min(b for _, b in duck_runs) * 1e3:7.2f} ms")


if __name__ == "__main__":
    main()
