"""Reads by id of a table whose files the page cache does not hold.

A point read touches a few scattered pages of the table file through a map
of its own and asks for them ahead; the header and footer come by positioned
reads. Whatever the file's pages, the answers are those of the stored rows:
here the database is closed, its files dropped from the page cache, and
reopened before each first read, over uncompressed and compressed row
groups, text kept plain and as a dictionary, NULLs, deleted rows, rows
stored after the read and ids no row has.
"""
import os
import struct

import pytest

from zarndb._core import ZarnStorage

SCHEMA = {"n": "int64", "x": "float64", "s": "string", "t": "string", "v": "float32_vector", "b": "bool"}
GROUPS, PER_GROUP = 4, 1500


def row(k):
    return {"n": None if k % 13 == 4 else k * 7 - 3000, "x": k / 8, "s": f"text-{k * 7919 % 100003}",
            "t": None if k % 9 == 2 else f"tag{k % 5}", "v": [float(k), -1.5, 0.25], "b": k % 3 == 0}


def evict(root):
    """Drops every file under `root` from the page cache."""
    for folder, _, names in os.walk(root):
        for name in names:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def reopened_cold(tmp_path, db):
    db.close()
    evict(tmp_path)
    again = ZarnStorage(str(tmp_path / "db"))
    again.use_table("t")
    return again


def same_row(got, want):
    assert got is not None
    assert {k: v for k, v in got.items() if k not in ("_id", "v")} == {k: v for k, v in want.items() if k != "v"}
    vector = got["v"]
    if isinstance(vector, bytes):
        vector = list(struct.unpack("<3f", vector))
    assert list(vector) == want["v"]


@pytest.fixture(params=["none", "zstd"])
def stored(request, tmp_path):
    """A table of GROUPS row groups and the rows by id; every 10th row of the
    second group deleted from the file."""
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", SCHEMA)
    db.use_table("t")
    if request.param != "none":
        db.set_compression(request.param)
    rows = {}
    for g in range(GROUPS):
        batch = [row(g * PER_GROUP + i) for i in range(PER_GROUP)]
        for rid, r in zip(db.store_batch(batch), batch):
            rows[rid] = r
        db.flush()
    gone = sorted(rows)[PER_GROUP:2 * PER_GROUP:10]
    db.execute(f"DELETE FROM t WHERE _id IN ({', '.join(map(str, gone))})")
    for rid in gone:
        del rows[rid]
    return db, rows, gone


