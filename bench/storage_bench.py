"""Stores rows three ways and reads random rows by id, beside sqlite3 and DuckDB.

Rows: an integer, a float, a short string and a 128-dimension float32 vector.
Run: .venv/bin/python bench/storage_bench.py [rows] [lookups] [rows stored one by one]
         [label=python-path ...]
ZarnDB's row dicts are built before its clock starts, as sqlite3's blobs
are (their building is timed on its own line); DuckDB's Arrow batches are
built inside its timing.
Storing one row per call is measured over its own (smaller) count, through
`store` under "fast" and "safe" and through `store_one_memtable` (beside
sqlite3 committing each row with synchronous NORMAL and FULL, and sqlite3
committing once at the end as the one-row fast road's peer): rows with
a vector cannot go to the pending-row log, so each call appends a row group
and a new footer to the table file (small groups at the end are folded
together, so a call costs about the same however many came before). Rows
without the vector go to the pending-row log; a flush moves them into row
groups, and a new process then drops the database's files from the page
cache, opens the table and reads one row ("cold open"), beside sqlite3 doing
the same (bench/cold_read_bench.py does so over a larger table).
The same columns as NumPy arrays (the vectors one 2-D float32 array) go
through store_columnar beside pyarrow writing those arrays to a Parquet
file, and the closing lines print the ratios the goals name.
Before each timed bulk write a scratch file as large as the vectors is
written and removed: on a virtual machine the first touch of memory the host
has taken back costs more than the write itself (a fresh 540 MB file can
take 1.8 s, the next 0.1 s), and each engine should meet the same state.
Before each timed one-row-per-call phase (both engines) the page cache is
written back (os.sync): the bulk phases before it leave up to ~0.7 GB of
dirty pages, and while the kernel writes them out, calls of either engine
now and then take milliseconds (sqlite3's syncs queue behind that
write-back). Which engine met it depended on the order of the phases, not on
the engine (one build measured 0.96x and 1.40x beside sqlite3 in two runs),
so each starts from a clean cache; the engines' own syncs during the phase
still count.
Given label=path pairs, the ZarnDB part runs once per build, each in a
process importing the module from that path, so two builds are compared in
one run.
"""

import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import duckdb
import numpy as np

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
LOOKUPS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
SINGLE = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000
BATCH = 10_000
DIM = 128


def make_data(n):
    rng = np.random.default_rng(7)
    return {
        "n": list(range(n)),
        "x": rng.random(n).tolist(),
        "s": [f"name-{i % 1000}" for i in range(n)],
        "v": rng.random((n, DIM), dtype=np.float32),
    }


def rows_of(data, start, end):
    return [
        {"n": data["n"][i], "x": data["x"][i], "s": data["s"][i], "v": data["v"][i]}
        for i in range(start, end)
    ]


def warm_memory(root, n):
    """Writes and removes a scratch file of the vectors' size (see above)."""
    scratch = Path(root) / "scratch.bin"
    block = b"\1" * (1 << 20)
    with open(scratch, "wb") as f:
        for _ in range(max(1, n * DIM * 4 >> 20)):
            f.write(block)
    scratch.unlink()


def settle():
    """Writes back the dirty pages of earlier phases (see above)."""
    os.sync()


def timed(label, n, fn, results):
    t0 = time.perf_counter()
    out = fn()
    dt = time.perf_counter() - t0
    results.append((label, n, dt))
    return out


# Both cold scripts first drop their database's files from the page cache, so
# that the open and the first read meet the disk.
EVICT = """
import glob, os
def evict(pattern):
    for p in glob.glob(pattern, recursive=True):
        if os.path.isfile(p):
            fd = os.open(p, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
"""

