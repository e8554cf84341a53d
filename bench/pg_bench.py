"""pgbench's built-in select-only script against start_pg_server, beside the
same point lookups run through Python's execute in one process.

    python bench/pg_bench.py [seconds] [clients,...]

Creates pgbench's four tables (scale 1: 100,000 accounts) in a temporary
data directory through the Python API (pgbench -i needs COPY FROM STDIN,
which the server does not take), then runs `pgbench -n -S` with the simple
protocol and with `-M prepared` (the extended one: Parse and Describe once,
then Bind and Execute) at each client count (1 and 8 unless named), and
prints prepared/simple at each and one client against Python's execute.
It also runs `SELECT 1` from one client (no table read: the round trip and
the server's own work alone), the most one client can reach over the wire."""

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import zarndb
from zarndb import ZarnStorage

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
CLIENTS = [int(n) for n in sys.argv[2].split(",")] if len(sys.argv) > 2 else [1, 8]
ACCOUNTS = 100_000


def build(data_dir):
    s = ZarnStorage(os.path.join(data_dir, "zarndb"))
    s.execute("CREATE TABLE pgbench_branches (bid INTEGER, bbalance INTEGER, filler TEXT)")
    s.execute("CREATE TABLE pgbench_tellers (tid INTEGER, bid INTEGER, tbalance INTEGER, filler TEXT)")
    s.execute("CREATE TABLE pgbench_accounts (aid INTEGER, bid INTEGER, abalance INTEGER, filler TEXT)")
    s.execute("CREATE TABLE pgbench_history (tid INTEGER, bid INTEGER, aid INTEGER, delta INTEGER, mtime TEXT, "
              "filler TEXT)")
    s.execute("INSERT INTO pgbench_branches VALUES (1, 0, '')")
    s.execute("INSERT INTO pgbench_tellers VALUES " + ", ".join(f"({i}, 1, 0, '')" for i in range(1, 11)))
    s.use_table("pgbench_accounts")
    s.store_columnar({"aid": list(range(1, ACCOUNTS + 1)), "bid": [1] * ACCOUNTS, "abalance": [0] * ACCOUNTS,
                      "filler": [" " * 84] * ACCOUNTS})
    s.execute("CREATE INDEX pgbench_accounts_pkey ON pgbench_accounts (aid)")
    s.close()


def python_execute(data_dir):
    s = ZarnStorage(os.path.join(data_dir, "zarndb"))
    n = 0
    end = time.perf_counter() + SECONDS
    while time.perf_counter() < end:
        aid = random.randint(1, ACCOUNTS)
        s.execute(f"SELECT abalance FROM pgbench_accounts WHERE aid = {aid}")
        n += 1
    s.close()
    return n / SECONDS


def main():
    data_dir = tempfile.mkdtemp(prefix="zarn_pgbench_")
    try:
        build(data_dir)
        py_tps = python_execute(data_dir)
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(zarndb.__file__)))
        server = subprocess.Popen([sys.executable, "-u", "-c",
                                   f"import zarndb; zarndb.start_pg_server({data_dir!r}, port=0)"],
                                  stdout=subprocess.PIPE, text=True, env=env)
        banner = [server.stdout.readline() for _ in range(4)]
        port = banner[1].strip().rsplit(":", 1)[1]
        def pgbench(mode, clients):
            return subprocess.run(["pgbench", "-n", "-S", "-M", mode, "-T", str(SECONDS), "-c", str(clients),
                                   "-j", str(clients), "-h", "127.0.0.1", "-p", port, "-U", "zarn", "zarn"],
                                  capture_output=True, text=True)

        runs = {(mode, n): pgbench(mode, n) for n in CLIENTS for mode in ("simple", "prepared")}
        with tempfile.NamedTemporaryFile("w", suffix=".sql") as script:
            script.write("SELECT 1;\n")
            script.flush()
            floor = subprocess.run(["pgbench", "-n", "-f", script.name, "-T", str(SECONDS), "-c", "1", "-j", "1",
                                    "-h", "127.0.0.1", "-p", port, "-U", "zarn", "zarn"],
                                   capture_output=True, text=True)
        server.send_signal(signal.SIGINT)
        server.wait(timeout=60)
        tps = {}
        for (mode, n), run in runs.items():
            if run.returncode != 0:
                print(run.stdout, run.stderr)
                return 1
            tps[mode, n] = float(re.search(r"tps = ([0-9.]+)", run.stdout).group(1))
            print(f"pgbench -n -S -M {mode}, {n} client(s), {SECONDS} s: {tps[mode, n]:,.0f} tps over the wire")
        print(f"Python execute, same lookups, 1 thread, {SECONDS} s: {py_tps:,.0f} statements/s")
        floor_tps = float(re.search(r"tps = ([0-9.]+)", floor.stdout).group(1)) if floor.returncode == 0 else 0.0
        print(f"pgbench SELECT 1 (no table), 1 client, {SECONDS} s: {floor_tps:,.0f} tps: "
              f"{floor_tps / py_tps:.2f} of Python execute, the wire's ceiling for one client")
        for n in CLIENTS:
            print(f"ratio prepared/simple, {n} client(s): {tps['prepared', n] / tps['simple', n]:.2f}")
        if 1 in CLIENTS:
            for mode in ("simple", "prepared"):
                print(f"ratio wire ({mode}, 1 client)/Python execute: {tps[mode, 1] / py_tps:.2f}")
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
