"""Store kinds mixed in threads and processes: every acknowledged row stays.

The model: each acknowledged `_id` is retrievable with the value its writer
last had acknowledged, `row_count()` equals the rows retrievable, and no
`_id` is handed out twice; the same after the table is opened again.
"""

import random
import subprocess
import sys
import threading
import time

import pytest

from zarndb._core import ZarnStorage

DURABILITIES = ["fast", "safe", "max"]


def run_threads(workers):
    errors = []

    def guard(work):
        try:
            work()
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def check_model(s, expected):
    """`expected` maps every acknowledged id to its column values."""
    ids = sorted(expected)
    cols = s.retrieve_many(ids)["columns_dict"]
    got = dict(zip(cols.get("_id", []), zip(*(cols[c] for c in ("w", "k")))))
    missing = [i for i in ids if i not in got]
    assert missing == [], f"{len(missing)} of {len(ids)} acknowledged rows lost"
    wrong = [(i, got[i], expected[i]) for i in ids if got[i] != expected[i]]
    assert wrong == []
    assert s.row_count() == len(ids)


def check_model_reopened(path, expected, durability):
    s = ZarnStorage(path, durability=durability)
    s.use_table("t")
    check_model(s, expected)


def new_table(tmp_path, durability):
    path = str(tmp_path / "db")
    s = ZarnStorage(path, durability=durability)
    s.create_table("t", {"w": "int64", "k": "int64"})
    return path, s


def acknowledge(expected, lock, ids, values):
    with lock:
        for i, v in zip(ids, values):
            assert i not in expected, f"_id {i} handed out twice"
            expected[i] = v


@pytest.mark.parametrize("durability", DURABILITIES)
@pytest.mark.parametrize("rows_kind", ["store", "store_batch", "store_one_memtable"])
def test_rows_beside_columns_in_threads(tmp_path, durability, rows_kind):
    path, s = new_table(tmp_path, durability)
    expected, lock = {}, threading.Lock()
    deadline = time.time() + 1.0

    def rows():
        k = 0
        while time.time() < deadline:
            if rows_kind == "store":
                acknowledge(expected, lock, [s.store({"w": 1, "k": k})], [(1, k)])
                k += 1
            elif rows_kind == "store_one_memtable":
                # None until the table file holds rows.
                ids = s.store_one_memtable({"w": 1, "k": k}) or []
                acknowledge(expected, lock, ids, [(1, k)])
                k += len(ids)
            else:
                batch = [{"w": 1, "k": k + j} for j in range(10)]
                acknowledge(expected, lock, s.store_batch(batch), [(1, k + j) for j in range(10)])
                k += 10

    def columns():
        k = 0
        while time.time() < deadline:
            ids = s.store_columnar({"w": [2] * 10, "k": list(range(k, k + 10))})
            acknowledge(expected, lock, ids, [(2, k + j) for j in range(10)])
            k += 10

    run_threads([rows, columns])
    check_model(s, expected)
    check_model_reopened(path, expected, durability)


MIXED_WRITER = """
import random, sys, time
from zarndb._core import ZarnStorage
path, worker, durability, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
s = ZarnStorage(path, durability=durability)
s.use_table("t")
rng = random.Random(worker)
deadline = time.time() + seconds
k = 0
while time.time() < deadline:
    kind = rng.choice(["store", "store_batch", "store_columnar", "store_one_memtable", "store_one_memtable", "flush"])
    if kind == "store":
        ids = [s.store({"w": worker, "k": k})]
    elif kind == "store_one_memtable":
        # None until the table file holds rows.
        ids = s.store_one_memtable({"w": worker, "k": k}) or []
    elif kind == "flush":
        s.flush()
        ids = []
    elif kind == "store_batch":
        ids = s.store_batch([{"w": worker, "k": k + j} for j in range(5)])
    else:
        ids = s.store_columnar({"w": [worker] * 5, "k": list(range(k, k + 5))})
    for j, i in enumerate(ids):
        print(i, k + j, flush=True)
    k += len(ids)
"""