def test_first_reads_after_a_cold_open_give_the_stored_rows(tmp_path, stored):
    db, rows, gone = stored
    ids = sorted(rows)
    # First, last and inner rows of groups, each the first read of its open.
    for rid in [ids[0], ids[PER_GROUP - 1], ids[PER_GROUP + 5], ids[len(ids) // 2], ids[-1]]:
        db = reopened_cold(tmp_path, db)
        got = db.retrieve(rid)
        assert got["_id"] == rid
        same_row(got, rows[rid])
    for rid in [gone[0], gone[-1], ids[-1] + 1, 10 ** 12]:
        db = reopened_cold(tmp_path, db)
        assert db.retrieve(rid) is None
    db = reopened_cold(tmp_path, db)
    picked = ids[::997]
    many = db.retrieve_many(picked)["columns_dict"]
    assert many["_id"] == picked
    assert many["s"] == [rows[i]["s"] for i in picked] and many["n"] == [rows[i]["n"] for i in picked]
    db = reopened_cold(tmp_path, db)
    got = db.execute(f"SELECT _id, n, s, t FROM t WHERE _id = {ids[3 * PER_GROUP - 200]}")["columns_dict"]
    want = rows[ids[3 * PER_GROUP - 200]]
    assert got == {"_id": [ids[3 * PER_GROUP - 200]], "n": [want["n"]], "s": [want["s"]], "t": [want["t"]]}
    db.close()


def test_reads_follow_the_file_as_it_grows_and_changes(tmp_path, stored):
    db, rows, _ = stored
    db = reopened_cold(tmp_path, db)
    first = sorted(rows)[0]
    same_row(db.retrieve(first), rows[first])
    # The file grows after the point read mapped it: the new rows are read
    # from a map of the longer file.
    added = [row(10_000 + i) for i in range(300)]
    for rid, r in zip(db.store_batch(added), added):
        rows[rid] = r
    db.flush()
    last = max(rows)
    same_row(db.retrieve(last), rows[last])
    db.execute(f"UPDATE t SET n = 5 WHERE _id = {first}")
    db.flush()
    assert db.retrieve(first)["n"] == 5
    db = reopened_cold(tmp_path, db)
    assert db.retrieve(first)["n"] == 5
    same_row(db.retrieve(last), rows[last])
    db.close()


OTHER_WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("t")
first, kind = int(sys.argv[2]), sys.argv[3]
if kind == "append":
    db.store_batch([{"n": 424242, "x": 0.5, "s": "late", "t": None, "v": [1.0, 2.0, 3.0], "b": True}])
elif kind == "delete":
    db.execute(f"DELETE FROM t WHERE _id = {first}")
elif kind == "update":
    db.execute(f"UPDATE t SET n = 77, s = 'moved' WHERE _id = {first}")
db.flush()
db.close()
"""


@pytest.mark.parametrize("kind", ["append", "delete", "update"])
def test_first_read_after_open_sees_another_process_write(tmp_path, stored, kind):
    """A write another process makes between the open and the first read
    shows in that read."""
    import subprocess
    import sys

    db, rows, _ = stored
    db = reopened_cold(tmp_path, db)
    first, last = sorted(rows)[0], max(rows)
    done = subprocess.run([sys.executable, "-c", OTHER_WRITER, str(tmp_path / "db"), str(first), kind],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    got = db.retrieve(first)
    if kind == "delete":
        assert got is None
    elif kind == "update":
        assert (got["n"], got["s"]) == (77, "moved")
    else:
        same_row(got, rows[first])
        late = db.execute("SELECT _id, n FROM t WHERE s = 'late'")["columns_dict"]
        assert late["n"] == [424242] and late["_id"][0] > last
        assert db.retrieve(late["_id"][0])["n"] == 424242
    assert db.row_count() == len(rows) + {"append": 1, "delete": -1, "update": 0}[kind]
    db.close()


def test_first_read_after_open_sees_this_process_write(tmp_path, stored):
    """A write through the opened table before its first read shows in it."""
    db, rows, _ = stored
    db = reopened_cold(tmp_path, db)
    added = [row(20_000 + i) for i in range(50)]
    for rid, r in zip(db.store_batch(added), added):
        rows[rid] = r
    db.flush()
    for rid in [min(rows), sorted(rows)[len(rows) // 2], max(rows)]:
        same_row(db.retrieve(rid), rows[rid])
    assert db.row_count() == len(rows)
    db.close()


def test_deletes_and_replaces_after_a_cold_open(tmp_path, stored):
    """The open starts with no row marked deleted; deletes and replaces of
    stored rows and of rows stored after the open hide exactly those rows,
    in this open and the next."""
    db, rows, _ = stored
    db = reopened_cold(tmp_path, db)
    added = [row(30_000 + i) for i in range(40)]
    new_ids = db.store_batch(added)
    rows.update(zip(new_ids, added))
    ids = sorted(rows)
    dropped = [ids[0], ids[PER_GROUP + 1], ids[-45], new_ids[3], new_ids[-1]]
    for rid in dropped:
        db.delete(rid)
        del rows[rid]
    db.replace(ids[7], row(50_000))
    rows[ids[7]] = row(50_000)
    db.replace(new_ids[5], row(50_001))
    rows[new_ids[5]] = row(50_001)
    for _ in range(2):
        live = sorted(rows)
        for rid in dropped:
            assert db.retrieve(rid) is None
        for rid in (ids[7], new_ids[5], live[0], live[-1]):
            same_row(db.retrieve(rid), rows[rid])
        many = db.retrieve_many(sorted(set(live + dropped)))["columns_dict"]
        assert many["_id"] == live
        assert many["s"] == [rows[i]["s"] for i in live]
        assert db.row_count() == len(rows)
        assert db.execute("SELECT COUNT(*) AS c FROM t")["columns_dict"]["c"] == [len(rows)]
        db.flush()
        db = reopened_cold(tmp_path, db)
    db.close()


@pytest.mark.parametrize("missing", ["lock file", "table file"])
def test_first_read_of_a_table_missing_a_file(tmp_path, missing):
    """Selecting a table asks for pages of files that may not be there: a
    table whose lock file was removed, and one listed with no file yet (no
    rows stored), read as before."""
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", SCHEMA)
    db.use_table("t")
    if missing == "lock file":
        stored_id = db.store_batch([row(1)])[0]
        db.flush()
    db.close()
    for p in tmp_path.iterdir():
        if missing == "lock file" and p.name == "t.zarn.lock":
            p.unlink()
        if missing == "table file" and p.name.startswith("t.zarn"):
            p.unlink()
    evict(tmp_path)
    db = ZarnStorage(str(tmp_path / "db"))
    db.use_table("t")
    if missing == "lock file":
        same_row(db.retrieve(stored_id), row(1))
    else:
        assert db.retrieve(1) is None and db.row_count() == 0
        rid = db.store_batch([row(2)])[0]
        same_row(db.retrieve(rid), row(2))
    db.close()