COLD_ZARN = EVICT + """
import sys, time
t0 = time.perf_counter()
from zarndb._core import ZarnStorage
evict(os.path.dirname(sys.argv[1]) + "/**")
t1 = time.perf_counter()
s = ZarnStorage(sys.argv[1])
s.use_table("plain")
row = s.retrieve(int(sys.argv[2]))
assert row is not None
print(time.perf_counter() - t1)
"""

COLD_SQLITE = EVICT + """
import sys, time, sqlite3
evict(sys.argv[1] + "*")
t1 = time.perf_counter()
con = sqlite3.connect(sys.argv[1])
row = con.execute("SELECT * FROM plain WHERE rowid = ?", (int(sys.argv[2]),)).fetchone()
assert row is not None
print(time.perf_counter() - t1)
"""


def cold_open(script, path, key, env=None):
    """Best of three fresh processes: open the table and read one row."""
    runs = []
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", script, str(path), str(key)], capture_output=True, text=True,
                             check=True, env=env)
        runs.append(float(out.stdout.strip()))
    return min(runs)


def numpy_columns(data):
    """The numeric columns as NumPy arrays (the text column has no such form)."""
    return {"n": np.asarray(data["n"], dtype=np.int64), "x": np.asarray(data["x"]), "v": data["v"]}


def bench_parquet(root, data, n, results):
    import pyarrow as pa
    import pyarrow.parquet as pq

    arrays = numpy_columns(data)

    def write():
        writer = None
        for b in range(0, n, BATCH):
            e = min(n, b + BATCH)
            chunk = pa.table({"n": arrays["n"][b:e], "x": arrays["x"][b:e],
                              "v": pa.FixedSizeListArray.from_arrays(arrays["v"][b:e].reshape(-1), DIM)})
            if writer is None:
                writer = pq.ParquetWriter(str(root / "bench.parquet"), chunk.schema)
            writer.write_table(chunk)
        writer.close()

    warm_memory(root, n)
    timed("pyarrow Parquet write (numpy arrays)", n, write, results)


def plain_rows(data, n):
    return [{"n": data["n"][i], "x": data["x"][i], "s": data["s"][i]} for i in range(n)]


