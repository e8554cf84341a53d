"""Point lookups of one build against another, interleaved in separate processes.

The shapes a point lookup takes from Python: `execute` of SELECT * / of two
columns WHERE _id = k, `execute_pk` (the row mode), `retrieve`, `execute` of
a key equality a single-column index holds once, `_execute_pylist` of an `_id`
equality (the executor's road) and `execute` of SELECT * ... LIMIT 5 (a head
read). Each round runs every build once, each in a process of its own over a
table it builds itself (ROWS rows in the table file); a process times LOOKUPS
calls per shape, best of REPEATS. The line of a shape is the median over the
rounds of each build's time per call, and the ratio of each build's to the
first build's (below 1: faster than the first).
Run: .venv/bin/python bench/point_lookup_ab_bench.py [rounds] label=python-path ...
(an empty python-path imports the installed module; the first label is the base).
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROWS = 100_000
LOOKUPS = 20_000
REPEATS = 5


def shapes(db, picks):
    return {
        "execute SELECT * WHERE _id = k": lambda: [db.execute(f"SELECT * FROM t WHERE _id = {i}") for i in picks],
        "execute SELECT k, s WHERE _id = k": lambda: [db.execute(f"SELECT k, s FROM t WHERE _id = {i}")
                                                      for i in picks],
        "execute_pk SELECT * WHERE _id = k": lambda: [db.execute_pk(f"SELECT * FROM t WHERE _id = {i}")
                                                      for i in picks],
        "retrieve(k)": lambda: [db.retrieve(i) for i in picks],
        "execute SELECT * WHERE code = v (index)": lambda: [db.execute(f"SELECT * FROM t WHERE code = {i * 7}")
                                                            for i in picks],
        "_execute_pylist SELECT * WHERE _id = k": lambda: [db._execute_pylist(f"SELECT * FROM t WHERE _id = {i}")
                                                           for i in picks],
        "execute SELECT * LIMIT 5": lambda: [db.execute("SELECT * FROM t LIMIT 5") for _ in picks],
    }


def child():
    from zarndb._core import ZarnStorage

    with tempfile.TemporaryDirectory() as tmp:
        db = ZarnStorage(os.path.join(tmp, "db"))
        db.create_table("t", {"k": "int64", "code": "int64", "f": "float64", "s": "string"})
        db.use_table("t")
        db.store_columnar({"k": list(range(ROWS)), "code": [i * 7 for i in range(1, ROWS + 1)],
                           "f": [i / 3 for i in range(ROWS)], "s": [f"name-{i % 977}" for i in range(ROWS)]})
        db.flush()
        db.execute("CREATE INDEX t_code ON t (code)")
        picks = [1 + (i * 7919) % ROWS for i in range(LOOKUPS)]
        assert db.execute_pk(f"SELECT * FROM t WHERE _id = {picks[0]}") is not None
        out = {}
        for name, run in shapes(db, picks).items():
            run()
            best = float("inf")
            for _ in range(REPEATS):
                start = time.perf_counter()
                run()
                best = min(best, time.perf_counter() - start)
            out[name] = best / LOOKUPS * 1e9
        db.close()
    print(json.dumps(out))


def main():
    rounds = int(next((a for a in sys.argv[1:] if a.isdigit()), 5))
    builds = [a.split("=", 1) for a in sys.argv[1:] if "=" in a]
    times = {label: [] for label, _ in builds}
    for r in range(rounds):
        for label, path in builds:
            env = dict(os.environ)
            env.pop("PYTHONPATH", None)
            if path:
                env["PYTHONPATH"] = path
            done = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True, capture_output=True,
                                  text=True)
            times[label].append(json.loads(done.stdout))
        print(f"round {r + 1}/{rounds} done", file=sys.stderr)
    base = builds[0][0]
    print(f"load: {open('/proc/loadavg').read().strip()}")
    print(f"{'shape':44s}" + "".join(f"{label + ' ns':>12s}" for label, _ in builds) +
          "".join(f"{label + '/' + base:>14s}" for label, _ in builds[1:]))
    for name in times[base][0]:
        med = {label: statistics.median(t[name] for t in times[label]) for label, _ in builds}
        print(f"{name:44s}" + "".join(f"{med[label]:12.0f}" for label, _ in builds) +
              "".join(f"{med[label] / med[base]:14.3f}" for label, _ in builds[1:]))


if __name__ == "__main__":
    child() if "--child" in sys.argv else main()
