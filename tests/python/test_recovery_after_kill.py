"""A writer killed at a random point while it mixes every write road over two
tables (row stores, batches, columns, the log roads, SQL INSERT/UPDATE/DELETE,
transactions over one and two tables, flush).

Each reopening process, whatever its durability, reads exactly what the
acknowledged operations left, plus all or nothing of the one the kill cut;
COUNT(*) and row_count() count the rows SELECT returns; a following write
and a further reopen keep all of it. The kill is checked on three copies of
the table directory, each first opened under another durability, so that
none of them profits from a repair another made.

A second writer mix stores rows, deletes, replaces and updates numeric cells
by id through the row API and updates rows by key in SQL (under "max").

ZARN_KILL_TRIALS=n runs n trials per writer (default 3); ZARN_KILL_SEED
fixes the operations (the kill still lands where it lands).
"""

import json
import os
import random
import shutil
import subprocess
import sys

import pytest

from kill_recovery_model import FOLLOWING, TABLES, create_tables, model_states, operations
from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

HERE = os.path.dirname(os.path.abspath(__file__))
DURABILITIES = ["fast", "safe", "max"]
TRIALS = int(os.environ.get("ZARN_KILL_TRIALS", "3"))

WRITER = """
import sys
sys.path.insert(0, sys.argv[1])
import kill_recovery_model
kill_recovery_model.writer_main(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
"""

READER = """
import json, sys
sys.path.insert(0, sys.argv[1])
import kill_recovery_model
kill_recovery_model.reader_main(json.loads(sys.argv[2]), sys.argv[3] == "1")
"""


def read_in_child(opens, write, where):
    """What one child process reads from each (path, durability) of `opens`."""
    opens = [[str(path), durability] for path, durability in opens]
    done = subprocess.run([sys.executable, "-c", READER, HERE, json.dumps(opens), "1" if write else "0"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"{where}: {done.stderr}"
    return json.loads(done.stdout)


def assert_counted(tables, what):
    for table in TABLES:
        got = tables[table]
        n = len(got["rows"])
        assert (got["count"], got["row_count"], len(got["ids"])) == (n, n, n), f"{what}: {table} {got}"
        assert len(set(got["ids"])) == n, f"{what}: {table} ids repeat"


def rows_of(tables):
    return {table: tables[table]["rows"] for table in TABLES}


@pytest.mark.quiet
@pytest.mark.parametrize("trial", range(TRIALS))
@pytest.mark.parametrize("writer_durability, mix", [("safe", "all"), ("max", "all"), ("max", "by_id")])
def test_a_killed_writer_reopens_with_the_same_rows_and_counts(tmp_path, writer_durability, mix, trial):
    seed = int(os.environ.get("ZARN_KILL_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    path = tmp_path / "written" / "db"
    create_tables(str(path), writer_durability)
    lines = lines_before_kill(WRITER, [HERE, path, writer_durability, seed, mix], rng.randint(1, 40),
                              delay=rng.random() * 0.03, every_line=True)
    done = len(lines)
    assert lines == [str(n) for n in range(done)]
    states = model_states(seed, done + 1, mix)
    cut = next(op for n, op in enumerate(operations(seed, mix)) if n == done)
    where = f"{mix} mix, seed {seed}, {done} operations acknowledged, cut in {cut}"

    # Each copy is first opened by a process of its own, so that no process
    # state of one open helps another; the reopens can share one process.
    copies = {}
    for first in DURABILITIES:
        copies[first] = tmp_path / f"opened_{first}" / "db"
        shutil.copytree(path.parent, copies[first].parent)
    first_reads, after_writes = {}, {}
    for first in DURABILITIES:
        [got] = read_in_child([(copies[first], first)], True, where)
        assert_counted(got["first"], f"{where}, first read under {first}")
        assert rows_of(got["first"]) in (states[done], states[done + 1]), f"{where}, first read under {first}"
        after = got["after_write"]
        assert_counted(after, f"{where}, after a write under {first}")
        for table in TABLES:
            assert after[table]["rows"] == sorted(got["first"][table]["rows"] + [FOLLOWING[table]]), where
        first_reads[first], after_writes[first] = got["first"], after
    assert first_reads["fast"] == first_reads["safe"] == first_reads["max"], where
    # Reopened under another level, each copy reads as it was left.
    then = dict(zip(DURABILITIES, DURABILITIES[1:] + DURABILITIES[:1]))
    reopened = read_in_child([(copies[first], then[first]) for first in DURABILITIES], False, where)
    for first, got in zip(DURABILITIES, reopened):
        assert got["first"] == after_writes[first], f"{where}, opened under {first}, reopened under {then[first]}"


FIRST_WRITE = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
s.use_table("t")
row = {"k": 1, "v": 2}
getattr(s, sys.argv[2])([row] if sys.argv[2] == "store_rows_delta" else row)
s.store(row)
"""


# How the model test found it: a table created but never written got its
# file, on the first write by a log road, without its declared columns, so
# the columns came from the rows stored next (and none were left when the
# writer died before that save).
@pytest.mark.parametrize("road", ["store_one_memtable", "store_one_delta", "store_rows_delta"])
def test_the_first_write_of_a_table_keeps_its_declared_columns(tmp_path, road):
    path = str(tmp_path / "db")
    s = ZarnStorage(path)
    s.create_table("t", {"name": "string", "v": "float64", "k": "int64"})
    s.close()
    subprocess.run([sys.executable, "-c", FIRST_WRITE, path, road], check=True)
    s = ZarnStorage(path)
    got = s.execute("SELECT * FROM t")["columns_dict"]
    assert got == {"_id": [1], "name": [None], "v": [2.0], "k": [1]}
    assert isinstance(got["v"][0], float)
