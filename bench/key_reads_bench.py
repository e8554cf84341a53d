"""Reads by text key under LIMIT and by `_id` range, beside sqlite3 and DuckDB.

Text equality: SELECT * ... WHERE s = '<text>' LIMIT 100 over TEXT_ROWS rows
(an integer, a float and two texts), once on a text column of about 98,000
values drawn at random (few rows match; the row groups keep such a column
plain) and once on one of 2,000 values (a row group keeps it as a
dictionary; many rows match, so LIMIT ends the read early), plus a text that
no row holds. `_id` ranges: ID_ROWS rows stored in several flushes, each
flush's rows stored 1,000 at a time alternately as columns (row groups of
their own) and into the pending-row log (one row group at the flush), so
that the groups' spans of ids overlap; then SELECT * ... WHERE _id BETWEEN
lo AND hi for ranges of 100 and 10,000 ids; sqlite3 reads its rowid range,
DuckDB a BETWEEN on an id column.
Each query: best of REPEATS; the ratio is the peer's time over ZarnDB's
(above 1: ZarnDB faster); row counts are compared.
Run: .venv/bin/python bench/key_reads_bench.py [text rows] [id rows] [label=python-path ...]
Given label=path pairs, the ZarnDB part runs once per build (each process
importing the module from that path) over tables it builds itself.
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import duckdb
import numpy as np
import pyarrow as pa

ARGS = [a for a in sys.argv[1:] if "=" not in a and not a.startswith("--")]
TEXT_ROWS = int(ARGS[0]) if len(ARGS) > 0 else 5_000_000
ID_ROWS = int(ARGS[1]) if len(ARGS) > 1 else 1_000_000
REPEATS = 7
FLUSHES = 8
PIECE = 1_000
BATCH = 500_000

TEXT_QUERIES = [
    ("s = (98k values, 57 rows) LIMIT 100", "SELECT * FROM f WHERE s = 'name-04242' LIMIT 100"),
    ("d = (2k values, dictionary) LIMIT 100", "SELECT * FROM f WHERE d = 'tag-0424' LIMIT 100"),
    ("d = (no row) LIMIT 100", "SELECT * FROM f WHERE d = 'tag-none' LIMIT 100"),
]


def id_queries(n):
    mid = n // 2
    return [
        ("_id BETWEEN, 100 ids", f"SELECT * FROM t WHERE _id BETWEEN {mid} AND {mid + 99}"),
        ("_id BETWEEN, 10,000 ids", f"SELECT * FROM t WHERE _id BETWEEN {mid} AND {mid + 9_999}"),
    ]


def text_data(n):
    rng = np.random.default_rng(3)
    names = np.array([f"name-{i:05d}" for i in range(98_000)])
    tags = np.array([f"tag-{i:04d}" for i in range(2_000)])
    return {"k": np.arange(n, dtype=np.int64), "v": rng.random(n), "s": names[rng.integers(0, len(names), n)],
            "d": tags[rng.integers(0, len(tags), n)]}


def id_data(n):
    """The rows in id order (ids 1..n), and the flush size."""
    rng = np.random.default_rng(9)
    rows = {"k": np.arange(n, dtype=np.int64), "v": np.round(rng.random(n) * 1000, 3),
            "s": np.array([f"s{i % 997}" for i in range(n)])}
    return rows, -(-n // FLUSHES)


def best(run):
    times, rows = [], 0
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        rows = run()
        times.append(time.perf_counter() - t0)
    return min(times), rows


def zarn_part(root):
    from zarndb._core import ZarnStorage

    out = {}
    db = ZarnStorage(str(root / "zarn" / "db"))
    data = text_data(TEXT_ROWS)
    db.create_table("f", {"k": "int64", "v": "float64", "s": "string", "d": "string"})
    for b in range(0, TEXT_ROWS, BATCH):
        db.store_columnar({c: v[b:b + BATCH].tolist() for c, v in data.items()})
    db.flush()
    rows, step = id_data(ID_ROWS)
    db.create_table("t", {"k": "int64", "v": "float64", "s": "string"})
    for start in range(0, ID_ROWS, step):
        for b in range(start, min(ID_ROWS, start + step), PIECE):
            e = min(ID_ROWS, start + step, b + PIECE)
            piece = {c: v[b:e].tolist() for c, v in rows.items()}
            if (b // PIECE) % 2 == 0:
                db.store_columnar(piece)
            else:
                db.store_rows_delta([dict(zip(piece, r)) for r in zip(*piece.values())])
        db.flush()

    def run(sql):
        cols = db.execute(sql)["columns_dict"]
        return len(next(iter(cols.values()))) if cols else 0

    for label, sql in TEXT_QUERIES + id_queries(ID_ROWS):
        out[label] = best(lambda: run(sql))
        family = "point" if "_id" in label else "scan"
        db.execute(f"SET VARIABLE zarn_{family}_routes = 'off'")
        out[label + " (routes off)"] = best(lambda: run(sql))
        db.execute(f"SET VARIABLE zarn_{family}_routes = 'on'")
    db.close()
    return out


def lite_part(root):
    out = {}
    con = sqlite3.connect(str(root / "bench.sqlite"))
    data = text_data(TEXT_ROWS)
    con.execute("CREATE TABLE f (k INTEGER, v REAL, s TEXT, d TEXT)")
    con.executemany("INSERT INTO f VALUES (?, ?, ?, ?)", zip(*(data[c].tolist() for c in data)))
    rows, _ = id_data(ID_ROWS)
    con.execute("CREATE TABLE t (k INTEGER, v REAL, s TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?)", zip(*(rows[c].tolist() for c in rows)))
    con.commit()
    for label, sql in TEXT_QUERIES + id_queries(ID_ROWS):
        sql = sql.replace("_id", "rowid")
        out[label] = best(lambda: len(con.execute(sql).fetchall()))
    con.close()
    return out


def duck_part(root):
    out = {}
    con = duckdb.connect(str(root / "bench.duckdb"))
    con.register("src", pa.table(text_data(TEXT_ROWS)))
    con.execute("CREATE TABLE f AS SELECT * FROM src")
    con.unregister("src")
    rows, _ = id_data(ID_ROWS)
    cols = {"id": np.arange(1, ID_ROWS + 1, dtype=np.int64), **rows}
    con.register("src", pa.table(cols))
    con.execute("CREATE TABLE t AS SELECT * FROM src")
    con.unregister("src")
    for label, sql in TEXT_QUERIES + id_queries(ID_ROWS):
        sql = sql.replace("_id", "id")
        out[label] = best(lambda: len(con.execute(sql).fetchall()))
    con.close()
    return out


def zarn_in_build(path, root):
    env = dict(os.environ, PYTHONPATH=path)
    done = subprocess.run([sys.executable, __file__, str(TEXT_ROWS), str(ID_ROWS), "--zarn-only", str(root)],
                          capture_output=True, text=True, check=True, env=env)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    if "--zarn-only" in sys.argv:
        root = Path(sys.argv[sys.argv.index("--zarn-only") + 1])
        print(json.dumps(zarn_part(root)))
        return
    builds = [a.split("=", 1) for a in sys.argv[1:] if "=" in a]
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        ours = {}
        if builds:
            for label, path in builds:
                (root / label).mkdir()
                ours[label] = zarn_in_build(path, root / label)
        else:
            ours["zarndb"] = zarn_part(root)
        peers = {"sqlite3": lite_part(root), "duckdb": duck_part(root)}
    print(f"text equality over {TEXT_ROWS} rows; _id ranges over {ID_ROWS} rows in {FLUSHES} flushes "
          f"(overlapping row groups); best of {REPEATS}; ratio = peer's time / ZarnDB's")
    for label, _ in TEXT_QUERIES + id_queries(ID_ROWS):
        line = f"  {label:<40}"
        for engine, res in peers.items():
            line += f"{engine} {res[label][0] * 1e3:8.2f} ms ({res[label][1]} rows)  "
        print(line)
        for build, res in ours.items():
            t, n = res[label]
            off, _ = res[label + " (routes off)"]
            ratios = "  ".join(f"{peers[e][label][0] / t:6.2f}x {e}" for e in peers)
            same = "rows agree" if all(peers[e][label][1] == n for e in peers) else "ROWS DIFFER"
            print(f"    {build:<14} {t * 1e3:8.2f} ms ({n} rows; routes off {off * 1e3:.2f} ms)  {ratios}  {same}")


if __name__ == "__main__":
    main()
