"""A full-text index follows its table: back-fill of existing rows, then every
write of the row API and of SQL, across flushes and reopening."""

import random
import re

import pytest

from zarndb._core import ZarnStorage

WORDS = ["apple", "banana", "cherry", "date", "elder", "fig", "grape", "honey"]


def words_of(text):
    return set(re.findall(r"[a-z0-9_]+", (text or "").lower()))


def expected(rows, word):
    return sorted(i for i, r in rows.items() if word in words_of(r["title"]) | words_of(r["body"]))


def matched(db, word):
    return sorted(i for i, _ in db.search_text(word, 10**6))


def sentence(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 4)))


def check_agrees(db, rows):
    for w in WORDS:
        assert matched(db, w) == expected(rows, w), w
        sql = db.execute(f"SELECT _id FROM docs WHERE MATCH('{w}')")["columns_dict"]
        assert sorted(sql.get("_id", [])) == expected(rows, w), w
        # The matched rows read by id are the rows (and the order) of the general read.
        fast = db.execute(f"SELECT * FROM docs WHERE MATCH('{w}')")
        general = db.execute(f"SELECT * FROM docs WHERE MATCH('{w}') OR _id < 0")
        assert fast == general, w


@pytest.fixture
def db(storage):
    storage.create_table("docs", {"title": "Text", "body": "Text", "n": "Int64"})
    return storage


def random_writes(db, rows, rng, steps):
    """Applies a random mix of writes through every road, mirrored in `rows`."""
    for step in range(steps):
        op = rng.randrange(12)
        live = sorted(rows)
        if op == 0:
            r = {"title": sentence(rng), "body": sentence(rng), "n": step}
            rows[db.store(r)] = r
        elif op == 1:
            batch = [{"title": sentence(rng), "body": sentence(rng), "n": step} for _ in range(3)]
            for i, r in zip(db.store_batch(batch), batch):
                rows[i] = r
        elif op == 2 and live:
            i = rng.choice(live)
            r = {"title": sentence(rng), "body": None if rng.random() < 0.3 else sentence(rng), "n": step}
            db.replace(i, r)
            rows[i] = r
        elif op == 3 and live:
            i = rng.choice(live)
            db.delete(i)
            del rows[i]
        elif op == 4:
            t, b = sentence(rng), sentence(rng)
            db.execute(f"INSERT INTO docs (title, body, n) VALUES ('{t}', '{b}', {step})")
            new_id = max(db.execute("SELECT MAX(_id) AS m FROM docs")["columns_dict"]["m"])
            rows[new_id] = {"title": t, "body": b, "n": step}
        elif op == 5 and live:
            i = rng.choice(live)
            t = sentence(rng)
            db.execute(f"UPDATE docs SET title = '{t}' WHERE _id = {i}")
            rows[i] = dict(rows[i], title=t)
        elif op == 6 and live:
            i = rng.choice(live)
            db.execute(f"DELETE FROM docs WHERE _id = {i}")
            del rows[i]
        elif op == 7:
            db.flush()
        elif op == 9:
            titles = [sentence(rng) for _ in range(2)]
            new = db.store_columnar({"title": titles, "body": [None, "fig"], "n": [step, step]})
            for i, t, b in zip(new, titles, [None, "fig"]):
                rows[i] = {"title": t, "body": b, "n": step}
        elif op == 10:
            r = {"title": sentence(rng), "body": sentence(rng), "n": step}
            (i,) = db.store_one(r)
            rows[i] = r
        elif op == 11:
            batch = [{"title": sentence(rng), "body": sentence(rng), "n": step} for _ in range(2)]
            new = db.store_rows_delta(batch)
            if new is None:  # the table cannot take rows on this road yet
                new = db.store_batch(batch)
            for i, r in zip(new, batch):
                rows[i] = r
        elif op == 8:
            db.execute("DELETE FROM docs WHERE n > 30 AND n < 34")
            for i in [i for i, r in rows.items() if 30 < r["n"] < 34]:
                del rows[i]


def test_backfill_then_every_write_reaches_the_index(db):
    rng = random.Random(11)
    rows = {}
    # Rows in the file, in the row log and deleted before the index exists.
    for _ in range(30):
        r = {"title": sentence(rng), "body": sentence(rng), "n": 1}
        rows[db.store(r)] = r
    db.flush()
    for _ in range(10):
        r = {"title": sentence(rng), "body": sentence(rng), "n": 2}
        rows[db.store(r)] = r
    gone = sorted(rows)[::4]
    for i in gone:
        db.delete(i)
        del rows[i]
    db._init_fts()
    check_agrees(db, rows)
    random_writes(db, rows, rng, 120)
    check_agrees(db, rows)
    assert db.get_fts_stats()[0] == len(rows)  # rows without words are empty documents


