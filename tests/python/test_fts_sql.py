"""MATCH and FTS_SCORE in SQL against the Python search methods, and the
fuzzy and retrieving search methods."""

import random

import pytest

WORDS = ["red", "green", "blue", "fox", "hen", "jay", "kite", "owl", "newt", "yak"]


@pytest.fixture
def db(storage):
    storage.create_table("docs", {"body": "Text", "n": "Int64"})
    rng = random.Random(3)
    for n in range(200):
        storage.store({"body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8))), "n": n})
    storage.execute("CREATE FTS INDEX ON docs")
    storage._init_fts()
    return storage


def sql(db, text):
    return db.execute(text)["columns_dict"]


@pytest.mark.parametrize("query", ["red", "red fox", '"red fox"', "owl yak", "missing"])
def test_match_and_score_equal_the_ranked_search(db, query):
    ranked = db.search_text(query, 10**6)
    got = sql(db, f"SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('{query}') ORDER BY s DESC, _id")
    assert list(zip(got.get("_id", []), got.get("s", []))) == ranked
    explicit = sql(db, f"SELECT _id, FTS_SCORE('{query}') AS s FROM docs ORDER BY _id")
    scores = dict(ranked)
    assert explicit["s"] == [scores.get(i, 0.0) for i in explicit["_id"]]


def test_boolean_and_fuzzy_match(db):
    def ids(where):
        return sorted(sql(db, f"SELECT _id FROM docs WHERE {where}").get("_id", []))

    red = {i for i, _ in db.search_text("red", 10**6)}
    fox = {i for i, _ in db.search_text("fox", 10**6)}
    assert ids("MATCH('red OR fox')") == sorted(red | fox)
    assert ids("MATCH('red -fox')") == sorted(red - fox)
    assert ids("MATCH('red') AND NOT MATCH('fox')") == sorted(red - fox)
    assert ids("MATCH('red') AND n < 50") == sorted(i for i in red if i <= 50)
    assert ids("FUZZY_MATCH('rde')") == sorted(i for i, _ in db.fuzzy_search_text("rde", 10**6))


@pytest.mark.parametrize(
    "statement, message",
    [
        ("SELECT FTS_SCORE() FROM docs", "FTS_SCORE() requires exactly one MATCH() query or an explicit string argument"),
        (
            "SELECT FTS_SCORE() FROM docs WHERE MATCH('red') OR MATCH('fox')",
            "FTS_SCORE() requires exactly one MATCH() query or an explicit string argument",
        ),
        ("SELECT _id FROM docs WHERE MATCH('red OR')", "ZarnFTS index error: FTS query ends with an operator"),
        ("SELECT _id FROM docs WHERE MATCH('red*  OR fox')", "Unsupported FTS query operator in 'red*'"),
    ],
)
def test_full_text_errors_in_sql(db, statement, message):
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)").replace("*", r"\*")):
        db.execute(statement)


def test_same_match_twice_gives_the_default_query(db):
    got = sql(db, "SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('jay') AND MATCH('jay') ORDER BY s DESC, _id")
    assert list(zip(got["_id"], got["s"])) == db.search_text("jay", 10**6)


def test_fuzzy_and_retrieving_methods(db):
    exact = db.search_text("kite", 10**6)
    fuzzy = db.fuzzy_search_text("kiet", limit=5)
    assert fuzzy == [(i, 1.0) for i in sorted(i for i, _ in exact)[:5]]
    assert db.fuzzy_search_text("kite", limit=0) == []
    db.fuzzy_search_text("kite", max_distance=1)
    assert db.fuzzy_search_text("kiet") == []  # distance 2 is now out of reach
    page = db.search_and_retrieve("kite", limit=3, offset=2)
    assert page["columns_dict"]["_id"] == [i for i, _ in exact[2:5]]
    assert page["rows_affected"] == 3
    assert db.search_and_retrieve("kite", offset=10**6)["rows_affected"] == 0


def test_dropped_table_leaves_no_index(db):
    db.drop_table("docs")
    db.create_table("docs", {"body": "Text"})
    db.store({"body": "red"})
    assert db._fts_table_config() is None
    with pytest.raises(RuntimeError, match="FTS is disabled for table 'docs'"):
        db.execute("SELECT _id FROM docs WHERE MATCH('red')")


def test_index_of_a_table_without_rows_yet(storage):
    storage.create_table("empty", {"body": "Text"})
    status = storage.execute("CREATE FTS INDEX ON empty")["columns_dict"]["status"]
    assert status == ["FTS index created on 'empty' (fields: all string cols, 0 rows indexed)"]
    storage.store({"body": "first words"})
    assert sql(storage, "SELECT _id FROM empty WHERE MATCH('words')")["_id"] == [1]
    with pytest.raises(RuntimeError, match="Table 'nothere' does not exist"):
        storage.execute("CREATE FTS INDEX ON nothere")


def test_show_fts_indexes_lists_every_database(tmp_path, monkeypatch):
    import json

    from zarndb._core import ZarnStorage

    monkeypatch.chdir(tmp_path)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("docs", {"body": "Text"})
    db.execute("CREATE FTS INDEX ON docs (body) WITH (lazy_load = true, cache_size = 7)")
    root = next(tmp_path.rglob("fts_config.json")).parent
    for name, doc in [("b", {"t": {"enabled": False}}), ("a", {"u": {"index_fields": None}}), ("fts_indexes", {"x": {}})]:
        (root / name).mkdir(exist_ok=True)
        (root / name / "fts_config.json").write_text(json.dumps(doc))
    got = sql(db, "SHOW FTS INDEXES")
    assert list(zip(*got.values())) == [
        ("default", "docs", True, "body", True, 7),
        ("a", "u", False, "(all string cols)", False, 10000),
        ("b", "t", False, "(all string cols)", False, 10000),
    ]


# Ranked pages of a match: the rows below the page's last score are left out
# before any row is read; the answer is the one read with that switched off
# (many documents tie: they hold few words of a small vocabulary).
@pytest.mark.parametrize(
    "statement",
    [
        "SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('red') ORDER BY s DESC LIMIT 5",
        "SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('red') ORDER BY s DESC, _id DESC LIMIT 3 OFFSET 4",
        "SELECT _id, n FROM docs WHERE (MATCH('red fox')) ORDER BY FTS_SCORE() DESC, n LIMIT 7",
        "SELECT n, body FROM docs WHERE MATCH('owl OR yak') ORDER BY FTS_SCORE() DESC LIMIT 1 OFFSET 10",
        "SELECT _id FROM docs WHERE MATCH('red') ORDER BY FTS_SCORE('fox') DESC, _id LIMIT 4",
        "SELECT _id, FTS_SCORE() AS n FROM docs WHERE MATCH('jay') ORDER BY n DESC LIMIT 5",
        "SELECT _id FROM docs WHERE MATCH('jay') ORDER BY FTS_SCORE() LIMIT 5",
        "SELECT _id FROM docs WHERE MATCH('red -fox') ORDER BY FTS_SCORE() DESC LIMIT 2",
        "SELECT n, COUNT(*) FROM docs WHERE MATCH('red') GROUP BY n ORDER BY FTS_SCORE() DESC LIMIT 3",
        "SELECT DISTINCT n FROM docs WHERE MATCH('red') ORDER BY n DESC LIMIT 3",
        "SELECT _id FROM docs WHERE MATCH('red') ORDER BY FTS_SCORE() DESC LIMIT 0",
        "SELECT _id FROM docs WHERE MATCH('red') ORDER BY FTS_SCORE() DESC LIMIT 1000000",
    ],
)
def test_a_ranked_page_of_a_match_answers_as_the_full_ranking(db, statement):
    def run():
        try:
            return sql(db, statement)
        except RuntimeError as e:
            return ("error", str(e))

    pruned = run()
    db.execute("SET VARIABLE zarn_fulltext_routes = 'off'")
    try:
        full = run()
    finally:
        db.execute("SET VARIABLE zarn_fulltext_routes = 'on'")
    assert pruned == full
