"""Full-text indexes persisted off the writer's thread: the index log
consolidated in the background, the snapshot used in place through a memory
map (lazy_load) and the back-fill of CREATE FTS INDEX over a large table on a
thread of its own; and what a process killed during either leaves."""

import json
import random
import subprocess
import sys

import pytest

from killed_process import lines_before_kill
from zarndb._core import ZarnStorage

WORDS = [f"w{i}" for i in range(60)]


def texts(rng, n):
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8))) for _ in range(n)]


def run(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def search_all(db, queries):
    return {q: db.search_text(q, limit=10_000) for q in queries}


def test_mapped_snapshot_answers_as_the_index_in_memory(tmp_path):
    rng = random.Random(5)
    bodies = texts(rng, 3000)
    later = texts(rng, 300)
    queries = [" ".join(rng.sample(WORDS, rng.randint(1, 3))) for _ in range(150)]
    queries += ['"' + " ".join(rng.sample(WORDS, 2)) + '"' for _ in range(20)]
    answers = {}
    for lazy in (False, True):
        root = str(tmp_path / f"lazy_{lazy}" / "db")
        table = f"docs_{str(lazy).lower()}"
        db = ZarnStorage(root)
        db.create_table(table, {"body": "Text"})
        db.store_batch([{"body": b} for b in bodies])
        # A cache far smaller than the vocabulary evicts on every query set.
        db.execute(f"CREATE FTS INDEX ON {table} (body) WITH (lazy_load = {str(lazy).lower()}, cache_size = 4)")
        db.use_table(table)
        db._init_fts(lazy_load=lazy, cache_size=4)
        first = search_all(db, queries)
        # Rows deleted, replaced and added over the mapped base layer.
        ids = db.execute(f"SELECT _id FROM {table}")["columns_dict"]["_id"]
        for i in ids[:200:3]:
            db.delete(i)
        for i in ids[300:400:2]:
            db.replace(i, {"body": "w1 w2 replaced"})
        db.store_batch([{"body": b} for b in later])
        second = search_all(db, queries + ["replaced"])
        db._fts_compact()
        third = search_all(db, queries + ["replaced"])
        db.close()
        reopened = ZarnStorage(root)
        reopened.use_table(table)
        reopened._init_fts(lazy_load=lazy, cache_size=4)
        fourth = search_all(reopened, queries + ["replaced"])
        reopened.close()
        assert second == third == fourth
        answers[lazy] = (first, second)
    assert answers[True] == answers[False]
    assert any(answers[True][0].values()), "the queries found nothing"


def test_corrupt_mapped_snapshot_is_an_error_or_set_aside_never_a_crash(tmp_path):
    root = tmp_path / "db"
    db = ZarnStorage(str(root))
    db.create_table("docs", {"body": "Text"})
    db.store_batch([{"body": b} for b in texts(random.Random(1), 500)])
    db.execute("CREATE FTS INDEX ON docs (body) WITH (lazy_load = true, cache_size = 8)")
    db.close()
    snapshot = tmp_path / "fts_indexes" / "docs.zfts"
    good = snapshot.read_bytes()
    rng = random.Random(2)
    for round_ in range(12):
        bad = bytearray(good)
        if round_ % 2:
            bad = bad[: rng.randrange(len(bad))]
        else:
            for _ in range(4):
                bad[rng.randrange(len(bad))] ^= 0xFF
        snapshot.write_bytes(bytes(bad))
        db = ZarnStorage(str(root))
        db.use_table("docs")
        db._init_fts(lazy_load=True, cache_size=8)
        for word in WORDS[:20]:
            try:
                db.search_text(word)
            except (RuntimeError, ValueError) as e:
                assert "invalid" in str(e).lower() or "ZarnFTS" in str(e), e
        db.close()
        snapshot.unlink(missing_ok=True)
        (tmp_path / "fts_indexes" / "docs.zfts.incompatible").unlink(missing_ok=True)
        snapshot.write_bytes(good)


STORE_WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1], durability=sys.argv[3])
db.use_table("docs")
start = int(sys.argv[2])
n = start
while True:
    # Batches large enough that the log is consolidated in the background.
    ids = db.store_batch([{"body": f"common r{n + i}"} for i in range(40000)])
    n += 40000
    print(ids[0], ids[-1], flush=True)
    db.store({"body": f"common single{n}"})
    print("single", flush=True)
