"""Something other than a regular file at a table's path (a named pipe, a
directory) is refused at once with a clear error by every road that opens the
table: opening a pipe for reading would otherwise wait for a writer forever."""

import json
import os
import subprocess
import sys

import pytest

from zarndb._core import ZarnStorage

ROADS = """
import json, sys
from zarndb._core import ZarnStorage
out = {}
for durability in ("fast", "safe", "max"):
    for road, call in [
        ("select", lambda db: db.execute("SELECT * FROM t")),
        ("count", lambda db: db.execute("SELECT COUNT(*) FROM t")),
        ("retrieve", lambda db: (db.use_table("t"), db.retrieve(1))),
        ("insert", lambda db: db.execute("INSERT INTO t VALUES (5, 'e')")),
    ]:
        db = ZarnStorage(sys.argv[1], durability=durability)
        try:
            call(db)
            out[f"{durability} {road}"] = "answered"
        except Exception as e:
            out[f"{durability} {road}"] = f"{type(e).__name__}: {e}"
        db.close()
print(json.dumps(out))
"""


@pytest.mark.parametrize("make", [os.mkfifo, os.mkdir], ids=["fifo", "directory"])
def test_a_table_path_that_is_not_a_regular_file_fails_at_once(tmp_path, make):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (k BIGINT, s VARCHAR)")
    db.execute("INSERT INTO t VALUES (1, 'a')")
    db.close()
    table = tmp_path / "t.zarn"
    table.unlink()
    make(table)
    done = subprocess.run([sys.executable, "-c", ROADS, str(tmp_path / "db")], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout)
    assert all("not a regular file" in answer for answer in answers.values()), answers