def bench_zarn(root, data, n, results):
    from zarndb._core import ZarnStorage

    ids_by_way = {}
    # The row dicts are built before the clock starts, as sqlite3's blobs
    # are; their building is timed on its own.
    batches = timed("python: build row dicts", n,
                    lambda: [rows_of(data, b, min(n, b + BATCH)) for b in range(0, n, BATCH)], results)
    ways = {
        "row by row": lambda s: [s.store(r) for r in rows_of(data, 0, min(n, SINGLE))],
        "batches": lambda s: [i for batch in batches for i in s.store_batch(batch)],
        "columnar": lambda s: [
            i for b in range(0, n, BATCH)
            for i in s.store_columnar({"n": data["n"][b:b + BATCH], "x": data["x"][b:b + BATCH],
                                       "s": data["s"][b:b + BATCH], "v": list(data["v"][b:b + BATCH])})
        ],
        "columnar, numpy": lambda s: [
            i for b in range(0, n, BATCH)
            for i in s.store_columnar({"n": arrays["n"][b:b + BATCH], "x": arrays["x"][b:b + BATCH],
                                       "v": arrays["v"][b:b + BATCH]})
        ],
    }
    arrays = numpy_columns(data)
    s = ZarnStorage(str(root / "zarn" / "db"))
    for way, store in ways.items():
        table = way.replace(" ", "_").replace(",", "")
        schema = {"n": "int64", "x": "float64", "s": "string", "v": "float32_vector"}
        if way == "columnar, numpy":
            del schema["s"]
        s.create_table(table, schema)
        count = min(n, SINGLE) if way == "row by row" else n
        warm_memory(root, count)
        ids_by_way[way] = timed(f"zarndb store ({way}, {count})", count, lambda: store(s), results)
        s.flush()
    s.use_table("columnar")
    ids = ids_by_way["columnar"]
    picks = [random.choice(ids) for _ in range(LOOKUPS)]
    timed("zarndb retrieve by _id", LOOKUPS, lambda: [s.retrieve(i) for i in picks], results)
    s.create_table("plain", {"n": "int64", "x": "float64", "s": "string"})
    plain = plain_rows(data, min(n, SINGLE * 5))
    s.store_batch(plain[:3])
    settle()
    stored = timed(f"zarndb store (row by row, no vector, {len(plain) - 3})", len(plain) - 3,
                   lambda: [s.store(r) for r in plain[3:]], results)
    s.flush()
    # The same under "safe" (the peer: sqlite3 with synchronous=FULL).
    safe = ZarnStorage(str(root / "zarn_safe" / "db"), durability="safe")
    safe.create_table("plain", {"n": "int64", "x": "float64", "s": "string"})
    safe.store_batch(plain[:3])
    settle()
    timed(f"zarndb store, safe (row by row, no vector, {len(plain) - 3})", len(plain) - 3,
          lambda: [safe.store(r) for r in plain[3:]], results)
    safe.close()
    # The one-row fast road, which takes rows once the table file holds some.
    s.create_table("memtable", {"n": "int64", "x": "float64", "s": "string"})
    s.store_batch(plain[:3])
    s.flush()
    settle()
    timed(f"zarndb store_one_memtable (row by row, no vector, {len(plain) - 3})", len(plain) - 3,
          lambda: [s.store_one_memtable(r) for r in plain[3:]], results)
    s.close()
    results.append(("zarndb cold open + first retrieve", 1,
                    cold_open(COLD_ZARN, root / "zarn" / "db", stored[len(stored) // 2], env=dict(os.environ))))


def bench_sqlite(root, data, n, results):
    con = sqlite3.connect(str(root / "bench.sqlite"))
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE t (n INTEGER, x REAL, s TEXT, v BLOB)")
    blobs = [row.tobytes() for row in data["v"]]

    warm_memory(root, n)

    def store():
        for b in range(0, n, BATCH):
            e = min(n, b + BATCH)
            con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)",
                            zip(data["n"][b:e], data["x"][b:e], data["s"][b:e], blobs[b:e]))
            con.commit()

    timed("sqlite3 executemany (WAL)", n, store, results)
    picks = [random.randint(1, n) for _ in range(LOOKUPS)]
    timed("sqlite3 rowid lookup", LOOKUPS,
          lambda: [con.execute("SELECT * FROM t WHERE rowid = ?", (i,)).fetchone() for i in picks], results)
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("CREATE TABLE plain (n INTEGER, x REAL, s TEXT)")
    plain = plain_rows(data, min(n, SINGLE * 5))

    def one_by_one():
        for r in plain:
            con.execute("INSERT INTO plain VALUES (?, ?, ?)", (r["n"], r["x"], r["s"]))
            con.commit()

    settle()
    timed(f"sqlite3 insert + commit per row ({len(plain)})", len(plain), one_by_one, results)
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE plain_full (n INTEGER, x REAL, s TEXT)")
    full = plain[:max(1, len(plain) // 10)]

    def one_by_one_full():
        for r in full:
            con.execute("INSERT INTO plain_full VALUES (?, ?, ?)", (r["n"], r["x"], r["s"]))
            con.commit()

    settle()
    timed(f"sqlite3 insert + commit per row, FULL ({len(full)})", len(full), one_by_one_full, results)
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("CREATE TABLE memtable (n INTEGER, x REAL, s TEXT)")

    def one_by_one_then_commit():
        for r in plain:
            con.execute("INSERT INTO memtable VALUES (?, ?, ?)", (r["n"], r["x"], r["s"]))
        con.commit()

    settle()
    timed(f"sqlite3 insert per row, one commit ({len(plain)})", len(plain), one_by_one_then_commit, results)
    con.close()
    results.append(("sqlite3 cold open + first lookup", 1,
                    cold_open(COLD_SQLITE, root / "bench.sqlite", len(plain) // 2)))


def bench_duckdb(root, data, n, results):
    con = duckdb.connect(str(root / "bench.duckdb"))
    con.execute(f"CREATE TABLE t (id BIGINT PRIMARY KEY, n BIGINT, x DOUBLE, s VARCHAR, v FLOAT[{DIM}])")
    import pyarrow as pa

    def store():
        for b in range(0, n, BATCH):
            e = min(n, b + BATCH)
            chunk = pa.table({
                "id": pa.array(range(b, e), pa.int64()), "n": data["n"][b:e], "x": data["x"][b:e],
                "s": data["s"][b:e],
                "v": pa.FixedSizeListArray.from_arrays(pa.array(data["v"][b:e].reshape(-1)), DIM),
            })
            con.register("chunk", chunk)
            con.execute("INSERT INTO t SELECT * FROM chunk")
            con.unregister("chunk")

    warm_memory(root, n)
    timed("duckdb insert (Arrow batches)", n, store, results)
    picks = [random.randint(0, n - 1) for _ in range(LOOKUPS)]
    timed("duckdb point query", LOOKUPS,
          lambda: [con.execute("SELECT * FROM t WHERE id = ?", [i]).fetchone() for i in picks], results)
    con.close()


def zarn_in_build(path, root):
    """The ZarnDB part, run by a process importing the module from `path`."""
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, __file__, str(ROWS), str(LOOKUPS), str(SINGLE), "--zarn-only", str(root)],
                         capture_output=True, text=True, check=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    random.seed(11)
    if "--zarn-only" in sys.argv:
        root = Path(sys.argv[sys.argv.index("--zarn-only") + 1])
        results = []
        bench_zarn(root, make_data(ROWS), ROWS, results)
        print(json.dumps(results))
        return
    builds = [a.split("=", 1) for a in sys.argv[4:] if "=" in a]
    data = make_data(ROWS)
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        if builds:
            for label, path in builds:
                (root / label).mkdir()
                results += [(f"[{label}] {name}", n, dt) for name, n, dt in zarn_in_build(path, root / label)]
        else:
            bench_zarn(root, data, ROWS, results)
        bench_sqlite(root, data, ROWS, results)
        bench_duckdb(root, data, ROWS, results)
        bench_parquet(root, data, ROWS, results)
    print(f"{ROWS} rows (int, float, short string, {DIM}-d float32 vector); {LOOKUPS} random lookups")
    for label, n, dt in results:
        if "cold open" in label:
            print(f"  {label:<52} {dt * 1e3:>10.2f} ms")
        elif "lookup" in label or "retrieve" in label or "query" in label:
            print(f"  {label:<52} {dt / n * 1e6:>10.1f} us/lookup")
        else:
            print(f"  {label:<52} {n / dt:>10.0f} rows/s")
    rate = {label: n / dt for label, n, dt in results}

    def ratio(ours, theirs, goal):
        for label in rate:
            if label.endswith(ours):
                print(f"  {label} / {theirs}: {rate[label] / rate[theirs]:.2f}x (goal {goal})")

    print("ratios")
    single = min(ROWS, SINGLE * 5)
    ratio(f"zarndb store (row by row, no vector, {single - 3})",
          f"sqlite3 insert + commit per row ({single})", ">= 1x, synchronous NORMAL")
    ratio(f"zarndb store, safe (row by row, no vector, {single - 3})",
          f"sqlite3 insert + commit per row, FULL ({max(1, single // 10)})", ">= 1x, synchronous FULL")
    ratio(f"zarndb store (columnar, {ROWS})", "sqlite3 executemany (WAL)", ">= 5x")
    ratio(f"zarndb store (columnar, numpy, {ROWS})", "pyarrow Parquet write (numpy arrays)", ">= 1x")


if __name__ == "__main__":
    main()
