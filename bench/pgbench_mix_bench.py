"""A read/write mix over the PostgreSQL server beside sqlite3 in-process.

pgbench's TPC-B-like tables scaled down (branches, tellers, accounts with an
index on aid, history), and per transaction the shape "UPDATE by key, three
SELECTs by key", each statement its own commit:

    UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;
    SELECT abalance FROM pgbench_accounts WHERE aid = :aid;
    SELECT tbalance FROM pgbench_tellers WHERE tid = :tid;
    SELECT bbalance FROM pgbench_branches WHERE bid = :bid;

ZarnDB: `pgbench -n -f script.sql -c 1 -T SECONDS` against start_pg_server,
twice: with the accounts where INSERT left them (the pending-row log) and
flushed into row groups; the server opens tables with durability "fast"
(writes reach the operating system, no sync). sqlite3: the same statements
in one process for the same time, autocommit with synchronous=OFF (no sync
either). Prints transactions/s
and the ratio ZarnDB/sqlite3.

Also the floor of the transport: the same server and client running four
`SELECT 1` a transaction, so that the round trips (pgbench, loopback TCP,
the wire protocol) are told apart from the engine's work: its time per
transaction is what any four statements pay before the engine reads a row.

    python bench/pgbench_mix_bench.py [seconds] [accounts]
"""

import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import zarndb
from zarndb import ZarnStorage

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
ACCOUNTS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
TELLERS = 10
BRANCHES = 1

ROUND_TRIPS = "SELECT 1;\nSELECT 1;\nSELECT 1;\nSELECT 1;\n"

SCRIPT = f"""\\set aid random(1, {ACCOUNTS})
\\set tid random(1, {TELLERS})
\\set bid random(1, {BRANCHES})
\\set delta random(-5000, 5000)
UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;
SELECT abalance FROM pgbench_accounts WHERE aid = :aid;
SELECT tbalance FROM pgbench_tellers WHERE tid = :tid;
SELECT bbalance FROM pgbench_branches WHERE bid = :bid;
"""

TABLES = [
    "CREATE TABLE pgbench_branches (bid INTEGER, bbalance INTEGER, filler TEXT)",
    "CREATE TABLE pgbench_tellers (tid INTEGER, bid INTEGER, tbalance INTEGER, filler TEXT)",
    "CREATE TABLE pgbench_accounts (aid INTEGER, bid INTEGER, abalance INTEGER, filler TEXT)",
    "CREATE TABLE pgbench_history (tid INTEGER, bid INTEGER, aid INTEGER, delta INTEGER, mtime TEXT, filler TEXT)",
]


def fill(execute):
    for create in TABLES:
        execute(create)
    execute("INSERT INTO pgbench_branches VALUES " + ", ".join(f"({b}, 0, '')" for b in range(1, BRANCHES + 1)))
    execute("INSERT INTO pgbench_tellers VALUES " + ", ".join(f"({t}, 1, 0, '')" for t in range(1, TELLERS + 1)))
    step = 10_000
    for lo in range(1, ACCOUNTS + 1, step):
        execute("INSERT INTO pgbench_accounts VALUES "
                + ", ".join(f"({a}, 1, 0, '{' ' * 20}')" for a in range(lo, min(ACCOUNTS + 1, lo + step))))
    execute("CREATE INDEX pgbench_accounts_pkey ON pgbench_accounts (aid)")
    execute("CREATE INDEX pgbench_tellers_pkey ON pgbench_tellers (tid)")
    execute("CREATE INDEX pgbench_branches_pkey ON pgbench_branches (bid)")


def build_zarn(data_dir, flushed):
    s = ZarnStorage(os.path.join(data_dir, "zarndb"), durability="safe")
    fill(s.execute)
    if flushed:
        for table in ("pgbench_branches", "pgbench_tellers", "pgbench_accounts"):
            s.use_table(table)
            s.flush()
    s.close()


def zarn_tps(data_dir, script):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(zarndb.__file__)))
    server = subprocess.Popen([sys.executable, "-u", "-c", f"import zarndb; zarndb.start_pg_server({data_dir!r}, port=0)"],
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        banner = [server.stdout.readline() for _ in range(4)]
        port = banner[1].strip().rsplit(":", 1)[1]
        run = subprocess.run(["pgbench", "-n", "-f", script, "-c", "1", "-T", str(SECONDS), "-h", "127.0.0.1",
                              "-p", port, "-U", "zarn", "zarn"], capture_output=True, text=True)
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=60)
    if run.returncode != 0:
        print(run.stdout, run.stderr)
        raise SystemExit(1)
    return float(re.search(r"tps = ([0-9.]+)", run.stdout).group(1))


def sqlite_tps(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA synchronous=OFF")
    fill(con.execute)
    rng = random.Random(1)
    n = 0
    end = time.perf_counter() + SECONDS
    while time.perf_counter() < end:
        aid, tid, bid = rng.randint(1, ACCOUNTS), rng.randint(1, TELLERS), rng.randint(1, BRANCHES)
        con.execute(f"UPDATE pgbench_accounts SET abalance = abalance + {rng.randint(-5000, 5000)} WHERE aid = {aid}")
        con.execute(f"SELECT abalance FROM pgbench_accounts WHERE aid = {aid}").fetchall()
        con.execute(f"SELECT tbalance FROM pgbench_tellers WHERE tid = {tid}").fetchall()
        con.execute(f"SELECT bbalance FROM pgbench_branches WHERE bid = {bid}").fetchall()
        n += 1
    con.close()
    return n / SECONDS


def main():
    root = tempfile.mkdtemp(prefix="zarn_pgmix_")
    try:
        script = os.path.join(root, "mix.sql")
        with open(script, "w") as f:
            f.write(SCRIPT)
        floor_script = os.path.join(root, "round_trips.sql")
        with open(floor_script, "w") as f:
            f.write(ROUND_TRIPS)
        results = {}
        for flushed in (False, True):
            data_dir = os.path.join(root, f"data{int(flushed)}")
            build_zarn(data_dir, flushed)
            results["flushed" if flushed else "logged"] = zarn_tps(data_dir, script)
        floor = zarn_tps(os.path.join(root, "data1"), floor_script)
        lite = sqlite_tps(os.path.join(root, "lite.db"))
        print(f"{ACCOUNTS:,} accounts, {SECONDS} s, 1 client; per transaction: UPDATE by key, three SELECTs by key,"
              " a commit per statement")
        print(f"{'side':<34}{'tps':>10}{'ratio':>8}")
        for state, tps in results.items():
            print(f"{'zarndb over pgbench, ' + state:<34}{tps:>10,.1f}{tps / lite:>8.3f}")
        print(f"{'sqlite3 in-process':<34}{lite:>10,.1f}")
        print(f"{'transport floor, 4 x SELECT 1':<34}{floor:>10,.1f}{floor / lite:>8.3f}")
        print(f"per transaction: transport floor {1e6 / floor:,.0f} µs, zarndb flushed {1e6 / results['flushed']:,.0f} µs,"
              f" sqlite3 {1e6 / lite:,.0f} µs")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
