"""Ranked pages of a full-text match answered from the ranked search's own
page: the same rows, scores and order as the whole ranking (the "fulltext"
family switched off) wherever the table's rows are, with many documents tied
at the page's edge, and the same ids and scores as search_text."""
import random

import pytest

from route_checks import assert_same_as_general, fill, open_db

WORDS = ["red", "fox", "owl", "yak", "hen", "jay"]


def docs():
    # Few words of a small vocabulary: many documents tie.
    rng = random.Random(5)
    return [{"body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6))), "n": k} for k in range(300)]


@pytest.fixture
def db(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "docs", {"body": "Text", "n": "Int64"}, docs(), storage_state,
         lambda n: {"body": "red fox red", "n": 900 + n})
    db.execute("CREATE FTS INDEX ON docs")
    db._init_fts()
    if storage_state != "file":
        # Changes after the index exists: a deleted match and new rows.
        db.delete(db.search_text("red", 1)[0][0])
        db.store({"body": "red", "n": 1000})
        db.store({"body": "fox red owl", "n": 1001})
    yield db
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('red') ORDER BY s DESC LIMIT 5",
    "SELECT _id, n FROM docs WHERE MATCH('red') ORDER BY FTS_SCORE() DESC LIMIT 3 OFFSET 7",
    "SELECT * FROM docs WHERE (MATCH('fox')) ORDER BY FTS_SCORE('fox') DESC LIMIT 4",
    "SELECT n, FTS_SCORE() FROM docs WHERE MATCH('\"red fox\"') ORDER BY FTS_SCORE() DESC LIMIT 2",
    "SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('red fox') ORDER BY s DESC, n DESC LIMIT 6",
    "SELECT _id FROM docs WHERE MATCH('owl') ORDER BY FTS_SCORE() DESC LIMIT 1000",
    "SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('missing') ORDER BY s DESC LIMIT 3",
    "SELECT _id FROM docs WHERE MATCH('red') ORDER BY FTS_SCORE() DESC, _id LIMIT 1",
    # Only ids and scores: the page answered without reading a row.
    "SELECT FTS_SCORE() AS s, _id FROM docs WHERE MATCH('red') ORDER BY s DESC LIMIT 4 OFFSET 3",
    "SELECT _id, FTS_SCORE() AS s, FTS_SCORE('red') FROM docs WHERE MATCH('red') ORDER BY s DESC LIMIT 3",
    "SELECT _id, FTS_SCORE() FROM docs WHERE MATCH('red OR owl') ORDER BY FTS_SCORE() DESC LIMIT 5",
    "SELECT _id FROM docs WHERE MATCH('fox') ORDER BY FTS_SCORE() DESC LIMIT 3 OFFSET 500",
    "SELECT FTS_SCORE(), _id FROM docs WHERE MATCH('red') ORDER BY FTS_SCORE() DESC LIMIT 200000 OFFSET 4",
])
def test_a_ranked_page_answers_as_the_whole_ranking(db, sql):
    routed = assert_same_as_general(db, sql, "fulltext")
    assert not (isinstance(routed, tuple) and routed[0] == "error"), routed


@pytest.mark.parametrize("query", ["red", "red fox", "yak hen jay", "owl"])
def test_a_ranked_page_gives_the_ids_and_scores_of_search_text(db, storage_state, query):
    got = db.execute(f"SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('{query}') ORDER BY s DESC LIMIT 10")
    cols = got["columns_dict"]
    page = list(zip(cols.get("_id", []), cols.get("s", [])))
    ranked = db.search_text(query, 10)
    # search_text breaks ties by id, SQL by table order: they agree where
    # the two orders do, and always on the scores and the rows above the
    # page's last score.
    if storage_state == "file":
        assert page == ranked
    assert [s for _, s in page] == [s for _, s in ranked]
    last = ranked[-1][1]
    assert {p for p in page if p[1] > last} == {p for p in ranked if p[1] > last}


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]


@pytest.mark.parametrize("sql, route", [
    ("SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('red') ORDER BY s DESC LIMIT 10",
     "fts_scored_id_page"),
    # A page too long for the ranked search's own: the whole ranking's scores.
    ("SELECT FTS_SCORE(), _id FROM docs WHERE MATCH('red') ORDER BY FTS_SCORE() DESC LIMIT 200000 OFFSET 4",
     "fts_scored_id_page"),
    # A column of the row: the rows are read.
    ("SELECT _id, n FROM docs WHERE MATCH('red') ORDER BY FTS_SCORE() DESC LIMIT 10", "scan_filter_read"),
])
def test_a_page_of_ids_and_scores_reads_no_row_of_the_file(db, storage_state, sql, route):
    if storage_state == "file":
        assert route_taken(db, sql) == [route]
    else:
        # Rows held outside the file are read on the general road; rows
        # deleted from it are marked in its deletion vectors, which the page
        # passes over. Either way the page is the whole ranking's.
        assert_same_as_general(db, sql, "fulltext")
        if storage_state in ("log_rows", "pending_rows", "memory_db"):
            assert "fts_scored_id_page" not in route_taken(db, sql)