@pytest.mark.parametrize("durability", DURABILITIES)
def test_store_kinds_mixed_in_processes(tmp_path, durability):
    path, s = new_table(tmp_path, durability)
    procs = [
        subprocess.Popen([sys.executable, "-c", MIXED_WRITER, path, str(w), durability, "1.5"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for w in range(3)
    ]
    outputs = [p.communicate() for p in procs]
    assert [p.returncode for p in procs] == [0, 0, 0], [err for _, err in outputs]
    expected, lock = {}, threading.Lock()
    for w, (out, _) in enumerate(outputs):
        pairs = [tuple(map(int, line.split())) for line in out.splitlines()]
        acknowledge(expected, lock, [i for i, _ in pairs], [(w, k) for _, k in pairs])
    check_model(s, expected)
    check_model_reopened(path, expected, durability)


@pytest.mark.parametrize("durability", DURABILITIES)
def test_threads_replace_and_update_their_own_rows(tmp_path, durability):
    path, s = new_table(tmp_path, durability)
    expected, lock = {}, threading.Lock()
    done = threading.Event()
    answers = []

    def owner(w):
        def work():
            rng = random.Random(w)
            mine = []
            for step in range(15):
                i = s.store({"w": w, "k": step})
                acknowledge(expected, lock, [i], [(w, step)])
                mine.append(i)
                target = rng.choice(mine)
                value = rng.randrange(1000)
                if rng.random() < 0.5:
                    answer = s.replace(target, {"w": w, "k": value})
                    answers.append(("replace", target, answer))
                else:
                    answer = s.update_numeric_by_id_inplace(target, "k", value)
                    answers.append(("update", target, answer))
                if answer in (True, 1):
                    with lock:
                        expected[target] = (w, value)
                row = s.retrieve(target)
                if row is None:
                    answers.append(("retrieve", target, None))
        return work

    def flusher():
        while not done.is_set():
            s.flush()
            time.sleep(0.01)

    flushing = threading.Thread(target=flusher)
    flushing.start()
    try:
        run_threads([owner(w) for w in range(8)])
    finally:
        done.set()
        flushing.join()
    assert [a for a in answers if a[2] not in (True, 1)] == []
    check_model(s, expected)
    check_model_reopened(path, expected, durability)


@pytest.mark.parametrize("durability", DURABILITIES)
def test_a_write_through_one_storage_object_is_seen_at_once_by_another(tmp_path, durability):
    # Two storage objects of one process share the table's one object: each
    # write of one is seen by the other's reads, counts and SQL at once.
    path, a = new_table(tmp_path, durability)
    b = ZarnStorage(path, durability=durability)
    b.use_table("t")
    expected = {}

    def stored(ids, values):
        expected.update(zip(ids, values))

    steps = [
        lambda: stored([a.store({"w": 0, "k": 0})], [(0, 0)]),
        lambda: stored(a.store_batch([{"w": 1, "k": k} for k in range(3)]), [(1, k) for k in range(3)]),
        lambda: stored(a.store_columnar({"w": [2] * 4, "k": list(range(4))}), [(2, k) for k in range(4)]),
        lambda: (a.delete(2), expected.pop(2)),
        lambda: (a.update_numeric_by_id_inplace(3, "k", 99), expected.update({3: (expected[3][0], 99)})),
        lambda: (a.replace(4, {"w": 7, "k": 7}), expected.update({4: (7, 7)})),
        lambda: stored([a.store({"w": 3, "k": 0})], [(3, 0)]),
    ]
    for step in steps:
        step()
        check_model(b, expected)
        assert b.execute("SELECT COUNT(*) FROM t")["columns_dict"]["COUNT(*)"] == [len(expected)]
        check_model(a, expected)
    check_model_reopened(path, expected, durability)
