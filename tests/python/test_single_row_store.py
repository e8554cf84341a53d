"""`store` of one row per call: a row that names exactly the table's columns
goes straight to the pending-row log, any other row through the general
write; both kinds read back alike on every read road, in this process at
once, after a flush, after a reopen and in another process, and a closed
database keeps none of its table files mapped."""

import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pytest

from zarndb._core import ZarnStorage

COLUMNS = {"i": "int64", "f": "float64", "s": "string"}

# Rows with a NULL take the general write, the others the log: interleaved,
# with and without rows in the file before them.
ROWS = [
    {"i": 1, "f": 2.5, "s": "apple"},
    {"i": -7, "f": None, "s": "Banana"},
    {"i": None, "f": -0.5, "s": None},
    {"i": 4, "f": 1.0, "s": "a%b"},
    {"i": 5, "f": None, "s": "five"},
    {"i": 6, "f": 6.0, "s": "six"},
    {"i": 7, "f": 7.5, "s": "seven"},
]


def reads(db):
    """What every read road answers for the table, in the order it gives."""
    sql = db.execute("SELECT _id, i, f, s FROM t ORDER BY _id")["columns_dict"]
    arrow = pa.ipc.open_stream(db._execute_arrow_ipc("SELECT _id, i, f, s FROM t ORDER BY _id")).read_all().to_pydict()
    by_id = db.retrieve_many(list(range(1, len(ROWS) + 1)))["columns_dict"]
    one = [db.retrieve(i) for i in range(1, len(ROWS) + 1)]
    return sql, arrow, by_id, one, db.row_count()


def expected_rows():
    return {"_id": list(range(1, len(ROWS) + 1)), "i": [r.get("i") for r in ROWS],
            "f": [r.get("f") for r in ROWS], "s": [r.get("s") for r in ROWS]}


@pytest.mark.parametrize("durability", ["fast", "safe", "max"])
@pytest.mark.parametrize("first", ["nothing", "a flushed row"])
def test_rows_of_both_roads_read_back_alike(tmp_path, durability, first):
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability=durability)
    db.create_table("t", COLUMNS)
    ids = []
    for n, row in enumerate(ROWS):
        ids.append(db.store(row))
        if n == 0 and first == "a flushed row":
            db.flush()
    assert ids == list(range(1, len(ROWS) + 1))
    sql, arrow, by_id, one, count = reads(db)
    assert sql == expected_rows()
    assert arrow == expected_rows()
    assert by_id == expected_rows()
    assert [r["_id"] for r in one] == ids
    assert count == len(ROWS)
    before = reads(db)
    db.flush()
    assert reads(db) == before
    db.close()
    again = ZarnStorage(path, durability=durability)
    again.use_table("t")
    assert reads(again) == before


READER = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
s.use_table("t")
print(s.execute("SELECT _id, k FROM t ORDER BY _id")["columns_dict"])
print(s.store({"w": 1, "k": 100}))
"""


def test_each_row_is_seen_at_once_here_and_in_another_process(tmp_path):
    path = str(tmp_path / "db")
    db = ZarnStorage(path)
    db.create_table("t", {"w": "int64", "k": "int64"})
    db.store_batch([{"w": 0, "k": 0}])
    db.flush()
    for k in range(1, 4):
        i = db.store({"w": 0, "k": k})
        # Seen by this process's SQL and row API before anything saves it.
        assert db.execute(f"SELECT k FROM t WHERE _id = {i}")["columns_dict"]["k"] == [k]
        assert db.retrieve(i)["k"] == k
        assert db.row_count() == k + 1
    out = subprocess.run([sys.executable, "-c", READER, path], capture_output=True, text=True, check=True)
    seen, other_id = out.stdout.splitlines()
    assert seen == str({"_id": [1, 2, 3, 4], "k": [0, 1, 2, 3]})
    # The other process's row took the next id, and ours come after it.
    assert int(other_id) == 5
    assert db.store({"w": 0, "k": 4}) == 6
    cols = db.execute("SELECT _id, w, k FROM t ORDER BY _id")["columns_dict"]
    assert cols == {"_id": [1, 2, 3, 4, 5, 6], "w": [0, 0, 0, 0, 1, 0], "k": [0, 1, 2, 3, 100, 4]}


@pytest.mark.parametrize("kind", ["unique index", "default", "text index"])
def test_tables_the_log_cannot_keep_in_step_take_the_general_write(tmp_path, kind):
    db = ZarnStorage(str(tmp_path / "db"))
    if kind == "default":
        db.execute("CREATE TABLE t (w BIGINT DEFAULT 9, k BIGINT)")
        db.use_table("t")
    else:
        db.create_table("t", {"w": "int64", "k": "int64"})
    db.store({"w": 1, "k": 1})
    db.flush()
    if kind == "unique index":
        db.execute("CREATE UNIQUE INDEX t_k ON t (k)")
    elif kind == "text index":
        db.create_table("d", {"title": "string"})
        db.store({"title": "first words"})
        db.flush()
        db.execute("CREATE FTS INDEX ON d")
        db.store({"title": "second words"})
        found = db.execute("SELECT _id FROM d WHERE MATCH('second')")["columns_dict"]
        assert found["_id"] == [2]
        return
    db.store({"w": 2, "k": 2})
    if kind == "unique index":
        with pytest.raises(Exception):
            db.store({"w": 3, "k": 2})
    assert db.execute("SELECT w, k FROM t ORDER BY _id")["columns_dict"] == {"w": [1, 2], "k": [1, 2]}


def mapped_files(directory):
    return [line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines()
            if str(directory) in line]


def test_close_leaves_no_table_file_mapped(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    for table in ("a", "b"):
        db.create_table(table, COLUMNS)
        db.store_batch([{"i": n, "f": n / 2, "s": f"r{n}"} for n in range(2000)])
        db.store({"i": -1, "f": -1.0, "s": "last"})
        db.flush()
        assert db.retrieve_many([1, 2000])["columns_dict"]["i"] == [0, 1999]
        assert db.execute("SELECT COUNT(*) AS n FROM " + table + " WHERE i > 10")["columns_dict"]["n"] == [1989]
    assert any(p.endswith(".zarn") for p in mapped_files(tmp_path))
    # A second object of the process on the same database keeps working.
    other = ZarnStorage(str(tmp_path / "db"))
    other.use_table("a")
    db.close()
    assert [p for p in mapped_files(tmp_path) if p.endswith(".zarn")] == []
    assert other.row_count() == 2001
    assert other.store({"i": 7, "f": 7.0, "s": "after"}) == 2002
    other.close()
    assert [p for p in mapped_files(tmp_path) if p.endswith(".zarn")] == []
    reopened = ZarnStorage(str(tmp_path / "db"))
    reopened.use_table("a")
    assert reopened.retrieve(2002)["s"] == "after"
