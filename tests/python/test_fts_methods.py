"""Full-text index and search methods of the storage class."""

import math
import random
import struct
import zlib

import pytest

from zarndb._core import ZarnStorage


@pytest.fixture
def db(storage):
    storage.create_table("docs", {"body": "Text"})
    return storage


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def bm25_reference(docs, query_terms):
    """BM25 over whitespace tokens, rounded to single precision at each step."""
    n = f32(max(len(docs), 1))
    avgdl = max(f32(f32(sum(len(t) for t in docs.values())) / n), 1.0)
    idf = {}
    for term in query_terms:
        df = f32(sum(term in toks for toks in docs.values()))
        idf[term] = f32(math.log(f32(f32(f32(f32(n - df) + 0.5) / f32(df + 0.5)) + 1.0)))
    out = {}
    for doc_id, toks in docs.items():
        if not all(t in toks for t in query_terms):
            continue
        norm = f32(f32(f32(f32(f32(len(toks)) * 0.75) / avgdl) + 0.25) * f32(1.2))
        score = 0.0
        for term in query_terms:
            tf = f32(toks.count(term))
            if tf:
                score = f32(score + f32(f32(f32(idf[term] * tf) * f32(2.2)) / f32(norm + tf)))
        out[doc_id] = score
    return out


def test_methods_before_init(db):
    assert db._is_fts_enabled() is False
    assert db._fts_index(1, "text") is None
    assert db.index_for_fts(1, {"body": "text"}) is None
    assert db._fts_remove(1) is None
    assert db._fts_index_columns([1], {"body": ["x"]}) == 0
    assert db.get_fts_stats() is None
    assert db._fts_warmup(["x"]) == 0
    with pytest.raises(RuntimeError, match="^FTS not initialized$"):
        db.search_text("x")


def test_ranked_search_agrees_with_reference(db):
    db._init_fts(["body"])
    assert db._is_fts_enabled() is True
    assert db._get_fts_config() == ["body"]
    rng = random.Random(7)
    vocab = [f"t{i}" for i in range(40)]
    docs = {}
    for doc_id in range(1, 301):
        docs[doc_id] = [vocab[min(int(rng.random() ** 2 * 40), 39)] for _ in range(rng.randint(1, 20))]
    ids = list(docs)
    assert db._fts_index_columns(ids, {"body": [" ".join(docs[i]) for i in ids]}) == len(ids)
    # One-by-one changes after the first batch: replace, add, delete.
    for doc_id in (5, 301):
        docs[doc_id] = ["t1", "t2", "t1"]
        db._fts_index(doc_id, "T1 t2 t1")
    db._fts_remove(9)
    del docs[9]
    assert db.get_fts_stats()[0] == len(docs)

    for query in (["t0"], ["t1"], ["t3", "t1"], ["t30"], ["t2", "t5", "t7"]):
        want = bm25_reference(docs, query)
        got = db.search_text(" ".join(query), limit=1000)
        assert [d for d, _ in got] == sorted(want, key=lambda d: (-want[d], d))
        for doc_id, score in got:
            assert score == pytest.approx(want[doc_id], abs=1e-6)
    assert len(db.search_text("t0")) == min(100, len(bm25_reference(docs, ["t0"])))
    assert db.search_text("absent t0") == []


def test_ranked_search_over_many_matches_agrees_with_reference(db):
    # Enough matching documents that they are scored side by side; some
    # flushed into the base layer, then replaced or removed in the delta.
    db._init_fts(["body"])
    rng = random.Random(11)
    vocab = [f"t{i}" for i in range(12)]
    docs = {doc_id: [vocab[min(int(rng.random() ** 3 * 12), 11)] for _ in range(rng.randint(1, 12))]
            for doc_id in range(1, 40001)}
    ids = list(docs)
    assert db._fts_index_columns(ids[:30000], {"body": [" ".join(docs[i]) for i in ids[:30000]]}) == 30000
    db._fts_flush()
    assert db._fts_index_columns(ids[30000:], {"body": [" ".join(docs[i]) for i in ids[30000:]]}) == 10000
    for doc_id in (17, 29999, 35000):
        docs[doc_id] = ["t0", "t0", "t0"]
        db._fts_index(doc_id, "t0 t0 t0")
    for doc_id in (3, 31000):
        db._fts_remove(doc_id)
        del docs[doc_id]
    for query in (["t0"], ["t1", "t0"]):
        want = bm25_reference(docs, query)
        assert len(want) > 32768 or query != ["t0"]
        got = db.search_text(" ".join(query), limit=500)
        assert [d for d, _ in got] == sorted(want, key=lambda d: (-want[d], d))[:500]
        for doc_id, score in got:
            assert score == pytest.approx(want[doc_id], abs=1e-6)


def test_refused_batch_is_reported_not_counted(db):
    db._init_fts()
    assert db._fts_index_columns([], {"body": []}) == 0
    assert db._fts_index_columns([1, 2], {}) == 0
    with pytest.raises(RuntimeError, match="^ZarnFTS index error: document/column length mismatch$"):
        db._fts_index_columns([1, 2], {"body": ["only one"]})
    assert db.get_fts_stats() == (0, 0)
    # Duplicate ids in one batch are one document, its last text.
    assert db._fts_index_columns([4, 4], {"body": ["first", "second"]}) == 2
    assert db.get_fts_stats() == (1, 1)
    assert db.search_text("first") == []
    with pytest.raises(TypeError, match="columns"):
        db._fts_index_columns([1], {"body": [3]})


