"""Rows with vectors stored one call at a time (they go into row groups, not
the pending-row log) read back whole, here and in another process."""

import hashlib
import subprocess
import sys

import numpy as np
import pytest

from zarndb._core import ZarnStorage


def test_single_vector_stores_read_back_here_and_in_another_process(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"n": "int64", "s": "string", "v": "float32_vector"})
    vectors = np.random.default_rng(3).random((70, 4), dtype=np.float32)

    def vector(i):
        return None if i % 9 == 4 else vectors[i]

    def text(i):
        return None if i % 5 == 2 else f"r{i}"

    ids = [s.store({"n": i, "s": text(i), "v": vector(i)}) for i in range(70)]
    expected = [None if vector(i) is None else vector(i).tobytes() for i in range(70)]
    rows = [s.retrieve(row_id) for row_id in ids]
    assert [r["n"] for r in rows] == list(range(70))
    assert [r["s"] for r in rows] == [text(i) for i in range(70)]
    assert [r["v"] for r in rows] == expected

    digest = hashlib.sha256(b"".join(v or b"-" for v in expected)).hexdigest()
    code = f"""
import hashlib
from zarndb._core import ZarnStorage
s = ZarnStorage({str(tmp_path / 'db')!r})
s.use_table("t")
rows = [s.retrieve(i) for i in {ids!r}]
print(s.row_count(), [r["n"] for r in rows] == list(range(70)))
print(hashlib.sha256(b"".join(r["v"] or b"-" for r in rows)).hexdigest())
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0] == "70 True"
    assert out[1] == digest


def _size_bound(live_bytes):
    """Saves leave at most as many dead bytes as live ones, or 4 MiB."""
    live_bytes += 1 << 16  # group headers, footer
    return live_bytes + max(live_bytes, 4 << 20)


def _table_file(root):
    found = [p for p in root.rglob("t.zarn")]
    assert len(found) == 1, found
    return found[0]


def test_single_vector_stores_keep_the_file_near_its_live_size(tmp_path):
    """Each single-row store appends a new footer and refolds small groups,
    leaving dead bytes; saves rewrite the file once those outweigh the live
    ones. Two instances store in turn (each must see the other's rewrite), a
    few rows are deleted on the way, and everything reads back here and in
    another process."""
    db = str(tmp_path / "db")
    first = ZarnStorage(db)
    first.create_table("t", {"n": "int64", "v": "float32_vector"})
    second = ZarnStorage(db)
    second.use_table("t")
    n, dim = 5000, 128
    vectors = np.random.default_rng(5).random((n, dim), dtype=np.float32)
    ids, largest = [], 0
    for i in range(n):
        ids.append((first if i % 2 else second).store({"n": i, "v": vectors[i]}))
        if i % 50 == 0:
            largest = max(largest, _table_file(tmp_path).stat().st_size)
    dropped = set(range(10, n, 997))
    first.delete_batch([ids[i] for i in dropped])
    for s in (first, second):
        s.flush()
        s.close()

    bound = _size_bound(n * (dim * 4 + 16))
    size = _table_file(tmp_path).stat().st_size
    assert largest <= bound and size <= bound, (largest, size, bound)

    kept = [i for i in range(n) if i not in dropped]
    digest = hashlib.sha256(b"".join(vectors[i].tobytes() for i in kept)).hexdigest()
    code = f"""
import hashlib
from zarndb._core import ZarnStorage
s = ZarnStorage({db!r})
s.use_table("t")
ids = {ids!r}
rows = [s.retrieve(ids[i]) for i in {kept!r}]
gone = [s.retrieve(ids[i]) for i in {sorted(dropped)!r}]
print(s.row_count(), [r["n"] for r in rows] == {kept!r}, gone == [None] * {len(dropped)})
print(hashlib.sha256(b"".join(r["v"] for r in rows)).hexdigest())
"""
    for run in (lambda: subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout,
                lambda: _run_here(code)):
        out = run().split("\n")
        assert out[0] == f"{len(kept)} True True"
        assert out[1] == digest


def _run_here(code):
    import contextlib
    import io

    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        exec(code, {})
    return buffer.getvalue()


VECTOR_WRITER = """
import sys
import numpy as np
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
s.use_table("t")
worker, count = int(sys.argv[2]), int(sys.argv[3])
for k in range(count):
    s.store({"w": worker, "k": k, "v": np.full(128, worker * 10000 + k, dtype=np.float32)})
"""


@pytest.mark.quiet
def test_processes_storing_vector_rows_through_rewrites_lose_nothing(tmp_path):
    """Two processes store vector rows one at a time, so the file is rewritten
    several times under both of them; this one read the file before and reads
    every row after."""
    db = str(tmp_path / "db")
    s = ZarnStorage(db)
    s.create_table("t", {"w": "int64", "k": "int64", "v": "float32_vector"})
    first = s.store({"w": -1, "k": -1, "v": np.zeros(128, dtype=np.float32)})
    assert s.retrieve(first)["k"] == -1
    count = 2500
    procs = [subprocess.Popen([sys.executable, "-c", VECTOR_WRITER, db, str(w), str(count)]) for w in range(2)]
    assert all(p.wait() == 0 for p in procs)

    assert s.row_count() == 2 * count + 1
    assert _table_file(tmp_path).stat().st_size <= _size_bound(2 * count * 600)
    rows = s.retrieve_many(list(range(first, first + 2 * count + 1)))["columns_dict"]
    got = sorted(zip(rows["w"], rows["k"], rows["v"]))
    expected = [(-1, -1, np.zeros(128, dtype=np.float32).tobytes())] + [
        (w, k, np.full(128, w * 10000 + k, dtype=np.float32).tobytes()) for w in range(2) for k in range(count)
    ]
    assert got == expected


def test_reading_while_another_process_appends_vector_rows(tmp_path):
    """A reader sees each append whole: never a damaged-file error, never fewer rows than before."""
    db = str(tmp_path / "db")
    s = ZarnStorage(db)
    s.create_table("t", {"w": "int64", "k": "int64", "v": "float32_vector"})
    first = s.store({"w": -1, "k": -1, "v": np.zeros(128, dtype=np.float32)})
    writer = subprocess.Popen([sys.executable, "-c", VECTOR_WRITER, db, "0", "3000"])
    reader = ZarnStorage(db)
    reader.use_table("t")
    seen = 0
    while writer.poll() is None:
        count = reader.row_count()
        assert count >= seen
        seen = count
        assert reader.retrieve(first)["k"] == -1
        # The change counter moves just after the header: a row counted a
        # moment ago may still be unseen by a read by id, but never wrong.
        last = reader.retrieve(first + count - 1)
        assert last is None or last["w"] in (-1, 0)
    assert writer.wait() == 0
    assert reader.row_count() == 3001


def test_opening_while_another_process_appends_vector_rows(tmp_path):
    """Objects opened afresh while another process appends read the table whole, never a damaged file."""
    db = str(tmp_path / "db")
    s = ZarnStorage(db)
    s.create_table("t", {"w": "int64", "k": "int64", "v": "float32_vector"})
    first = s.store({"w": -1, "k": -1, "v": np.zeros(128, dtype=np.float32)})
    writer = subprocess.Popen([sys.executable, "-c", VECTOR_WRITER, db, "0", "2000"])
    seen = 0
    while writer.poll() is None:
        reader = ZarnStorage(db)
        reader.use_table("t")
        count = reader.row_count()
        assert count >= seen
        seen = count
        assert reader.retrieve(first)["k"] == -1
        rows = reader.retrieve_many([first, first + count - 1])["columns_dict"]
        assert rows["k"][0] == -1 and set(rows["w"]) <= {-1, 0}
        reader.close()
    assert writer.wait() == 0
    reader = ZarnStorage(db)
    reader.use_table("t")
    assert reader.row_count() == 2001
