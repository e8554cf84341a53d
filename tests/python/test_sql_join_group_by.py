"""GROUP BY over the rows of a join, with enough rows and groups that the
grouping is shared out over threads: answers checked against sqlite3 (NULL
keys, integer and text keys that differ only in padding, several keys), the
groups coming out in the order of their first joined rows, and the memory
budget still ending a statement with too many groups."""

import random
import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows

FACTS = 220_000
DIMS = 40_000


def fact_rows():
    rnd = random.Random(37)
    ids, ks, ss, vs, ms = [], [], [], [], []
    for i in range(FACTS):
        ids.append(rnd.randrange(DIMS + 2000))  # some ids have no dimension row
        ks.append(None if rnd.random() < 0.03 else rnd.randrange(-70_000, 70_000) * 1_000_003)
        t = rnd.randrange(30_000)
        ss.append(None if rnd.random() < 0.02 else ("item" if t % 2 else "item00") + str(t // 2))
        vs.append(None if rnd.random() < 0.1 else rnd.randrange(-10**6, 10**6))
        ms.append(rnd.randrange(-50, 50))
    return {"id": ids, "k": ks, "s": ss, "v": vs, "m": ms}


def dim_rows():
    rnd = random.Random(41)
    names = [None if rnd.random() < 0.05 else f"n{rnd.randrange(900)}" for _ in range(DIMS)]
    return {"id": list(range(DIMS)), "name": names, "g": [i % 7 for i in range(DIMS)]}


@pytest.fixture(scope="module", params=["memory", "flushed"])
def pair(request, tmp_path_factory):
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("joingroup"))
    lite = sqlite3.connect(":memory:")
    facts, dims = fact_rows(), dim_rows()
    db.create_table("f", {"id": "int64", "k": "int64", "s": "string", "v": "int64", "m": "int64"})
    db.store_columnar(facts)
    db.create_table("d", {"id": "int64", "name": "string", "g": "int64"})
    db.store_columnar(dims)
    lite.execute("CREATE TABLE f (id INTEGER, k INTEGER, s TEXT, v INTEGER, m INTEGER)")
    lite.executemany("INSERT INTO f VALUES (?, ?, ?, ?, ?)", zip(*facts.values()))
    lite.execute("CREATE TABLE d (id INTEGER, name TEXT, g INTEGER)")
    lite.executemany("INSERT INTO d VALUES (?, ?, ?)", zip(*dims.values()))
    lite.execute("CREATE INDEX d_id ON d (id)")
    if request.param == "flushed":
        db.flush()
    yield db, lite
    db.close()


JOIN = "FROM f JOIN d ON f.id = d.id"
STATEMENTS = [
    f"SELECT f.k, COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v), MIN(name), MAX(name) {JOIN} GROUP BY f.k",
    f"SELECT s, COUNT(*), SUM(m), AVG(m), MIN(v), MAX(v), MAX(name) {JOIN} GROUP BY s",
    f"SELECT name, s, COUNT(*), SUM(v), MIN(k) {JOIN} GROUP BY name, s",
    f"SELECT g, f.k, COUNT(v), MAX(s) {JOIN} GROUP BY g, f.k",
    f"SELECT name, COUNT(*), SUM(v), MIN(s), MAX(s) {JOIN} GROUP BY name",
    f"SELECT f.k, s, COUNT(*) {JOIN} WHERE v > 0 GROUP BY f.k, s HAVING COUNT(*) > 1",
    f"SELECT f.k, COUNT(*), SUM(v) FROM f LEFT JOIN d ON f.id = d.id GROUP BY f.k",
]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_grouped_join_matches_sqlite(pair, sql):
    db, lite = pair
    got = zarn_rows(db, sql)
    want = lite.execute(sql).fetchall()
    assert len(got) > 100
    assert same_rows(got, want, False), sql


@pytest.mark.parametrize("keys", ["f.k", "s", "name, s", "g, f.k"])
def test_groups_come_in_the_order_of_their_first_joined_rows(pair, keys):
    db, _ = pair
    joined = zarn_rows(db, f"SELECT {keys} {JOIN}")
    firsts = list(dict.fromkeys(joined))
    assert zarn_rows(db, f"SELECT {keys} {JOIN} GROUP BY {keys}") == firsts


def test_memory_budget_ends_a_grouped_join(pair, monkeypatch):
    db, _ = pair
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "4")  # MiB: the groups of f.k need more
    with pytest.raises(MemoryError, match=r"query memory budget exceeded"):
        db.execute(f"SELECT f.k, s, COUNT(*) {JOIN} GROUP BY f.k, s")
