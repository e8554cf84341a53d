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
