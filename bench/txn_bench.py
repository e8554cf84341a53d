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


def measure(execute, begin, tables, counted):
    """Fills the tables and runs the commits through `execute`: the rate and,
    per table, (rows, SUM(v)) as `counted` reads them."""
    for t in tables:
        execute(f"CREATE TABLE {t} (k BIGINT, v BIGINT)")
        execute(f"INSERT INTO {t} VALUES {fill_values()}")

    def run(statements):
        execute(begin)
        for sql in statements:
            execute(sql)
        execute("COMMIT")
    return rate(run, tables), tuple(tuple(counted(t)) for t in tables)


def zarn(root, durability, tables):
    db = ZarnStorage(str(root / f"zarn_{durability}_{len(tables)}" / "db"), durability=durability)

    def counted(t):
        got = db.execute(f"SELECT COUNT(*) AS n, SUM(v) AS s FROM {t}")["columns_dict"]
        return got["n"][0], got["s"][0]
    out = measure(db.execute, "BEGIN", tables, counted)
    db.close()
    return out


def lite(root, synchronous, tables):
    con = sqlite3.connect(str(root / f"lite_{synchronous}_{len(tables)}.sqlite"), isolation_level=None)
    con.execute(f"PRAGMA synchronous={synchronous}")
    out = measure(con.execute, "BEGIN", tables, lambda t: con.execute(f"SELECT COUNT(*), SUM(v) FROM {t}").fetchone())
    con.close()
    return out


def duck(root, tables):
    con = duckdb.connect(str(root / f"duck_{len(tables)}.duckdb"))
    out = measure(con.execute, "BEGIN TRANSACTION", tables,
                  lambda t: con.execute(f"SELECT COUNT(*), SUM(v) FROM {t}").fetchone())
    con.close()
    return out


def engine_line(name, run):
    """A line of rates, one per shape, and the tables' states: `run(tables)`
    answers both for one shape."""
    line, states = [name], []
    for _, tables in SHAPES:
        got, state = run(tables)
        line.append(got)
        states.append(state)
    return line, states


def zarn_rows(root, label=""):
    """One line per durability level."""
    rows, states = [], []
    for durability, _ in LEVELS:
        line, got = engine_line(f"{label}zarndb {durability}", lambda tables: zarn(root, durability, tables))
        rows.append(line)
        states += got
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
        peers = [(f"sqlite3 synchronous={synchronous}", lambda tables, s=synchronous: lite(root, s, tables))
                 for _, synchronous in LEVELS]
        peers.append(("duckdb", lambda tables: duck(root, tables)))
        for name, run in peers:
            line, got = engine_line(name, run)
            rows.append(line)
            states.update(got)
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
