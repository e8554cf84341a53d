"""retrieve_many by chunks of 10,000 ids after three threads of one instance
mixed store, store_columnar and store_batch for SECONDS (row groups whose id
ranges interleave, the last rows waiting in the pending-row log), then rows
stored straight into the log; each chunk's time and a check that every id
reads back as stored.

Run: .venv/bin/python bench/retrieve_many_log_bench.py [seconds] [logged]
"""

import sys
import tempfile
import threading
import time
from pathlib import Path

from zarndb._core import ZarnStorage

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
LOGGED = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
CHUNK = 10_000


def main():
    with tempfile.TemporaryDirectory() as tmp:
        s = ZarnStorage(str(Path(tmp) / "db"))
        s.create_table("t", {"k": "int64", "v": "string"})
        stored, lock = {}, threading.Lock()
        stop = time.time() + SECONDS

        def work(w):
            k, n = w * 10**9, 0
            while time.time() < stop:
                rows = [{"k": k + j, "v": f"s{k + j}"} for j in range(1 + n % 20)]
                k += len(rows)
                if n % 3 == 0:
                    ids = [s.store(r) for r in rows]
                elif n % 3 == 1:
                    ids = s.store_columnar({"k": [r["k"] for r in rows], "v": [r["v"] for r in rows]})
                else:
                    ids = s.store_batch(rows)
                n += 1
                with lock:
                    stored.update(zip(ids, rows))

        threads = [threading.Thread(target=work, args=(w,)) for w in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for k in range(LOGGED):
            row = {"k": -k - 1, "v": f"l{k}"}
            stored[s.store_one_delta(row)[0]] = row
        ids = sorted(stored)
        print(f"{len(ids)} rows")
        for at in range(0, len(ids), CHUNK):
            chunk = ids[at:at + CHUNK]
            start = time.perf_counter()
            got = s.retrieve_many(chunk)["columns_dict"]
            took = time.perf_counter() - start
            ok = got["_id"] == chunk and all(got["v"][i] == stored[c]["v"] for i, c in enumerate(chunk))
            print(f"ids {at:>8}..{at + len(chunk):<8} {took:8.3f} s {'ok' if ok else 'WRONG'}")


if __name__ == "__main__":
    main()
