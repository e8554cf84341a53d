"""LIKE and NOT LIKE over a text column of one joined table (a WHERE conjunct
under inner joins, or a LEFT join's ON condition on its right table) are
applied while that table is read, on dictionary codes where the text is held
so, and the column is not carried on when nothing else reads it. The answers
must stay those of sqlite3 on the same rows: NULL texts and keys, duplicate
keys, empty sides, rows saved in the file, rows still pending and deleted
rows."""

import random
import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows

WORDS = ["special", "requests", "quick", "final", "ironic", "Special", "ré"]
# Few distinct notes (held as a dictionary), beside distinct wide texts.
NOTES = ["", "special requests", "quick special final requests", "Special requests", "ironic", "final ré",
         "requests special", "quick"]


def t_rows():
    rng = random.Random(16)
    rows = []
    for i in range(4000):
        note = None if i % 37 == 0 else rng.choice(NOTES)
        wide = None if i % 53 == 0 else "w%06d_%s" % (rng.randrange(10**6), rng.choice(WORDS))
        rows.append((i, None if i % 61 == 0 else i % 70, note, wide))
    return rows


# Keys repeated, a NULL key, keys no t row holds.
U_ROWS = [(k, "u%d" % k) for k in range(0, 90, 2)] + [(None, "null key"), (4, "dup"), (6, "dup")]


# "pending" leaves the last part of t and the deletes unsaved; "saved" saves
# them all, so that the tables are read by the parallel scan of the file.
@pytest.fixture(scope="module", params=["memory", "pending", "saved"])
def dbs(request, tmp_path_factory):
    root = tmp_path_factory.mktemp("join_patterns")
    db = storage_of_kind("memory" if request.param == "memory" else "file", root)
    lite = sqlite3.connect(":memory:")
    lite.execute("PRAGMA case_sensitive_like = ON")  # as LIKE matches here
    columns = {"id": "int64", "k": "int64", "note": "string", "wide": "string"}
    db.create_table("t", columns)
    db.create_table("u", {"k": "int64", "c": "string"})
    db.create_table("empty", {"k": "int64", "note": "string"})
    lite.execute("CREATE TABLE t (id INTEGER, k INTEGER, note TEXT, wide TEXT)")
    lite.execute("CREATE TABLE u (k INTEGER, c TEXT)")
    lite.execute("CREATE TABLE empty (k INTEGER, note TEXT)")
    rows = t_rows()
    deletes = ("DELETE FROM t WHERE id % 29 = 3", "DELETE FROM t WHERE id BETWEEN 3300 AND 3340")
    deleted = lambda r: r[0] % 29 == 3 or 3300 <= r[0] <= 3340
    # Two parts saved apart (row groups of different dictionaries), the last
    # part left pending; "saved" stores no deleted row at all, as pending
    # deletes would leave the dictionaries unused.
    stored = [r for r in rows if not deleted(r)] if request.param == "saved" else rows
    db.use_table("t")
    for n, part in enumerate((stored[:1800], stored[1800:3200], stored[3200:])):
        db.store_columnar({c: [r[j] for r in part] for j, c in enumerate(columns)})
        if request.param == "saved" or (request.param == "pending" and n < 2):
            db.flush()
    db.use_table("u")
    db.store_columnar({"k": [r[0] for r in U_ROWS], "c": [r[1] for r in U_ROWS]})
    if request.param == "saved":
        db.flush()
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows)
    lite.executemany("INSERT INTO u VALUES (?, ?)", U_ROWS)
    for sql in deletes:
        lite.execute(sql)
        if request.param != "saved":
            db.execute(sql)
    yield db, lite
    db.close()
    lite.close()


QUERIES = [
    # Inner joins: the WHERE's patterns read with t.
    "SELECT t.id, u.c FROM t, u WHERE t.k = u.k AND t.note LIKE 'special%'",
    "SELECT t.id, u.c FROM t JOIN u ON t.k = u.k WHERE note NOT LIKE '%requests%'",
    "SELECT t.id, t.note FROM t, u WHERE t.k = u.k AND t.note LIKE '%i_ic%' AND t.wide NOT LIKE '%quick'",
    "SELECT u.c, COUNT(*) FROM t, u WHERE t.k = u.k AND t.wide LIKE 'w1%' GROUP BY u.c",
    "SELECT COUNT(*) FROM t, u WHERE t.k = u.k AND t.note LIKE '%'",
    "SELECT t.id FROM t, u WHERE t.k = u.k AND t.note LIKE '%ré%' AND u.c LIKE 'u1%'",
    "SELECT t.id FROM t, empty e WHERE t.k = e.k AND t.note LIKE 's%'",
    "SELECT x.id, y.id FROM t x, t y WHERE x.id = y.id + 1 AND x.note LIKE 'final%' AND y.note NOT LIKE 'final%'",
    # LEFT joins: the ON's patterns on the right table read with it.
    "SELECT u.k, COUNT(t.id) FROM u LEFT JOIN t ON u.k = t.k AND t.note NOT LIKE '%special%requests%' GROUP BY u.k",
    "SELECT c_count, COUNT(*) AS custdist FROM (SELECT u.k, COUNT(t.id) AS c_count FROM u LEFT OUTER JOIN t "
    "ON u.k = t.k AND t.note NOT LIKE '%special%requests%' GROUP BY u.k) AS counted GROUP BY c_count",
    "SELECT u.c, t.id, t.note FROM u LEFT JOIN t ON t.k = u.k AND t.note LIKE '%quick%'",
    "SELECT u.c, t.id FROM u LEFT JOIN t ON t.k = u.k AND t.note LIKE 'q%' AND t.wide NOT LIKE '%i%' WHERE u.k < 30",
    "SELECT u.c, e.k FROM u LEFT JOIN empty e ON u.k = e.k AND e.note NOT LIKE 'x%'",
    "SELECT u.c, t.id FROM u LEFT JOIN t ON t.k = u.k AND t.note LIKE 'zzz%'",  # no right row passes
]


@pytest.mark.parametrize("sql", QUERIES)
def test_join_patterns_agree_with_sqlite(dbs, sql):
    db, lite = dbs
    got = zarn_rows(db, sql)
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(got, want, False), (sql, len(got), len(want))


def test_join_pattern_column_keeps_its_name_when_selected(dbs):
    db, _ = dbs
    answer = db.execute("SELECT t.note FROM u LEFT JOIN t ON t.k = u.k AND t.note LIKE 'final%' WHERE u.k = 2")
    assert list(answer["columns_dict"]) == ["note"]
