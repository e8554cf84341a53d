"""Aggregates straight over a generated CSV file of about 1 GB agree with the
same query over the imported table. Slow: runs only with ZARN_BIG_FILE_TEST=1
(the size in MB may be given as its value, 1000 when it is 1)."""

import os

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

from zarndb._core import ZarnStorage

SIZE_MB = int(os.environ.get("ZARN_BIG_FILE_TEST", "0") or 0)
pytestmark = pytest.mark.skipif(SIZE_MB == 0, reason="set ZARN_BIG_FILE_TEST=1 to run the 1 GB file test")


def test_aggregates_over_a_big_csv_agree_with_the_imported_table(tmp_path):
    target = (1000 if SIZE_MB == 1 else SIZE_MB) * 1_000_000
    path = tmp_path / "big.csv"
    rng = np.random.default_rng(11)
    chunk = 2_000_000
    with pacsv.CSVWriter(str(path), pa.schema([("id", pa.int64()), ("x", pa.int64()), ("y", pa.float64()),
                                              ("tag", pa.string())])) as writer:
        start = 0
        while path.stat().st_size < target:
            writer.write_table(pa.table({
                "id": np.arange(start, start + chunk),
                "x": rng.integers(-1_000_000, 1_000_000, chunk),
                "y": rng.random(chunk),
                "tag": pa.array(np.char.add("t", rng.integers(0, 50, chunk).astype(str))),
            }))
            start += chunk
    db = ZarnStorage(str(tmp_path / "db"))
    queries = [
        "SELECT COUNT(*), SUM(x) FROM {src} WHERE y > 0.25 AND x < 500000",
        "SELECT COUNT(*), SUM(x), MIN(y), MAX(x), AVG(x) FROM {src}",
    ]
    over_file = [db.execute(q.format(src=f"READ_CSV('{path}')")) for q in queries]
    db.execute(f"COPY t FROM '{path}'")
    for q, got in zip(queries, over_file):
        assert got == db.execute(q.format(src="t")), q
