"""Memory a session keeps after close(): resident set size before any work,
after storing and reading rows, and after close() (and a garbage collection).

Run: .venv/bin/python bench/close_memory_bench.py [rows]
"""

import gc
import sys
import tempfile
from pathlib import Path

from zarndb._core import ZarnStorage

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
BATCH = 10_000


def rss_mb():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def main():
    start = rss_mb()
    with tempfile.TemporaryDirectory() as tmp:
        s = ZarnStorage(str(Path(tmp) / "db"))
        s.create_table("t", {"n": "int64", "x": "float64", "s": "string"})
        for b in range(0, ROWS, BATCH):
            s.store_batch([{"n": i, "x": i / 3, "s": f"name-{i % 1000}"} for i in range(b, min(ROWS, b + BATCH))])
        s.flush()
        for b in range(1, ROWS + 1, 100_000):
            s.retrieve_many(list(range(b, min(ROWS + 1, b + 100_000))))
        worked = rss_mb()
        s.close()
        del s
        gc.collect()
        closed = rss_mb()
    print(f"{ROWS} rows stored in batches of {BATCH} and read back by id")
    print(f"  RSS at start           {start:8.1f} MB")
    print(f"  RSS after the work     {worked:8.1f} MB")
    print(f"  RSS after close()      {closed:8.1f} MB  ({closed - start:+.1f} MB kept)")


if __name__ == "__main__":
    main()
