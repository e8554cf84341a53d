"""The first GROUP BY ... ORDER BY key LIMIT of a process, and the next one.

The first such statement over a table builds the key column's group codes
(one 16-bit code per row) and keeps them for the process; later ones answer
from them. Each fresh process opens the table, times the statement once (the
build included), then the best of three more runs.
Run: .venv/bin/python bench/first_group_bench.py [rows] [label=python-path ...]
Rows (default 50,000,000): g an int64 of 0..999, f a float64, stored in a
scratch directory; ZARN_BENCH_TABLE=<db path> reuses a stored table m with
those columns instead. Given label=path pairs, the processes of the builds
alternate, each importing the module from its path, so that two builds are
compared in one run (the ratio is each build's beside the first).
"""

import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

SQL = "SELECT g, COUNT(*), SUM(f) FROM m GROUP BY g ORDER BY g LIMIT 10"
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


def make_table(root, rows):
    from zarndb import ZarnStorage

    db = ZarnStorage(str(root / "db"))
    db.create_table("m", {"g": "int64", "f": "float64"})
    db.use_table("m")
    rng = np.random.default_rng(7)
    for b in range(0, rows, BATCH):
        n = min(rows, b + BATCH) - b
        db.store_columnar({"g": rng.integers(0, 1000, n, dtype=np.int64), "f": rng.random(n)})
    db.flush()
    db.close()
    return root / "db"


def main():
    args = sys.argv[1:]
    rows = int(args.pop(0)) if args and "=" not in args[0] else 50_000_000
    builds = [tuple(a.split("=", 1)) for a in args] or [("this", "")]
    with tempfile.TemporaryDirectory() as scratch:
        path = os.environ.get("ZARN_BENCH_TABLE") or str(make_table(Path(scratch), rows))
        runs = {label: [] for label, _ in builds}
        for _ in range(PROCESSES):
            for label, python_path in builds:
                env = dict(os.environ)
                if python_path:
                    env["PYTHONPATH"] = python_path
                out = subprocess.run([sys.executable, "-c", SCRIPT, path, SQL], capture_output=True, text=True,
                                     check=True, env=env)
                runs[label].append(tuple(float(x) for x in out.stdout.split()))
    print(f"{SQL}\n{'' if os.environ.get('ZARN_BENCH_TABLE') else f'{rows} rows, '}{PROCESSES} fresh processes")
    base = statistics.median(first for first, _ in runs[builds[0][0]])
    for label, _ in builds:
        firsts = [first for first, _ in runs[label]]
        later = min(best for _, best in runs[label])
        median = statistics.median(firsts)
        print(f"  {label:>14}: first run best {min(firsts) * 1e3:8.2f} ms, median {median * 1e3:8.2f} ms "
              f"({median / base:.2f}x); later runs best {later * 1e3:7.2f} ms")


if __name__ == "__main__":
    main()