def test_fuzzy_config_and_engine_removal(db, tmp_path):
    db._init_fts(["body"])
    db._fts_set_fuzzy_config(1.5, 3, 50)
    db._fts_set_fuzzy_config(-0.2, 1, 5)
    db._fts_index(1, "hello world")
    assert db._fts_warmup(["Hello", "HELLO world", "nothing"]) == 2
    db._fts_remove_engine(delete_files=True)
    assert db._get_fts_config() is None
    # A removed engine opens again empty.
    assert db.get_fts_stats() == (0, 0)


def indexed_docs(tmp_path, monkeypatch):
    """A file database with a "docs" table whose full-text index is set up."""
    monkeypatch.chdir(tmp_path)
    root = str(tmp_path / "db")
    s = ZarnStorage(root)
    s.create_table("docs", {"body": "Text"})
    s._init_fts()
    return root, s


def test_index_survives_reopen(tmp_path, monkeypatch):
    root, s = indexed_docs(tmp_path, monkeypatch)
    s._fts_index_columns([1, 2, 3], {"body": ["red fox", "red red hen", "blue jay"]})
    s._fts_flush()
    s._fts_index(4, "red kite")
    s._fts_remove(3)
    s._fts_compact()
    fts_dir = next(tmp_path.rglob("fts_indexes"))
    assert sorted(p.name for p in fts_dir.iterdir()) == ["docs.zfts"]
    # With a snapshot in place a flush appends to the log.
    s._fts_index(5, "red panda")
    s._fts_flush()
    assert sorted(p.name for p in fts_dir.iterdir()) == ["docs.zfts", "docs.zfts.wal"]
    before = s.search_text("red")
    assert sorted(d for d, _ in before) == [1, 2, 4, 5]
    s.close()
    # A fresh process state: a new manager reads the snapshot back.
    t = ZarnStorage(root)
    t.use_table("docs")
    t._fts_remove_engine()
    t._init_fts()
    assert t.search_text("red") == before
    assert t.search_text("blue") == []
    assert t.get_fts_stats()[0] == 4
    t._fts_remove_engine(delete_files=True)
    assert list(fts_dir.iterdir()) == []
    t.close()


def test_closed_and_dropped_databases_reopen_their_index(tmp_path, monkeypatch):
    root, s = indexed_docs(tmp_path, monkeypatch)
    s.store({"body": "red fox"})
    s._fts_index(99, "red herring")  # indexed by hand, flushed by close
    s.close()
    assert sorted(i for i, _ in s.search_text("red")) == [1, 99]
    again = ZarnStorage(root, drop_if_exists=True)
    again.create_table("docs", {"body": "Text"})
    again.store({"body": "blue jay"})
    again._init_fts()
    assert again.search_text("red") == [] and [i for i, _ in again.search_text("blue")] == [1]


def test_index_for_fts_indexes_the_text_fields_of_a_row(db):
    db._init_fts(["body", "title"])
    # Text of the index fields only; "_id", other keys and other values skipped.
    db.index_for_fts(7, {"_id": "zebra", "body": "red apple", "title": "green", "note": "zebra", "n": 3})
    db.index_for_fts(8, {"n": 4})  # no text: nothing indexed
    assert [d for d, _ in db.search_text("apple")] == [7]
    assert [d for d, _ in db.search_text("green")] == [7]
    assert db.search_text("zebra") == []
    with pytest.raises(TypeError, match="data"):
        db.index_for_fts(9, ["body"])
    with pytest.raises(TypeError, match="data"):
        db.index_for_fts(9, {1: "x"})


def v3_snapshot_as_v2(data):
    """The same index in the older sequential snapshot layout (every posting
    here holds two or more documents, so each is a stored bitmap)."""
    assert data[:8] == b"ZARNFTS1" and struct.unpack_from("<I", data, 8)[0] == 3
    t, _, _, _, doc_off, tok_off, data_end = struct.unpack_from("<7Q", data, 16)
    out = bytearray(b"ZARNFTS1" + struct.pack("<IIQ", 2, 2, t))
    for i in range(t):
        term_at, length, number, posting, plen, codec, _ = struct.unpack_from("<QIIQQII", data, 72 + 40 * i)
        assert codec == 0
        out += struct.pack("<I", length) + data[term_at:term_at + length] + struct.pack("<IQ", number, plen)
        out += data[posting:posting + plen]
    (doc_len,) = struct.unpack_from("<Q", data, doc_off)
    out += data[doc_off:doc_off + 8 + doc_len]
    out += data[tok_off:data_end]
    return bytes(out + struct.pack("<I", zlib.crc32(out)))


def test_older_snapshot_layout_is_read_and_written_anew(tmp_path, monkeypatch):
    root, s = indexed_docs(tmp_path, monkeypatch)
    s._fts_index_columns([1, 2, 3], {"body": ["red fox", "red fox hen", "hen fox"]})
    s._fts_compact()
    before = {q: s.search_text(q) for q in ("red", "fox", "hen", "red hen")}
    s.close()
    snapshot = next(tmp_path.rglob("docs.zfts"))
    snapshot.write_bytes(v3_snapshot_as_v2(snapshot.read_bytes()))

    t = ZarnStorage(root)
    t.use_table("docs")
    t._fts_remove_engine()
    t._init_fts()
    assert {q: t.search_text(q) for q in before} == before
    assert not list(tmp_path.rglob("*.incompatible"))
    t._fts_index(4, "red kite")
    t._fts_compact()
    assert snapshot.read_bytes()[8] == 3
    assert sorted(d for d, _ in t.search_text("red")) == [1, 2, 4]
