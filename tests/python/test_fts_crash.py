"""A process killed with SIGKILL while its writes keep a full-text index in
step (and while it compacts the index) leaves an index that agrees with the
table once the database is opened again."""

import json
import random
import subprocess
import sys

import pytest

from killed_process import lines_before_kill

SETUP = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.create_table("docs", {"body": "Text"})
for i in range(20):
    db.store({"body": "alpha beta" if i % 2 else "gamma"})
db.execute("CREATE FTS INDEX ON docs")
db.close()
"""

WRITER = """
import random, sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("docs")
db._init_fts()
rng = random.Random(int(sys.argv[2]))
words = ["alpha", "beta", "gamma", "delta", "omega"]
def text():
    return " ".join(rng.choice(words) for _ in range(rng.randint(1, 4)))
ids = db.execute("SELECT _id FROM docs")["columns_dict"].get("_id", [])
step = 0
while True:
    op = rng.randrange(7)
    if op == 0:
        ids.append(db.store({"body": text()}))
    elif op == 1:
        ids.extend(db.store_batch([{"body": text()} for _ in range(5)]))
    elif op == 2 and ids:
        db.replace(rng.choice(ids), {"body": text()})
    elif op == 3 and ids:
        gone = rng.choice(ids)
        db.delete(gone)
        ids.remove(gone)
    elif op == 4:
        db.execute(f"INSERT INTO docs (body) VALUES ('{text()}')")
        ids = db.execute("SELECT _id FROM docs")["columns_dict"].get("_id", [])
    elif op == 5 and ids:
        db.execute(f"UPDATE docs SET body = '{text()}' WHERE _id = {rng.choice(ids)}")
    elif op == 6:
        db._fts_compact()
    print(step, flush=True)
    step += 1
"""

CHECK = """
import json, re, sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("docs")
rows = db.execute("SELECT _id, body FROM docs")["columns_dict"]
out = {}
for w in ["alpha", "beta", "gamma", "delta", "omega"]:
    want = sorted(i for i, b in zip(rows.get("_id", []), rows.get("body", [])) if w in re.findall("[a-z]+", b or ""))
    got = sorted(db.execute(f"SELECT _id FROM docs WHERE MATCH('{w}')")["columns_dict"].get("_id", []))
    out[w] = [want, got]
print(json.dumps(out))
"""


def run(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.quiet
def test_killed_writer_leaves_an_index_that_agrees_with_the_table(tmp_path):
    root = tmp_path / "db"
    run(SETUP, root)
    rng = random.Random(17)
    for round_ in range(12):
        acked = lines_before_kill(WRITER, [root, round_], enough=rng.randint(1, 30), delay=rng.uniform(0, 0.01))
        assert acked, "the writer acknowledged nothing"
        result = json.loads(run(CHECK, root))
        for word, (want, got) in result.items():
            assert got == want, (round_, word)


OTHER_WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.use_table("docs")
db.store({"body": "red panda"})
db.execute("DELETE FROM docs WHERE _id = 1")
"""


def test_changes_of_another_process_reach_this_process_index(tmp_path):
    from zarndb._core import ZarnStorage

    root = tmp_path / "db"
    db = ZarnStorage(str(root))
    db.create_table("docs", {"body": "Text"})
    db.store({"body": "red fox"})
    db.execute("CREATE FTS INDEX ON docs")
    db._init_fts()
    assert [i for i, _ in db.search_text("red")] == [1]
    run(OTHER_WRITER, root)
    assert [i for i, _ in db.search_text("red")] == [2]
    db.store({"body": "red kite"})
    db._fts_compact()
    result = json.loads(run(CHECK.replace('["alpha", "beta", "gamma", "delta", "omega"]', '["red", "kite"]'), root))
    assert result == {"red": [[2, 3], [2, 3]], "kite": [[3], [3]]}
