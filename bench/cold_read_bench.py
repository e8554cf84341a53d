"""The first read after open on a cold file, beside sqlite3.

One table of ROWS rows (an integer, a float, a short string), stored in
several flushes, and the same rows in a sqlite3 file. Each measure is a fresh
process that evicts the files from the page cache
(posix_fadvise(POSIX_FADV_DONTNEED)), then opens the database and reads one
row by id: ZarnDB's `retrieve`, sqlite3's SELECT by rowid. Prints the best
and the median of RUNS processes, the bytes the process read from the disk
(/proc/self/io read_bytes) and the ratio of sqlite3's time to ZarnDB's
(goal: at least 0.8x).
Then a count that reads every row of the float column (COUNT(*) WHERE
x > 0.5) over the evicted file in a fresh process beside DuckDB reading its
own evicted file, so that a change of the read-ahead the point reads ask for
shows up if it slows scans.
Run: .venv/bin/python bench/cold_read_bench.py [rows] [runs] [label=python-path ...]
Given label=path pairs, the ZarnDB part runs once per build, each process
importing the module from that path, over the same table.
"""

import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and "=" not in sys.argv[1] else 3_000_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 and "=" not in sys.argv[2] else 7
FLUSHES = 4

EVICT = """
import glob, os, sys, time
def evict(pattern):
    # Hidden files too: the open reads the catalog.
    for p in glob.glob(pattern, recursive=True, include_hidden=True):
        if os.path.isfile(p):
            fd = os.open(p, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
def read_bytes():
    for line in open("/proc/self/io"):
        if line.startswith("read_bytes:"):
            return int(line.split(":")[1])
"""

COLD_ZARN = EVICT + """
from zarndb._core import ZarnStorage
evict(os.path.dirname(sys.argv[1]) + "/**")
b0 = read_bytes()
t0 = time.perf_counter()
s = ZarnStorage(sys.argv[1])
s.use_table("cold")
row = s.retrieve(int(sys.argv[2]))
dt = time.perf_counter() - t0
assert row is not None and row["n"] == int(sys.argv[2]) - 1, row
print(dt, read_bytes() - b0)
"""

COLD_SQLITE = EVICT + """
import sqlite3
evict(sys.argv[1] + "*")
b0 = read_bytes()
t0 = time.perf_counter()
con = sqlite3.connect(sys.argv[1])
row = con.execute("SELECT * FROM cold WHERE rowid = ?", (int(sys.argv[2]),)).fetchone()
dt = time.perf_counter() - t0
assert row is not None and row[0] == int(sys.argv[2]) - 1, row
print(dt, read_bytes() - b0)
"""

SCAN_ZARN = EVICT + """
from zarndb._core import ZarnStorage
evict(os.path.dirname(sys.argv[1]) + "/**")
b0 = read_bytes()
t0 = time.perf_counter()
s = ZarnStorage(sys.argv[1])
total = s.execute("SELECT COUNT(*) FROM cold WHERE x > 0.5")["columns_dict"]
dt = time.perf_counter() - t0
print(dt, read_bytes() - b0, repr(list(total.values())[0]))
"""

SCAN_DUCKDB = EVICT + """
import duckdb
evict(sys.argv[1] + "*")
b0 = read_bytes()
t0 = time.perf_counter()
con = duckdb.connect(sys.argv[1], read_only=True)
total = con.execute("SELECT COUNT(*) FROM cold WHERE x > 0.5").fetchone()[0]
dt = time.perf_counter() - t0
print(dt, read_bytes() - b0, repr(total))
"""


