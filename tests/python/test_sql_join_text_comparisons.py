"""WHERE conjuncts comparing two text columns of one joined table (a date held
as text against another: l_receiptdate > l_commitdate) are applied while the
table is read, on dictionary codes where the text is held so; the answers
must stay those of sqlite3 on the same rows, NULLs, equal values, bytes
beyond ASCII and empty sides included."""

import random
import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows

# Low-cardinality text (dates, dictionary-encoded) and high-cardinality text
# (distinct per row), with NULLs, empty strings and bytes beyond ASCII.
DATES = ["1995-01-0%d" % d for d in range(1, 10)] + ["", "é", "Z", "z"]


def t_rows():
    rng = random.Random(39)
    rows = []
    for i in range(3000):
        pick = lambda: None if rng.random() < 0.08 else rng.choice(DATES)
        a = pick()
        b = a if rng.random() < 0.2 else pick()  # often equal
        wide = None if i % 41 == 0 else "w%06d" % rng.randrange(10**6)
        wide2 = None if i % 43 == 0 else "w%06d" % rng.randrange(10**6)
        rows.append((i, i % 50, a, b, wide, wide2))
    return rows


U_ROWS = [(k, "u%d" % k) for k in range(0, 60, 3)] + [(None, "null key"), (3, "dup")]


@pytest.fixture(scope="module", params=["memory", "file"])
def dbs(request, tmp_path_factory):
    root = tmp_path_factory.mktemp("text_cmp")
    db = storage_of_kind(request.param, root)
    lite = sqlite3.connect(":memory:")
    columns = {"id": "int64", "k": "int64", "a": "string", "b": "string", "w": "string", "w2": "string"}
    db.create_table("t", columns)
    db.create_table("u", {"k": "int64", "c": "string"})
    db.create_table("empty", {"k": "int64", "c": "string"})
    lite.execute("CREATE TABLE t (id INTEGER, k INTEGER, a TEXT, b TEXT, w TEXT, w2 TEXT)")
    lite.execute("CREATE TABLE u (k INTEGER, c TEXT)")
    lite.execute("CREATE TABLE empty (k INTEGER, c TEXT)")
    rows = t_rows()
    # Stored in two parts, saved apart in files: row groups with different dictionaries.
    for part in (rows[:1700], rows[1700:]):
        db.use_table("t")
        for r in part:
            db.store(dict(zip(columns, r)))
        if request.param == "file":
            db.flush()
    db.use_table("u")
    for r in U_ROWS:
        db.store({"k": r[0], "c": r[1]})
    if request.param == "file":
        db.flush()
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", rows)
    lite.executemany("INSERT INTO u VALUES (?, ?)", U_ROWS)
    yield db, lite
    db.close()
    lite.close()


QUERIES = [f"SELECT t.id, u.c FROM t, u WHERE t.k = u.k AND t.a {op} t.b" for op in ("<", "<=", ">", ">=", "=", "<>")]
QUERIES += [
    "SELECT t.id, u.c FROM t JOIN u ON t.k = u.k WHERE b < a AND u.c <> 'dup'",
    "SELECT t.id FROM t, u WHERE t.k = u.k AND t.a = t.a",  # NULLs drop out
    "SELECT t.id, t.w FROM t, u WHERE t.k = u.k AND t.w > t.w2",  # distinct per row
    "SELECT t.id FROM t, u WHERE t.k = u.k AND t.a > t.b AND t.w <= t.w2 AND t.id < 2500",
    "SELECT x.id, y.id FROM t x, t y WHERE x.id = y.id + 1 AND x.a > y.a AND x.b < x.a",  # across tables: untouched
    "SELECT t.id FROM t, empty e WHERE t.k = e.k AND t.a > t.b",
    "SELECT u.c, COUNT(*) FROM t, u WHERE t.k = u.k AND t.a >= t.b GROUP BY u.c",
    "SELECT u.c FROM u WHERE EXISTS (SELECT * FROM t WHERE t.k = u.k AND t.b > t.a)",
    "SELECT u.c FROM u WHERE NOT EXISTS (SELECT * FROM t WHERE t.k = u.k AND t.a <> t.b AND t.id > 100)",
    "SELECT u.c FROM u WHERE EXISTS (SELECT * FROM t WHERE t.k = u.k AND t.a < t.b AND t.w2 < t.w)",
    # Subqueries whose own WHERE is only such comparisons (their texts are
    # then never decoded), or also another condition.
    "SELECT u.c FROM u WHERE EXISTS (SELECT * FROM t WHERE t.k = u.k AND t.a < t.w)",
    "SELECT u.c FROM u WHERE NOT EXISTS (SELECT * FROM t WHERE t.k = u.k AND t.a >= t.b AND t.w2 > t.w)",
    "SELECT u.c, (SELECT COUNT(*) FROM t WHERE t.k = u.k AND t.a <= t.b) FROM u",
    "SELECT u.c, (SELECT MAX(t.a) FROM t WHERE t.k = u.k AND t.b <> t.a) FROM u",
    "SELECT u.c FROM u WHERE NOT EXISTS (SELECT * FROM t WHERE t.k = u.k AND t.a <> t.b AND t.id > 2950)",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_text_column_comparisons_in_joins_agree_with_sqlite(dbs, sql):
    db, lite = dbs
    got = zarn_rows(db, sql)
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(got, want, False), (sql, len(got), len(want))
