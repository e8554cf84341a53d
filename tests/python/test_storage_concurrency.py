"""Several threads and processes writing one table, and writers killed mid-stream."""

import subprocess
import sys
import threading

import pytest

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage


def test_threads_share_one_instance(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"w": "int64", "k": "int64"})
    ids = [[] for _ in range(4)]
    errors = []

    def work(w):
        try:
            for k in range(1000):
                ids[w].append(s.store({"w": w, "k": k}))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    all_ids = [i for part in ids for i in part]
    assert len(set(all_ids)) == 4000
    assert s.row_count() == 4000
    got = s.retrieve_many(ids[2][:5])["columns_dict"]
    assert got["w"] == [2] * 5 and got["k"] == [0, 1, 2, 3, 4]


WRITER = """
import sys
from zarndb._core import ZarnStorage
path, worker, count, durability = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
method = sys.argv[5] if len(sys.argv) > 5 else "store"
s = ZarnStorage(path, durability=durability)
s.use_table("t")
for k in range(count):
    if method == "store":
        i = s.store({"w": worker, "k": k})
    elif method == "store_one_memtable":
        # None (nothing written) until the table file holds rows.
        [i] = s.store_one_memtable({"w": worker, "k": k}) or [s.store({"w": worker, "k": k})]
    else:
        [i] = s.store_rows_delta([{"w": worker, "k": k}])
    print(i, k, flush=True)
"""


def writer(tmp_path, worker, count, durability="fast", method="store"):
    return subprocess.Popen(
        [sys.executable, "-c", WRITER, str(tmp_path / "db"), str(worker), str(count), durability, method],
        stdout=subprocess.PIPE, text=True,
    )


# store_rows_delta keeps its write-side object between calls: the other
# process's appends must still be seen, never overwritten or given the same ids.
@pytest.mark.quiet
@pytest.mark.parametrize("method", ["store", "store_rows_delta", "store_one_memtable"])
def test_two_processes_store_into_one_table(tmp_path, method):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"w": "int64", "k": "int64"})
    # The pending-row log takes rows only once the table file holds some.
    seed = s.store_batch([{"w": -1, "k": -1}])
    s.flush()
    procs = [writer(tmp_path, w, 300, method=method) for w in range(2)]
    outputs = [p.communicate()[0] for p in procs]
    assert all(p.returncode == 0 for p in procs)
    ids = [int(line.split()[0]) for out in outputs for line in out.splitlines()]
    assert len(set(ids) | set(seed)) == 601
    assert s.row_count() == 601
    cols = s.retrieve_many(sorted(ids))["columns_dict"]
    assert sorted(zip(cols["w"], cols["k"])) == sorted((w, k) for w in range(2) for k in range(300))


@pytest.mark.quiet
@pytest.mark.parametrize("durability", ["fast", "safe", "max"])
@pytest.mark.parametrize("method", ["store", "store_one_memtable"])
def test_killed_writer_loses_no_acknowledged_row(tmp_path, durability, method):
    s = ZarnStorage(str(tmp_path / "db"), durability=durability)
    s.create_table("t", {"w": "int64", "k": "int64"})
    lines = lines_before_kill(WRITER, [tmp_path / "db", 0, 100000, durability, method], 200, seconds=20)
    acknowledged = [int(line.split()[1]) for line in lines]
    reader = ZarnStorage(str(tmp_path / "db"), durability=durability)
    reader.use_table("t")
    n = reader.row_count()
    ks = sorted(reader.retrieve_many(list(range(1, n + 50)))["columns_dict"].get("k", []))
    # The table opens and holds a prefix of what was stored ...
    assert ks == list(range(len(ks)))
    # ... which, for an acknowledged store, is never lost.
    assert len(ks) >= len(acknowledged)


CHANGER = """
import sys
from zarndb._core import ZarnStorage
path, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = ZarnStorage(path)
s.use_table("t")
for i in range(first, last):
    if i % 2:
        assert s.delete(i) is True
    else:
        assert s.update_numeric_by_id_inplace(i, "k", -i) == 1
"""


@pytest.mark.quiet
def test_two_processes_deleting_and_updating_lose_nothing(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"w": "int64", "k": "int64"})
    ids = s.store_batch([{"w": 0, "k": i} for i in range(200)])
    assert ids == list(range(1, 201))
    procs = [
        subprocess.Popen([sys.executable, "-c", CHANGER, str(tmp_path / "db"), str(a), str(b)])
        for a, b in [(1, 101), (101, 201)]
    ]
    assert [p.wait() for p in procs] == [0, 0]
    assert s.row_count() == 100
    cols = s.retrieve_many(ids)["columns_dict"]
    assert cols["_id"] == list(range(2, 201, 2))
    assert cols["k"] == [-i for i in range(2, 201, 2)]


BATCH_WRITER = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1], durability=sys.argv[2])
s.use_table("t")
for k in range(100000):
    s.store_batch([{"w": k, "k": j} for j in range(4)])
    print(k, flush=True)
