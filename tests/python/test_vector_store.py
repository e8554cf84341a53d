"""Rows with vectors stored one call at a time (they go into row groups, not
the pending-row log) read back whole, here and in another process."""

import hashlib
import subprocess
import sys

import numpy as np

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

    live_bytes = n * (dim * 4 + 16) + (1 << 16)
    bound = 2 * live_bytes + (4 << 20)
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
