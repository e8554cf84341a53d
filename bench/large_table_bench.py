"""Shapes of the mapped-file routes over a table too large to generate whole
in memory, ZarnDB beside DuckDB in one process: a float and an integer
top-k, a filtered aggregate, GROUP BY an integer key (also of quotients'
averages), a WHERE every row meets, the first row per partition.

The rows (k a running int64, v an int64 of 0..999,999, g an int64 of
0..999, f a float64 of 3 decimals below 1,000) are generated and stored a
million at a time into both engines, so that memory holds one batch; the
databases are kept in DIR (default: a scratch directory removed after the
run) and reused when present. Each statement is run three times per engine,
the best time kept, its answer compared and its route shown.
Run: .venv/bin/python bench/large_table_bench.py [rows, default 50,000,000] [--keep DIR]
"""

import math
import sys
import tempfile
from pathlib import Path

import duckdb
import numpy as np
import pyarrow as pa

from timing import best_of
from zarndb._core import ZarnStorage

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 50_000_000
KEEP = Path(sys.argv[sys.argv.index("--keep") + 1]) if "--keep" in sys.argv else None
BATCH = 1_000_000
REPEATS = 3

QUERIES = [
    ("top-k f DESC LIMIT 10", "SELECT f FROM m ORDER BY f DESC LIMIT 10"),
    ("top-k f LIMIT 10", "SELECT f FROM m ORDER BY f LIMIT 10"),
    ("top-k int v DESC LIMIT 10", "SELECT v FROM m ORDER BY v DESC LIMIT 10"),
    ("filtered COUNT, SUM, AVG", "SELECT COUNT(*), SUM(v), AVG(f) FROM m WHERE g < 500"),
    ("GROUP BY int (1,000 groups)", "SELECT g, COUNT(*), SUM(v) FROM m GROUP BY g"),
    ("AVG(col / constant) by key", "SELECT g, AVG(f / 3), AVG(v / 7.0) FROM m GROUP BY g"),
    ("WHERE every row meets", "SELECT COUNT(*), SUM(v), AVG(f) FROM m WHERE v >= 0"),
    ("first row per partition",
     "SELECT * FROM (SELECT g, f, ROW_NUMBER() OVER (PARTITION BY g ORDER BY f DESC) AS rn FROM m) s WHERE rn = 1"),
]


def build(root):
    rng = np.random.default_rng(41)
    db = ZarnStorage(str(root / "zarn" / "db"))
    db.create_table("m", {"k": "int64", "v": "int64", "g": "int64", "f": "float64"})
    db.use_table("m")
    con = duckdb.connect(str(root / "m.duckdb"))
    con.execute("CREATE TABLE m (k BIGINT, v BIGINT, g BIGINT, f DOUBLE)")
    for start in range(0, ROWS, BATCH):
        n = min(BATCH, ROWS - start)
        cols = {"k": np.arange(start, start + n, dtype=np.int64), "v": rng.integers(0, 1_000_000, n),
                "g": rng.integers(0, 1000, n), "f": np.round(rng.random(n) * 1000, 3)}
        db.store_columnar({c: v.tolist() for c, v in cols.items()})
        con.register("batch", pa.table(cols))
        con.execute("INSERT INTO m SELECT * FROM batch")
        con.unregister("batch")
    db.flush()
    db.close()
    con.close()




def same(a, b):
    # Floats agree up to the order each engine adds them in.
    def norm(rows):
        return sorted(tuple(x for x in r) for r in rows)
    a, b = norm(a), norm(b)
    return len(a) == len(b) and all(
        len(x) == len(y) and all(math.isclose(u, v, rel_tol=1e-9) if isinstance(u, float) else u == v
                                 for u, v in zip(x, y)) for x, y in zip(a, b))


def run(root):
    if not (root / "m.duckdb").exists():
        build(root)
    db = ZarnStorage(str(root / "zarn" / "db"))
    db.use_table("m")
    con = duckdb.connect(str(root / "m.duckdb"), read_only=True)
    print(f"{ROWS:,} rows; best of {REPEATS}; ratio = DuckDB's time / ZarnDB's (above 1: ZarnDB faster)")
    print(f"  {'query':<30}{'zarndb':>12}{'duckdb':>12}{'ratio':>8}  answers  route")
    for label, sql in QUERIES:
        z, zrows = best_of(lambda: list(zip(*db.execute(sql)["columns_dict"].values())), REPEATS)
        d, drows = best_of(lambda: con.execute(sql).fetchall(), REPEATS)
        plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
        route = [line.split(":", 1)[1].strip() for line in plan.split("\n") if "Actual Path:" in line]
        print(f"  {label:<30}{z * 1e3:>9.1f} ms{d * 1e3:>9.1f} ms{d / z:>7.2f}x  "
              f"{'agree' if same(zrows, drows) else 'DIFFER'}   {route[0] if route else ''}")
    db.close()
    con.close()


if __name__ == "__main__":
    if KEEP:
        KEEP.mkdir(parents=True, exist_ok=True)
        run(KEEP)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            run(Path(tmp))