"""


# Batches appended through the table object are logged whole: a process
# killed while appending leaves every acknowledged batch and no part of one.
@pytest.mark.quiet
@pytest.mark.parametrize("durability", ["safe", "max"])
def test_killed_batch_writer_leaves_whole_batches(tmp_path, durability):
    s = ZarnStorage(str(tmp_path / "db"), durability=durability)
    s.create_table("t", {"w": "int64", "k": "int64"})
    acknowledged = len(lines_before_kill(BATCH_WRITER, [tmp_path / "db", durability], 150)) - 1
    reader = ZarnStorage(str(tmp_path / "db"), durability=durability)
    reader.use_table("t")
    n = reader.row_count()
    cols = reader.retrieve_many(list(range(1, n + 50)))["columns_dict"]
    batches = {}
    for w, k in zip(cols.get("w", []), cols.get("k", [])):
        batches.setdefault(w, []).append(k)
    assert all(sorted(ks) == [0, 1, 2, 3] for ks in batches.values())
    assert set(range(acknowledged + 1)) <= set(batches)


def rows_of_many(s, ids):
    got = s.retrieve_many(ids)["columns_dict"]
    return [dict(zip(got, values)) for values in zip(*got.values())]


def store_from_three_threads(s, ops):
    """Three threads of one instance mix store, store_columnar and
    store_batch (their row groups' id ranges interleave); answers the rows
    by id."""
    stored = {}
    lock = threading.Lock()
    errors = []

    def work(w):
        try:
            k = w * 10**6
            for n in range(ops):
                rows = [{"k": k + j, "v": f"v{k + j}"} for j in range(1 + n % 17)]
                k += len(rows)
                if n % 3 == 0:
                    ids = [s.store(row) for row in rows]
                elif n % 3 == 1:
                    ids = s.store_columnar({"k": [r["k"] for r in rows], "v": [r["v"] for r in rows]})
                else:
                    ids = s.store_batch(rows)
                with lock:
                    stored.update(zip(ids, rows))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    return stored


@pytest.mark.parametrize("extra", ["none", "absent id", "deleted logged row", "updated logged row"])
def test_threads_mixing_store_roads_read_back_by_id(tmp_path, extra):
    """After the three-thread mix and rows stored straight into the
    pending-row log, every id reads back as stored, by retrieve_many as by
    retrieve, in any order and repeated."""
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"k": "int64", "v": "string"})
    stored = store_from_three_threads(s, 600)
    for k in range(-40, 0):
        row = {"k": k, "v": f"l{k}"}
        stored[s.store_one_delta(row)[0]] = row
    assert (tmp_path / "t.zarn.delta").exists()
    ids = sorted(stored)
    for at in range(0, len(ids), 2000):
        chunk = ids[at:at + 2000]
        assert rows_of_many(s, chunk) == [{"_id": i, **stored[i]} for i in chunk]

    logged = ids[-40:]
    asked = [x for triple in zip(ids[::-151], logged, ids[3::101]) for x in triple] + logged[::-3]
    if extra == "absent id":
        asked.insert(5, 10**9)
    elif extra == "deleted logged row":
        s.delete(logged[7])
    elif extra == "updated logged row":
        s.execute(f"UPDATE t SET v = 'changed' WHERE _id = {logged[3]}")
    expected = [row for row in (s.retrieve(i) for i in asked) if row is not None]
    assert len(expected) >= len(asked) - 3
    assert rows_of_many(s, asked) == expected


@pytest.mark.quiet
def test_sessions_reading_while_others_append_see_every_acknowledged_row(tmp_path):
    """Each thread's own storage object inserts batches into one table and
    reads its rows back by a number and by a text at once, while the others
    append: no read fails or misses an acknowledged row, and the counts taken
    afterwards (by the first object and by a new one) hold every row."""
    threads_n, batches, batch = 4, 15, 40
    pad = "p" * 150
    for trial in range(8):
        path = str(tmp_path / f"trial{trial}" / "db")
        setup = ZarnStorage(path)
        setup.execute("CREATE TABLE t (k INT, v INT, s TEXT)")
        problems = []

        def work(k):
            c = ZarnStorage(path)
            for i in range(batches):
                rows = ", ".join(f"({k}, {i * batch + j}, 'w{k}{pad}')" for j in range(batch))
                c.execute(f"INSERT INTO t VALUES {rows}")
                want = list(range((i + 1) * batch))
                try:
                    by_number = c.execute(f"SELECT v FROM t WHERE k = {k}")["columns_dict"]["v"]
                    by_text = c.execute(f"SELECT v FROM t WHERE s = 'w{k}{pad}'")["columns_dict"]["v"]
                except Exception as e:  # pragma: no cover - reported below
                    problems.append(str(e))
                    continue
                if sorted(by_number) != want or sorted(by_text) != want:
                    problems.append(("short read", k, i, len(by_number), len(by_text)))

        workers = [threading.Thread(target=work, args=(k,)) for k in range(threads_n)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        total = threads_n * batches * batch
        counts = [s.execute("SELECT count(*) AS n FROM t")["columns_dict"]["n"][0]
                  for s in (setup, ZarnStorage(path))]
        assert (trial, problems, counts) == (trial, [], [total, total])