"""

CHECK = """
import json, sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("docs")
db._init_fts()
rows = db.execute("SELECT _id FROM docs")["columns_dict"].get("_id", [])
hits = [i for i, _ in db.search_text("common", limit=10_000_000)]
print(json.dumps({"rows": sorted(rows), "hits": hits}))
"""


@pytest.mark.quiet
@pytest.mark.parametrize("durability", ["fast", "safe"])
def test_killed_during_background_consolidation_keeps_every_acknowledged_row(tmp_path, durability):
    root = tmp_path / "db"
    db = ZarnStorage(str(root))
    db.create_table("docs", {"body": "Text"})
    db.store({"body": "common first"})
    db.execute("CREATE FTS INDEX ON docs (body)")
    db.close()
    rng = random.Random(11)
    for round_ in range(3):
        acked = lines_before_kill(STORE_WRITER, [root, round_ * 10**6, durability], enough=rng.randint(5, 9),
                                  seconds=60, delay=rng.uniform(0, 0.3))
        result = json.loads(run(CHECK, root))
        rows, hits = result["rows"], result["hits"]
        assert len(hits) == len(set(hits)), "a row is found twice"
        assert sorted(hits) == rows, round_
        last = [line for line in acked if line != "single"]
        assert last and int(last[-1].split()[1]) in set(rows), "an acknowledged row is gone"


BACKFILL = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("docs")
print(db.execute("CREATE FTS INDEX ON docs (body)")["columns_dict"]["status"][0], flush=True)
db.store({"body": "common late"})
print("stored", flush=True)
import time
time.sleep(30)
"""


def make_large_table(root, n):
    db = ZarnStorage(str(root))
    db.create_table("docs", {"body": "Text"})
    for start in range(0, n, 50_000):
        db.store_batch([{"body": f"common b{i} w{i % 7}"} for i in range(start, min(n, start + 50_000))])
    return db


def test_create_fts_index_over_a_large_table_fills_it_in_the_background(tmp_path):
    n = 100_001
    db = make_large_table(tmp_path / "db", n)
    status = db.execute("CREATE FTS INDEX ON docs (body)")["columns_dict"]["status"][0]
    assert f"{n} rows indexed" in status
    db.use_table("docs")
    # Rows written while the back-fill runs are indexed as written.
    gone = db.execute("SELECT _id FROM docs WHERE body = 'common b5 w5'")["columns_dict"]["_id"][0]
    db.delete(gone)
    late = db.store({"body": "common late w3"})
    db._fts_flush()  # waits for the back-fill
    db._init_fts()
    hits = [i for i, _ in db.search_text("common", limit=10**6)]
    assert len(hits) == n and len(set(hits)) == n
    assert gone not in hits and late in hits
    assert [i for i, _ in db.search_text("b5")] == []
    sql = db.execute("SELECT COUNT(*) AS c FROM docs WHERE MATCH('w3')")["columns_dict"]["c"][0]
    assert sql == len([i for i in range(n) if i % 7 == 3]) + 1
    db.close()


@pytest.mark.quiet
@pytest.mark.parametrize("delay", [0.0, 0.05, 0.4])
def test_killed_during_the_background_back_fill_leaves_an_index_that_agrees(tmp_path, delay):
    root = tmp_path / "db"
    make_large_table(root, 100_500).close()
    lines = lines_before_kill(BACKFILL, [root], enough=1, seconds=120, delay=delay, every_line=True)
    assert lines and "rows indexed" in lines[0]
    result = json.loads(run(CHECK, root))
    rows, hits = result["rows"], result["hits"]
    assert len(hits) == len(set(hits)), "a row is found twice"
    assert sorted(hits) == rows
