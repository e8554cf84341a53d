"""Resident memory before one statement and at its peak, measured in a fresh
process per engine (so earlier work in the bench process does not count)."""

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
    run = lambda: con.execute(sql).fetchall()
before = status_kib("VmRSS")
run()
print(before, status_kib("VmHWM"))
"""


def peak_memory(engine, path, sql, table=None):
    """(resident MiB before the statement, peak MiB) of `engine` ("zarndb" or "duckdb") over the database at `path`."""
    args = [sys.executable, "-c", _CHILD, engine, str(path), sql] + ([table] if table else [])
    done = subprocess.run(args, capture_output=True, text=True, check=True)
    before, peak = (int(x) for x in done.stdout.split())
    return before / 1024, peak / 1024
