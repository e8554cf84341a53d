"""Commits per second on ZarnDB, sqlite3 and DuckDB in one run, side by side.

Each commit is one transaction that, in each of its tables, inserts a row and
updates one row by key: over one table (a) or two (a and b), both holding
ROWS rows without an index. ZarnDB runs under the durability levels "fast",
"safe" and "max"; sqlite3 (rollback journal) under synchronous=OFF, NORMAL
and FULL, which sync at commit as "fast" (no sync), "safe" and "max" do;
DuckDB under its default (its log written and synced at commit). Rates come
from the median commit time. The tables are compared afterwards.
Run: .venv/bin/python bench/txn_bench.py [commits] [rows] [label=python-path ...]
Given label=path pairs, the ZarnDB part runs once per build, each in a
process importing the module from that path, so two builds are compared in
one run.
"""

import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import duckdb

from zarndb._core import ZarnStorage

COMMITS = int(sys.argv[1]) if len(sys.argv) > 1 else 100
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
SHAPES = [("one table", ["a"]), ("two tables", ["a", "b"])]
LEVELS = [("fast", "OFF"), ("safe", "NORMAL"), ("max", "FULL")]


def commit_statements(tables, i):
    out = []
    for t in tables:
        out.append(f"INSERT INTO {t} (k, v) VALUES ({ROWS + i}, {i})")
        out.append(f"UPDATE {t} SET v = v + 1 WHERE k = {(i * 7919) % ROWS}")
    return out


def fill_values():
    return ", ".join(f"({k}, 0)" for k in range(ROWS))


def rate(run_commit, tables):
    """Commits per second from the median commit: steadier than the mean on
    a machine shared with other work."""
    times = []
    for i in range(COMMITS):
        statements = commit_statements(tables, i)
        t0 = time.perf_counter()
        run_commit(statements)
        times.append(time.perf_counter() - t0)
    return 1 / statistics.median(times)


def zarn(root, durability, tables):
    db = ZarnStorage(str(root / f"zarn_{durability}_{len(tables)}" / "db"), durability=durability)
    for t in tables:
        db.execute(f"CREATE TABLE {t} (k BIGINT, v BIGINT)")
        db.execute(f"INSERT INTO {t} VALUES {fill_values()}")

    def run(statements):
        db.execute("BEGIN")
        for sql in statements:
            db.execute(sql)
        db.execute("COMMIT")
    got = rate(run, tables)
    sums = [db.execute(f"SELECT COUNT(*) AS n, SUM(v) AS s FROM {t}")["columns_dict"] for t in tables]
    state = tuple((got["n"][0], got["s"][0]) for got in sums)
    db.close()
    return got, state


def lite(root, synchronous, tables):
    con = sqlite3.connect(str(root / f"lite_{synchronous}_{len(tables)}.sqlite"), isolation_level=None)
    con.execute(f"PRAGMA synchronous={synchronous}")
    for t in tables:
        con.execute(f"CREATE TABLE {t} (k INTEGER, v INTEGER)")
        con.execute(f"INSERT INTO {t} VALUES {fill_values()}")

    def run(statements):
        con.execute("BEGIN")
        for sql in statements:
            con.execute(sql)
        con.execute("COMMIT")
    got = rate(run, tables)
    state = tuple(con.execute(f"SELECT COUNT(*), SUM(v) FROM {t}").fetchone() for t in tables)
    con.close()
    return got, state


def duck(root, tables):
    con = duckdb.connect(str(root / f"duck_{len(tables)}.duckdb"))
    for t in tables:
        con.execute(f"CREATE TABLE {t} (k BIGINT, v BIGINT)")
        con.execute(f"INSERT INTO {t} VALUES {fill_values()}")

    def run(statements):
        con.execute("BEGIN TRANSACTION")
        for sql in statements:
            con.execute(sql)
        con.execute("COMMIT")
    got = rate(run, tables)
    state = tuple(tuple(con.execute(f"SELECT COUNT(*), SUM(v) FROM {t}").fetchone()) for t in tables)
    con.close()
    return got, state


def zarn_rows(root, label=""):
    """One line per durability level: its name and a rate per shape."""
    rows, states = [], []
    for durability, _ in LEVELS:
        line = [f"{label}zarndb {durability}"]
        for _, tables in SHAPES:
            got, state = zarn(root, durability, tables)
            line.append(got)
            states.append(state)
        rows.append(line)
    return rows, states


def zarn_in_build(label, path, root):
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, __file__, str(COMMITS), str(ROWS), "--zarn-only", str(root), f"[{label}] "],
                         capture_output=True, text=True, check=True, env=env)
    rows, states = json.loads(out.stdout.strip().splitlines()[-1])
    return rows, [tuple(tuple(t) for t in s) for s in states]


def main():
    if "--zarn-only" in sys.argv:
        at = sys.argv.index("--zarn-only")
        print(json.dumps(zarn_rows(Path(sys.argv[at + 1]), sys.argv[at + 2])))
        return
    builds = [a.split("=", 1) for a in sys.argv[3:] if "=" in a]
    rows, states = [], set()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for label, path in builds or [("", None)]:
            (root / label).mkdir(exist_ok=True)
            got, got_states = zarn_in_build(label, path, root / label) if path else zarn_rows(root)
            rows += got
            states.update(got_states)
        for durability, synchronous in LEVELS:
            line = [f"sqlite3 synchronous={synchronous}"]
            for _, tables in SHAPES:
                got, state = lite(root, synchronous, tables)
                line.append(got)
                states.add(state)
            rows.append(line)
        line = ["duckdb"]
        for _, tables in SHAPES:
            got, state = duck(root, tables)
            line.append(got)
            states.add(tuple(state))
        rows.append(line)
    print(f"Commits per second, each: per table one INSERT of a row and one UPDATE by key; "
          f"{COMMITS} commits over tables of {ROWS} rows")
    print(f"  {'':40}" + "".join(f"{name:>14}" for name, _ in SHAPES))
    for name, *rates in rows:
        print(f"  {name:40}" + "".join(f"{r:14.1f}" for r in rates))
    # Each state holds one (rows, SUM(v)) per table; one and two tables differ.
    one = {s for s in states if len(s) == 1}
    two = {s for s in states if len(s) == 2}
    agree = len(one) == 1 and len(two) == 1
    print(f"  engines agree on the tables afterwards: {'yes' if agree else 'NO: ' + repr(states)}")


if __name__ == "__main__":
    main()