def make(root, n, env):
    """The table in ZarnDB (FLUSHES flushes), sqlite3 and DuckDB."""
    script = f"""
import numpy as np, sqlite3, duckdb, sys
from zarndb._core import ZarnStorage
n = {n}
rng = np.random.default_rng(7)
x = rng.random(n)
s = ZarnStorage({str(root / 'zarn' / 'db')!r})
s.create_table("cold", {{"n": "int64", "x": "float64", "s": "string"}})
step = -(-n // {FLUSHES})
for b in range(0, n, step):
    e = min(n, b + step)
    s.store_columnar({{"n": list(range(b, e)), "x": x[b:e].tolist(), "s": [f"name-{{i % 1000}}" for i in range(b, e)]}})
    s.flush()
s.close()
con = sqlite3.connect({str(root / 'cold.sqlite')!r})
con.execute("CREATE TABLE cold (n INTEGER, x REAL, s TEXT)")
con.executemany("INSERT INTO cold VALUES (?, ?, ?)", ((i, float(x[i]), f"name-{{i % 1000}}") for i in range(n)))
con.commit()
con.close()
d = duckdb.connect({str(root / 'cold.duckdb')!r})
import pyarrow as pa
t = pa.table({{"n": np.arange(n), "x": x, "s": [f"name-{{i % 1000}}" for i in range(n)]}})
d.execute("CREATE TABLE cold AS SELECT * FROM t")
d.close()
"""
    subprocess.run([sys.executable, "-c", script], check=True, env=env)
    os.sync()


def runs(script, path, arg, env=None):
    out = []
    for _ in range(RUNS):
        done = subprocess.run([sys.executable, "-c", script, str(path), str(arg)], capture_output=True, text=True,
                              check=True, env=env)
        out.append(done.stdout.split())
    return out


def report(label, measured, results):
    times = [float(m[0]) for m in measured]
    read = statistics.median(int(m[1]) for m in measured)
    best, median = min(times), statistics.median(times)
    extra = f"  ({measured[0][2]})" if len(measured[0]) > 2 else ""
    print(f"  {label:<46} best {best * 1e3:8.2f} ms  median {median * 1e3:8.2f} ms  read {read / 1e6:7.2f} MB{extra}")
    results[label] = median


def main():
    builds = [a.split("=", 1) for a in sys.argv[1:] if "=" in a] or [("zarndb", None)]
    env_of = {label: dict(os.environ, **({"PYTHONPATH": path} if path else {})) for label, path in builds}
    results = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("ZARN_BENCH_DIR", "/var/tmp")) as tmp:
        root = Path(tmp)
        make(root, ROWS, env_of[builds[0][0]])
        key = ROWS // 2 + 1
        print(f"{ROWS} rows (int, float, short string) in {FLUSHES} flushes; {RUNS} fresh processes each, "
              f"files evicted; read_ahead_kb={Path('/sys/block/vda/queue/read_ahead_kb').read_text().strip()}"
              if Path('/sys/block/vda/queue/read_ahead_kb').exists() else f"{ROWS} rows")
        print("cold open + one row by id")
        for label, _ in builds:
            report(f"{label}: open + retrieve", runs(COLD_ZARN, root / "zarn" / "db", key, env_of[label]), results)
        report("sqlite3: open + SELECT by rowid", runs(COLD_SQLITE, root / "cold.sqlite", key), results)
        print("cold open + COUNT(*) WHERE x > 0.5 (every row of the float column)")
        for label, _ in builds:
            report(f"{label}: COUNT(x > 0.5)", runs(SCAN_ZARN, root / "zarn" / "db", 0, env_of[label]), results)
        report("duckdb: COUNT(x > 0.5)", runs(SCAN_DUCKDB, root / "cold.duckdb", 0), results)
    print("ratios (peer time / ours; goal for the point read: >= 0.8x)")
    for label, _ in builds:
        print(f"  {label} retrieve vs sqlite3: {results['sqlite3: open + SELECT by rowid'] / results[f'{label}: open + retrieve']:.2f}x")
        print(f"  {label} COUNT(x > 0.5) vs duckdb: {results['duckdb: COUNT(x > 0.5)'] / results[f'{label}: COUNT(x > 0.5)']:.2f}x")


if __name__ == "__main__":
    main()
