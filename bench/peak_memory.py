"""Resident memory before one statement and at its peak, measured in a fresh
process per engine (so earlier work in the bench process does not count).

Resident memory counts the pages of mapped files a process has touched as
well as its own: ZarnDB reads its table file through a mapping (shared page
cache, dropped by the kernel under pressure), DuckDB copies blocks into its
own buffers. `file_pages` says how much of the growth was such pages."""

import subprocess
import sys

_CHILD = """
import sys
engine, path, sql = sys.argv[1:4]
table = sys.argv[4] if len(sys.argv) > 4 else None
def status_kib(field):  # this process's own, unlike ru_maxrss, which exec keeps
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
if engine == "zarndb":
    from zarndb._core import ZarnStorage
    db = ZarnStorage(path)
    if table:
        db.use_table(table)
    run = lambda: db.execute(sql)["columns_dict"]
else:
    import duckdb
    con = duckdb.connect(path, read_only=True)
    con.execute("SET enable_progress_bar = false")  # a slow query's bar would land in the figures read back
    run = lambda: con.execute(sql).fetchall()
before, file_before = status_kib("VmRSS"), status_kib("RssFile")
run()
print(before, status_kib("VmHWM"), status_kib("RssFile") - file_before)
"""


def peak_memory(engine, path, sql, table=None):
    """(resident MiB before the statement, peak MiB) of `engine` ("zarndb" or "duckdb") over the database at `path`."""
    return file_pages(engine, path, sql, table)[:2]


def file_pages(engine, path, sql, table=None):
    """peak_memory's two figures and the MiB of file-backed pages (mapped
    files, the module's own code) that became resident while the statement
    ran and stayed so at its end."""
    args = [sys.executable, "-c", _CHILD, engine, str(path), sql] + ([table] if table else [])
    done = subprocess.run(args, capture_output=True, text=True, check=True)
    before, peak, mapped = (int(x) for x in done.stdout.split())
    return before / 1024, peak / 1024, mapped / 1024
