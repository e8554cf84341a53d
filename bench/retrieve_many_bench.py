"""Whole-table retrieve_many beside a Parquet file read into Python objects.

Two tables of ROWS rows: three columns (an integer, a float, a text of 977
values), and eight (an integer key, a float with NaN and NULL cells, a text
of many values, a text of 50 values, a boolean, bytes, a timestamp and a
4-float vector), each stored and flushed; ZarnDB reads every row back
with retrieve_many(all ids) (a dict of lists); pyarrow reads the same rows
from a Parquet file with read_table(...).to_pylist() (a list of dicts) and
with to_pydict() (a dict of lists, the shape retrieve_many gives).
Best of REPEATS; the ratio is the peer's time over ZarnDB's (above 1:
ZarnDB faster).
Run: .venv/bin/python bench/retrieve_many_bench.py [rows]
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = 5


def data(n):
    rng = np.random.default_rng(5)
    f = rng.random(n)
    f[::97] = np.nan
    floats = [None if i % 101 == 0 else float(x) for i, x in enumerate(f)]
    return {
        "k": rng.integers(0, 1 << 40, n).tolist(),
        "f": floats,
        "s": [f"name-{i:07d}" for i in rng.integers(0, n, n)],
        "tag": [f"tag-{i:02d}" for i in rng.integers(0, 50, n)],
        "b": (rng.random(n) < 0.5).tolist(),
        "raw": [bytes([i % 256, (i // 256) % 256]) for i in range(n)],
        "ts": (1_700_000_000_000_000 + np.arange(n, dtype=np.int64) * 1_000).tolist(),
        "vec": [np.asarray(v, dtype=np.float32) for v in rng.random((n, 4))],
    }


def best(run):
    times, out = [], None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - t0)
    return min(times), out


def plain_data(n):
    rng = np.random.default_rng(29)
    return {"k": list(range(n)), "v": rng.random(n).tolist(), "s": [f"s{i % 977}" for i in range(n)]}


def one_table(root, label, schema, rows):
    from zarndb._core import ZarnStorage

    db = ZarnStorage(str(root / label / "db"))
    db.create_table("t", schema)
    ids = []
    for at in range(0, ROWS, 200_000):
        ids += db.store_columnar({c: v[at:at + 200_000] for c, v in rows.items()})
    db.flush()
    zarn, got = best(lambda: db.retrieve_many(ids)["columns_dict"])
    n = len(got["_id"])
    db.close()
    table = pa.table({c: pa.array([x.tobytes() for x in v], pa.binary()) if c == "vec" else v
                      for c, v in rows.items()})
    path = root / label / "t.parquet"
    pq.write_table(table, path)
    as_list, got_list = best(lambda: pq.read_table(path).to_pylist())
    as_dict, _ = best(lambda: pq.read_table(path).to_pydict())
    print(f"  {label}: {len(schema)} columns")
    print(f"    zarndb retrieve_many        {zarn * 1e3:9.1f} ms ({n} rows)")
    print(f"    parquet to_pylist (dicts)   {as_list * 1e3:9.1f} ms ({len(got_list)} rows)  {as_list / zarn:6.2f}x")
    print(f"    parquet to_pydict (lists)   {as_dict * 1e3:9.1f} ms  {as_dict / zarn:6.2f}x")


def main():
    print(f"whole-table read of {ROWS} rows; best of {REPEATS}; ratio = peer's time / ZarnDB's")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        one_table(root, "plain", {"k": "int64", "v": "float64", "s": "string"}, plain_data(ROWS))
        one_table(root, "every kind", {"k": "int64", "f": "float64", "s": "string", "tag": "string", "b": "bool",
                                       "raw": "binary", "ts": "timestamp", "vec": "float32_vector"}, data(ROWS))


if __name__ == "__main__":
    main()