def test_index_follows_writes_across_reopen(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    root = str(tmp_path / "db")
    db = ZarnStorage(root)
    db.create_table("docs", {"title": "Text", "body": "Text", "n": "Int64"})
    rng = random.Random(5)
    rows = {}
    random_writes(db, rows, rng, 40)
    assert db.execute("CREATE FTS INDEX ON docs")["columns_dict"]["status"] == [
        f"FTS index created on 'docs' (fields: all string cols, {len(rows)} rows indexed)"
    ]
    db._init_fts()
    random_writes(db, rows, rng, 60)
    db.close()
    # A new storage object: SQL writes keep the index without any set-up.
    again = ZarnStorage(root)
    again.use_table("docs")
    random_writes(again, rows, rng, 60)
    again._init_fts()
    check_agrees(again, rows)
    again.execute("TRUNCATE TABLE docs")
    rows.clear()
    check_agrees(again, rows)


def test_configured_fields_and_disabled_index(db):
    db.store({"title": "apple", "body": "banana", "n": 1})
    db.execute("CREATE FTS INDEX ON docs (body)")
    assert db._fts_table_config() == (
        '{"config":{"cache_size":10000,"lazy_load":false},"enabled":true,"index_fields":["body"]}'
    )
    db._init_fts()  # keeps the recorded fields
    db.store({"title": "cherry", "body": "date", "n": 2})
    assert matched(db, "apple") == [] and matched(db, "banana") == [1] and matched(db, "date") == [2]
    db.execute("ALTER FTS INDEX ON docs DISABLE")
    with pytest.raises(RuntimeError, match="FTS is disabled for table 'docs'"):
        db.execute("SELECT _id FROM docs WHERE MATCH('banana')")
    # Writes while disabled do not reach the index; ENABLE rebuilds it whole.
    db.delete(1)
    db.store({"title": "x", "body": "banana split", "n": 3})
    status = db.execute("ALTER FTS INDEX ON docs ENABLE")["columns_dict"]["status"]
    assert status == ["FTS index enabled for 'docs' (2 rows indexed)"]
    assert matched(db, "banana") == [3]
    # Other fields named from Python rebuild the index over them.
    db._init_fts(["title"])
    assert matched(db, "banana") == [] and matched(db, "cherry") == [2]
    db.execute("DROP FTS INDEX ON docs")
    assert db._fts_table_config() is None
    with pytest.raises(RuntimeError, match="FTS is disabled for table 'docs'"):
        db.execute("SELECT FTS_SCORE('banana') FROM docs")


def test_committed_transaction_reaches_the_index_and_a_rollback_does_not(db):
    db.store({"title": "apple", "body": "", "n": 1})
    db.store({"title": "banana", "body": "", "n": 2})
    db.execute("CREATE FTS INDEX ON docs")
    db._init_fts()
    db.execute("BEGIN")
    db.execute("INSERT INTO docs (title, body, n) VALUES ('cherry', '', 3)")
    db.execute("UPDATE docs SET title = 'date' WHERE n = 1")
    db.execute("DELETE FROM docs WHERE n = 2")
    db.execute("ROLLBACK")
    assert (matched(db, "apple"), matched(db, "banana"), matched(db, "cherry")) == ([1], [2], [])
    db.execute("BEGIN")
    db.execute("INSERT INTO docs (title, body, n) VALUES ('cherry', '', 3)")
    db.execute("UPDATE docs SET title = 'date' WHERE n = 1")
    db.execute("DELETE FROM docs WHERE n = 2")
    db.execute("COMMIT")
    assert (matched(db, "apple"), matched(db, "banana"), matched(db, "date")) == ([], [], [1])
    assert len(matched(db, "cherry")) == 1


def test_dropped_column_leaves_the_index(db):
    db.store({"title": "apple", "body": "banana", "n": 1})
    db.execute("CREATE FTS INDEX ON docs")
    db._init_fts()
    assert matched(db, "banana") == [1]
    db.execute("ALTER TABLE docs DROP COLUMN body")
    assert matched(db, "banana") == [] and matched(db, "apple") == [1]
    db.execute("ALTER TABLE docs ADD COLUMN note TEXT")
    db.execute("UPDATE docs SET note = 'cherry' WHERE n = 1")
    assert matched(db, "cherry") == [1]
