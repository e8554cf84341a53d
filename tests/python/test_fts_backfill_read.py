"""The full-text back-fill reads every live row of its table: the stored rows
straight from the mapped row groups where it can, else through the general
read. Both give the same rows in the same order with the same texts, and the
index CREATE FTS INDEX builds from either answers alike."""

import random

import pytest

from zarndb._core import ZarnStorage, _fts_table_texts

WORDS = [f"w{i}" for i in range(40)]


def text(rng):
    if rng.random() < 0.15:
        return None
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 6)))


def fill(db, rng, state, name):
    """Writes the rows of one table state, the same for the same seed."""
    for _ in range(3):  # several row groups, NULL texts among them
        n = rng.randint(1000, 1500)
        db.store_columnar({
            "title": [text(rng) for _ in range(n)],
            # Few distinct texts: kept as a dictionary chunk.
            "tag": [rng.choice(["red", "green", None, "blue sky"]) for _ in range(n)],
            "n": list(range(n)),
        })
    if state in ("deletes", "everything"):
        for i in rng.sample(range(1, 3000), 40):
            db.delete(i)
        db.execute(f"DELETE FROM {name} WHERE n > 100 AND n < 110")
    if state in ("log", "everything"):
        for _ in range(25):  # rows waiting in the pending-row log
            db.store({"title": text(rng), "tag": text(rng), "n": -1})
        db.store_batch([{"title": text(rng), "tag": "red", "n": -2} for _ in range(5)])
    if state in ("flushed", "everything"):
        db.flush()
        db.store({"title": "after the flush", "tag": None, "n": -3})
    if state == "everything":
        db.delete(db.store({"title": "stored then deleted", "tag": "x", "n": -4}))


STATES = ["groups", "deletes", "log", "flushed", "everything"]


@pytest.fixture
def db(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    yield s
    s.close()


def make_table(db, name, seed, state):
    db.create_table(name, {"title": "Text", "tag": "Text", "n": "Int64"})
    db.use_table(name)
    fill(db, random.Random(seed), state, name)


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("fields", [None, ["tag", "title"], ["title", "title"]])
def test_mapped_read_gives_the_general_reads_rows(db, tmp_path, state, fields):
    make_table(db, "docs", 5, state)
    path = str(tmp_path / "docs.zarn")
    road, ids, columns = _fts_table_texts(path, fields, False)
    general = _fts_table_texts(path, fields, True)
    assert road == "mapped"
    assert general[0] == "general"
    assert (ids, columns) == general[1:]
    assert len(set(ids)) == len(ids) > 3000


def test_mapped_read_steps_aside_for_pending_updates_and_other_kinds(db, tmp_path):
    make_table(db, "docs", 6, "log")
    path = str(tmp_path / "docs.zarn")
    # A column that is not text is indexed through its text cast.
    road, ids, columns = _fts_table_texts(path, ["title", "n"], False)
    assert road == "general"
    assert columns == _fts_table_texts(path, ["title", "n"], True)[2]
    db.execute("UPDATE docs SET title = 'changed here' WHERE _id = 2")
    road, ids, columns = _fts_table_texts(path, None, False)
    assert road == "general"
    assert dict(columns)["title"][ids.index(2)] == "changed here"
    # An update of a column the index does not cover leaves the mapped read on.
    assert _fts_table_texts(path, ["tag"], False)[0] == "mapped"


def search(db, table, queries):
    db.use_table(table)
    db._init_fts()
    return [db.search_text(q, 20) for q in queries]


@pytest.mark.parametrize("state", ["groups", "everything"])
def test_index_built_from_either_read_answers_alike(db, tmp_path, state):
    # The same rows twice; in the second table a pending update that keeps
    # the text as it was sends the back-fill to the general read.
    make_table(db, "a", 9, state)
    make_table(db, "b", 9, state)
    first = db.execute("SELECT MIN(_id) AS m FROM b")["columns_dict"]["m"][0]
    title = db.execute(f"SELECT title FROM b WHERE _id = {first}")["columns_dict"]["title"][0]
    db.execute(f"UPDATE b SET title = {'NULL' if title is None else repr(title)} WHERE _id = {first}")
    assert _fts_table_texts(str(tmp_path / "a.zarn"), None, False)[0] == "mapped"
    assert _fts_table_texts(str(tmp_path / "b.zarn"), None, False)[0] == "general"
    db.execute("CREATE FTS INDEX ON a")
    db.execute("CREATE FTS INDEX ON b")
    rng = random.Random(3)
    queries = [" ".join(rng.sample(WORDS, rng.randint(1, 3))) for _ in range(60)] + ["red", "blue sky", "green"]
    got = search(db, "a", queries)
    assert got == search(db, "b", queries)
    assert sum(len(r) for r in got) > 100
